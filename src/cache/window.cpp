/* Open-ended GETs as a chain of bounded windows.
 *
 * The core's live stream (start-) is answered as one 206 from start to the
 * end of the resource, but on the wire it is a chain of bounded GETs of
 * aligned blocks, each window four times the last (policy.cpp). Every
 * block that passes through is kept in the cache, and blocks already
 * cached are given from memory with no request at all:
 *
 *    cursor ->  [ window 1 ][    window 2     ][cached][cached][ window 3 ...
 *                            ^ at half of window 2, window 3 is asked for
 *
 * Bytes pass through one block of scratch owned by the stream, so a window
 * holds no slot while it is read and nothing waits for a stream (a handle
 * may leave its live stream unread for as long as it likes). Closing the
 * stream mid-window drains or drops the rest (drain_rest). A window that
 * fails, changes the entity length or cannot be kept fails the read that
 * needed it, as a broken connection would; the next read asks again. */
#include "cache_internal.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace vcache {

namespace {

constexpr int64_t kDrainFloor = 64 << 10;

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

}  // namespace

struct Window {
    vorn_response *inner;  // NULL = none
    int64_t start;         // first byte asked for (block aligned)
    int64_t end;           // one past the last byte its answer brings
    int64_t pos;           // next byte its body gives
    double opened;         // when its open returned
    double open_time;      // how long the open took
};

struct Stream {
    Cache *c;
    const char *url;  // the handle's, valid while the response lives
    const char *const *headers;
    int32_t nheaders;
    uint64_t key[2];
    uint64_t gen;    // the resource's generation the stream reads
    int64_t length;  // entity length
    int64_t cursor;  // next byte to give
    Window cur, next;
    int windows;               // windows opened
    int64_t size;              // size of the last window asked for
    int64_t sblock;            // block held in scratch, -1 = none
    int64_t sfill;             // its bytes in scratch
    int64_t broke_at;          // cursor when a window last ended early, -1 = never
    bool ended;                // twice at the same place: the body has ended
    unsigned char scratch[1];  // block_size bytes
};

namespace {

void close_window(Cache *c, Window &w) {
    if (w.inner) c->inner.close(w.inner);
    w = Window{};
}

// Keeps the block in scratch once it is whole: a block_size block, or the
// last of the resource.
void keep_scratch(Stream *s) {
    Cache *c = s->c;
    int64_t first = block_first_byte(s->sblock, c->shift);
    if (s->sfill != c->block && first + s->sfill != s->length) return;
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, s->key);
    int32_t slot = -1;
    if (r->gen == s->gen && find_block(c, s->gen, s->sblock) < 0 &&
        reserve_slots(c, 1, &slot) == 1) {
        memcpy(c->slots[slot].data, s->scratch, (size_t)s->sfill);
        add_pending(c, slot, s->gen, s->sblock);
        publish(c, slot, (int32_t)s->sfill);
        pthread_cond_broadcast(&c->done);
    }
    pthread_mutex_unlock(&c->lock);
}

// One read from the window into scratch. Returns the inner read's code;
// *n the bytes it gave.
int pull(Stream *s, Window &w, size_t *n) {
    Cache *c = s->c;
    // Scratch holds the block of w.pos, filled up to w.pos (what it held
    // beyond, from an earlier window, is read again).
    int64_t b = block_index(w.pos, c->shift);
    s->sblock = b;
    s->sfill = w.pos - block_first_byte(b, c->shift);
    int64_t want = c->block - s->sfill;
    if (want > w.end - w.pos) want = w.end - w.pos;
    *n = 0;
    int rc = c->inner.read(w.inner, s->scratch + s->sfill, (size_t)want, n);
    if (rc != 0 || *n > (size_t)want) {
        *n = 0;
        return rc != 0 ? rc : -1;
    }
    count(c->counts.inner_bytes, *n);
    s->sfill += (int64_t)*n;
    w.pos += (int64_t)*n;
    if (*n > 0) keep_scratch(s);
    return 0;
}

// Ends a window whose answer is all read: one more read lets the inner
// transport see the body end and keep its connection.
void finish_window(Stream *s, Window &w) {
    unsigned char extra[512];
    size_t n = 0;
    s->c->inner.read(w.inner, extra, sizeof extra, &n);
    close_window(s->c, w);
}

// Closes a window before its end: drained into the cache when that is
// cheaper than a new connection, dropped otherwise.
void leave_window(Stream *s, Window &w) {
    Cache *c = s->c;
    if (!w.inner) return;
    int64_t rest = w.end - w.pos;
    if (rest == 0) {
        finish_window(s, w);
        return;
    }
    double elapsed = now_seconds() - w.opened;
    double rate = elapsed > 0 && w.pos > w.start ? (double)(w.pos - w.start) / elapsed : 0;
    if (rest > 0 && drain_rest(rest, kDrainFloor, rate, w.open_time)) {
        size_t n = 1;
        while (w.pos < w.end && n > 0)
            if (pull(s, w, &n) != 0) break;
        if (w.pos == w.end) {
            finish_window(s, w);
            return;
        }
    }
    if (w.pos < w.end) {
        // The block in hand is completed first (at most one block more),
        // so that what this stream delivered stays cached for the next
        // reader of the same bytes.
        size_t n = 1;
        while (w.pos < w.end && (w.pos & (c->block - 1)) != 0 && n > 0)
            if (pull(s, w, &n) != 0) break;
        count(c->counts.window_drops, 1);
    }
    close_window(c, w);
}

enum class Opened { kWindow, kNone, kFailed };

// Asks for the window from start (block aligned): its size grows with each
// window, it never passes the end of the resource and stops before the
// first block already cached. kNone when the block at start is cached.
Opened open_window(Stream *s, int64_t start, Window &w, Fetch *first) {
    Cache *c = s->c;
    int64_t size = s->windows == 0
                       ? first_window(s->cursor, c->shift)
                       : grow_window(s->size, c->block, c->readahead > 0 ? c->readahead : c->block);
    int64_t end = size > INT64_MAX - start ? INT64_MAX : start + size;  // one past
    if (s->length >= 0 && end > s->length) end = s->length;
    pthread_mutex_lock(&c->lock);
    for (int64_t b = block_index(start, c->shift); block_first_byte(b, c->shift) < end; b++) {
        int32_t slot = find_block(c, s->gen, b);
        if (slot >= 0 && c->slots[slot].state == kReady) {
            end = block_first_byte(b, c->shift);
            break;
        }
    }
    pthread_mutex_unlock(&c->lock);
    if (end <= start) return Opened::kNone;

    int64_t last = end - 1 > INT64_MAX - 1 ? INT64_MAX - 1 : end - 1;
    vorn_request req{s->url, 0, start, last, s->headers, s->nheaders};
    vorn_response *resp = nullptr;
    double t0 = now_seconds();
    count(c->counts.inner_requests, 1);
    count(c->counts.windows, 1);
    int rc = c->inner.open(c->inner.ctx, &req, &resp);
    double t1 = now_seconds();
    s->windows++;
    s->size = size;
    if (rc != 0 || (c->inner.http_status(resp) / 100) != 2) {
        if (first) {  // the stream's own answer: passed on as it is
            first->rc = rc;
            first->response = resp;
            first->entity_length = rc == 0 ? c->inner.entity_length(resp) : -1;
        } else if (resp) {
            c->inner.close(resp);
        }
        return Opened::kFailed;
    }
    int64_t el = c->inner.entity_length(resp);
    bool ok = keepable(c->inner.http_status(resp), el, c->inner.content_length(resp),
                       c->inner.range_start(resp), c->inner.range_end(resp), start, last);
    if (ok && s->length >= 0 && el != s->length) {
        // Another version: nothing of the old one is given any more.
        pthread_mutex_lock(&c->lock);
        Resource *r = find_resource(c, s->key);
        if (r->gen == s->gen) drop_resource(c, r);
        pthread_cond_broadcast(&c->done);
        pthread_mutex_unlock(&c->lock);
        c->inner.close(resp);
        s->gen = 0;
        return Opened::kFailed;
    }
    if (!ok) {
        pthread_mutex_lock(&c->lock);
        Resource *r = find_resource(c, s->key);
        if (r->gen == s->gen) r->uncacheable = true;
        pthread_mutex_unlock(&c->lock);
        c->inner.close(resp);
        if (first) first->unusable = true;
        return Opened::kFailed;
    }
    if (first) first->accept_ranges = c->inner.accept_ranges(resp);
    w.inner = resp;
    w.start = start;
    w.end = c->inner.range_end(resp) + 1;
    w.pos = start;
    w.opened = t1;
    w.open_time = t1 - t0;
    if (s->length < 0) s->length = el;
    return Opened::kWindow;
}

}  // namespace

Started stream_start(Cache *c, const vorn_request *req, const uint64_t key[2], Stream **out,
                     Fetch &f) {
    *out = nullptr;
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, key);
    bool uncacheable = r->uncacheable;
    f.accept_ranges = r->accept_ranges;
    int64_t length = r->length;
    uint64_t gen = r->gen;
    pthread_mutex_unlock(&c->lock);
    if (uncacheable || (length >= 0 && req->start >= length)) return Started::kUncached;

    Stream *s = static_cast<Stream *>(calloc(1, sizeof(Stream) + (size_t)c->block));
    if (!s) return Started::kUncached;
    s->c = c;
    s->url = req->url;
    s->headers = req->headers;
    s->nheaders = req->nheaders;
    s->key[0] = key[0];
    s->key[1] = key[1];
    s->gen = gen;
    s->length = length;
    s->cursor = req->start;
    s->sblock = -1;
    s->broke_at = -1;
    if (length < 0) {
        // The answer's lengths come from the first window.
        f = Fetch{};
        Opened o = open_window(s, block_first_byte(block_index(req->start, c->shift), c->shift),
                               s->cur, &f);
        if (o != Opened::kWindow) {
            free(s);
            return o == Opened::kFailed && !f.unusable ? Started::kPass : Started::kUncached;
        }
        pthread_mutex_lock(&c->lock);
        r = find_resource(c, key);
        if (r->gen == s->gen && r->length < 0) {
            r->length = s->length;
            r->accept_ranges = f.accept_ranges;
        }
        bool same = r->gen == s->gen && r->length == s->length;
        pthread_mutex_unlock(&c->lock);
        if (!same || req->start >= s->length) {
            close_window(c, s->cur);
            free(s);
            return Started::kUncached;
        }
    }
    *out = s;
    return Started::kStream;
}

int64_t stream_length(const Stream *s) { return s->length; }

int stream_read(Stream *s, void *buf, size_t cap, size_t *out_n) {
    Cache *c = s->c;
    unsigned char *dst = static_cast<unsigned char *>(buf);
    size_t n = 0;
    *out_n = 0;
    while (n < cap && !s->ended && s->cursor < s->length) {
        // Bytes in scratch at the cursor.
        int64_t sfirst = s->sblock >= 0 ? block_first_byte(s->sblock, c->shift) : -1;
        if (s->sblock >= 0 && s->cursor >= sfirst && s->cursor < sfirst + s->sfill) {
            int64_t k = sfirst + s->sfill - s->cursor;
            if ((uint64_t)k > cap - n) k = (int64_t)(cap - n);
            memcpy(dst + n, s->scratch + (s->cursor - sfirst), (size_t)k);
            n += (size_t)k;
            s->cursor += k;
            continue;
        }
        if (s->cur.inner) {
            Window &w = s->cur;
            if (w.pos >= w.end) {
                finish_window(s, w);
                s->cur = s->next;
                s->next = Window{};
                continue;
            }
            size_t got = 0;
            if (pull(s, w, &got) != 0) {
                close_window(c, s->cur);
                close_window(c, s->next);
                s->sblock = -1;
                break;  // a failure, unless bytes were given already
            }
            if (got == 0) {
                // The window ended early: the next one would leave a gap,
                // so both go and the next pass asks again from the cursor,
                // unless the body already broke off here once: then it has
                // ended, as it would have without windows.
                if (s->broke_at == s->cursor) s->ended = true;
                s->broke_at = s->cursor;
                close_window(c, s->cur);
                close_window(c, s->next);
                continue;
            }
            if (!s->next.inner && opens_next(w.pos - w.start, w.end - w.start, s->windows) &&
                w.end < s->length) {
                if (open_window(s, w.end, s->next, nullptr) == Opened::kFailed) s->next = Window{};
            }
            continue;
        }
        // No window: from memory, or a new window from the cursor's block.
        pthread_mutex_lock(&c->lock);
        int64_t b = block_index(s->cursor, c->shift);
        int32_t slot = s->gen ? find_block(c, s->gen, b) : -1;
        if (slot >= 0 && c->slots[slot].state == kReady) {
            int64_t off = s->cursor - block_first_byte(b, c->shift);
            int64_t k = c->slots[slot].valid - off;
            if ((uint64_t)k > cap - n) k = (int64_t)(cap - n);
            const unsigned char *from = c->slots[slot].data + off;
            pin(c, slot);  // copied without the lock, the block kept meanwhile
            touch(c, slot);
            pthread_mutex_unlock(&c->lock);
            if (k > 0) memcpy(dst + n, from, (size_t)k);
            pthread_mutex_lock(&c->lock);
            unpin(c, slot);
            pthread_mutex_unlock(&c->lock);
            if (k <= 0) break;  // cannot happen for a block below the length
            n += (size_t)k;
            s->cursor += k;
            continue;
        }
        pthread_mutex_unlock(&c->lock);
        if (!s->gen) break;  // the resource changed under the stream
        Opened o = open_window(s, block_first_byte(b, c->shift), s->cur, nullptr);
        if (o == Opened::kFailed) break;
        if (o == Opened::kWindow && s->cur.end <= s->cursor) {
            // Its answer stops short of the cursor, below the length it
            // states: the body ends here, as it would have without windows.
            close_window(c, s->cur);
            s->ended = true;
        }
    }
    count(c->counts.bytes_served, n);
    *out_n = n;
    if (n == 0 && !s->ended && s->cursor < s->length) return -1;
    return 0;
}

void stream_close(Stream *s) {
    leave_window(s, s->cur);
    leave_window(s, s->next);
    free(s);
}

}  // namespace vcache
