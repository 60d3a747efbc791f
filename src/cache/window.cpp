/* Open-ended GETs as a chain of bounded windows, fetched ahead of their
 * reader by a feeder thread of the stream's own (but for the first one of
 * a stream that opened without one, which its reader fetches itself).
 *
 * The core's live stream (start-) is answered as one 206 from start to the
 * end of the resource, but on the wire it is a chain of bounded GETs of
 * aligned blocks, sized by what the reader has shown (policy.cpp): small
 * while it may be a positional read or a skip the core reads through (the
 * first asking for exactly the bytes its reader wants, the blocks at its
 * ends kept partly), then, once it is a run, one GET for the rest of the
 * resource, so a scan keeps one connection busy as a single transfer
 * would. A window's blocks are
 * reserved as pending slots before they are asked for (a run's as its
 * bytes come, a lead ahead of the reader), so any other request needing
 * them waits for it instead of asking again, and the feeder reads the
 * answer straight into them, publishing each block as it is whole. The
 * reader copies ready blocks out, and calls the inner transport only for a
 * stream's first window while no feeder runs:
 *
 *    reader     cursor
 *    blocks  [ready][ready][pend][pend][pend][ --- not yet reserved --- ]
 *                          \_ run window: reserved up to a lead past the
 *                             reader; with all of it in, the feeder waits
 *                             for the reader and the server is held back
 *
 * The feeder asks for the first window when the stream opens before its
 * length is known (else the reader's first read does), the next one when
 * its reader wants bytes no window holds, and a run window's
 * successor when half of it has arrived, as long as it stays within a
 * window of the reader. Closing the stream lets the window finish into the
 * cache when that costs less than a new request would (drain_rest), drops
 * it otherwise; the close waits for that at most a time to first byte. A window that
 * fails fails the read that needs it (as a broken connection would); the next
 * read asks again. One the inner transport refuses (a failed open, a
 * non-2xx status) ends the body there instead, and the next open of the
 * resource (the one going on from there) gives that answer: its failure
 * kind and text, or its status. A body that ends early is asked for again from where it
 * ended, and once a request brings nothing more, the stream ends there.
 * A stream over a resource larger than half the budget is a pass that
 * cannot stay cached: the blocks it has read are the first to be reused. */
#include "cache_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace vcache {

namespace {

constexpr int64_t kDrainFloor = 64 << 10;

// The first answer of a stream that had to ask for its length.
enum First : int32_t { kWaiting = 0, kAnswered, kFailedOpen, kCannotKeep, kOtherVersion };

}  // namespace

struct Window {
    int64_t first;          // first block
    int32_t n;              // blocks it asks for, 0 = no window
    int32_t *slot;          // their slots
    int32_t reserved;       // leading slots reserved and pending (n but in a run window)
    int32_t done;           // leading slots published
    vorn_response *opened;  // asked for ahead of its turn, not read yet
    double started;         // when its request went out
    double open_time;       // how long its first answer took, 0 = not yet
    int64_t size;           // bytes the window was planned for
    int32_t lo;             // its first block is asked from here on (a partial block)
    int32_t held;           // or its first held bytes are in its slot, asked from there
    int64_t until;          // one past the last byte asked, 0 = its last block's end
    int64_t lead;           // a run window: bytes it may hold ahead of the reader
    bool run;               // a run window
};

struct Stream {
    Cache *c;
    char *url;  // copies: a feeder may outlive the handle's request
    char **headers;
    int32_t nheaders;
    uint64_t key[2];
    uint64_t origin;
    bool cold;  // over a resource larger than half the budget: a long run here is a pass

    // Under the layer's lock, shared by reader and feeder.
    pthread_cond_t wake;  // the feeder waits here for its reader
    pthread_t thread;
    bool exited;          // the feeder has returned (it is still to be joined)
    Stream *next_closed;  // on the layer's list of closed streams whose feeder runs on
    bool running;
    bool changed;               // a window came from another version: the stream ends
    std::atomic<bool> closing;  // written under the lock, looked at without it too
    bool lead_full;             // the feeder waits for its reader to take what it holds
    uint64_t gen;               // the resource's generation it reads, 0 = it changed
    uint64_t tag;               // the validator of its answers, 0 = none
    int64_t length;             // entity length, -1 until the first answer
    int accept_ranges;
    int64_t start;       // the first byte it gives
    int64_t cursor;      // next byte to give
    int64_t want;        // one past the last byte its reader asked for
    int64_t fail_at;     // a window could not bring this byte: the read there fails, -1 = none
    Refusal refused;     // the inner answer that refused the window at fail_at, if one did
    ReadFailure failed;  // what the inner transport said of the read that failed at fail_at
    ReadFailure gave;    // what the reader's last read that failed was told (reader only)
    int64_t end_at;      // the body ended here for good, -1 = not
    int32_t first_state;
    Fetch first;  // a failed first answer, handed to the opener
    int windows;
    bool guessed;        // its first read was entered into the resource's stride
    int64_t size;        // of the last window planned
    int32_t tail;        // slot holding the bytes of a block never whole, -1 = none:
    int64_t tail_block;  // that block
    int64_t tail_end;    // one past its last byte there

    // The feeder's own.
    Window cur, next;

    // A long run over a resource larger than half the budget goes on from
    // pass_from as a pass (pass.cpp): no blocks, the feeder opens its one
    // window (pass_next) as it starts, the reader takes it (pass_cur) and
    // reads it itself. Under the lock, but pass_cur's reads are the
    // reader's alone.
    bool pass;
    bool no_pass;  // it may not become one (may_pass): it stays with blocks
    int64_t pass_from;
    PassWindow pass_cur, pass_next;  // pass_next.at = where it starts, or the end once taken
};

namespace {

void signal_feeder(Stream *s) { pthread_cond_signal(&s->wake); }

bool resource_current(Cache *c, Stream *s) {
    return s->gen != 0 && find_resource(c, s->key)->gen == s->gen;
}

void free_window(Cache *c, Window &w) {
    for (int32_t i = w.done; i < w.reserved; i++) give_up(c, w.slot[i]);
    free(w.slot);
    if (w.opened) c->inner.close(w.opened);
    w = Window{};
}

// Where a stream over a resource larger than half the budget becomes a
// pass: the first block boundary more than budget / 8 past its start. Only
// a long run is a pass: a stream that reads a few blocks and is dropped (a
// scattered reader's seeks) keeps them warm.
int64_t pass_point(const Stream *s) {
    const Cache *c = s->c;
    const int64_t at = s->start + c->budget / 8 + 1;
    return at > INT64_MAX - c->block ? INT64_MAX : (at + c->block - 1) & ~(int64_t)(c->block - 1);
}

// Can the stream become a pass (a long run over a resource larger than
// half the budget), with fewer than kMaxPasses others at once, over a link
// that answers within kPassTtfb? Locked.
bool may_pass(const Stream *s) {
    Cache *c = s->c;
    return s->cold && !s->no_pass && c->passes < kMaxPasses && link_ttfb(c, s->origin) <= kPassTtfb;
}

// Plans a window from the first missing block at or after from, up to
// horizon (one past the last byte wanted): reserves its slots and enters
// them as pending. It stops before the first block already cached or being
// fetched, and at the end of the resource. *why tells why none was planned
// when something was wanted: kFull (no slot free, all being read or
// fetched) or kNoMemory. Locked.
enum Unplanned { kNothing = 0, kFull, kNoMemory };

// A window sized by its reader asks for the bytes it wants, not whole
// blocks: from `from` (a first window's, where its reader starts) up to
// ask_end (read_end), its blocks at the ends kept partial. A block of
// which a partial block is held already is asked whole instead, so that a
// partial block is only ever replaced by a whole one. Locked.
int64_t read_end(const Stream *s, int64_t from, int64_t horizon) {
    // A first window asked before its reader said how much it wants (the
    // stream's length not known yet) is a block's worth at least.
    const int64_t block = s->c->block;
    if (s->windows == 0 && s->length < 0 && horizon - from < block && from <= INT64_MAX - block)
        return from + block;
    return horizon;
}
void exact_ends(Stream *s, Window &w, int64_t b, int32_t n, int64_t from, int64_t ask_end) {
    Cache *c = s->c;
    const int64_t start = block_first_byte(b, c->shift), end = block_first_byte(b + n, c->shift);
    if (s->windows == 0 && from > start && find_part(c, s->gen, b) < 0)
        w.lo = (int32_t)(from - start);
    int64_t e = ask_end < end ? ask_end : end;
    const int64_t eb = block_index(e - 1, c->shift);
    if ((e & (c->block - 1)) != 0 && find_part(c, s->gen, eb) >= 0)
        e = block_first_byte(eb + 1, c->shift);
    if (e < end && (s->length < 0 || e < s->length)) w.until = e;
}

bool plan(Stream *s, Window &w, int64_t from, int64_t horizon, Unplanned *why = nullptr) {
    Cache *c = s->c;
    if (s->length >= 0 && horizon > s->length) horizon = s->length;
    // The pass reads the rest; a run that would become one plans no blocks
    // past where it does.
    const int64_t pass_at = s->pass ? s->pass_from : may_pass(s) ? pass_point(s) : INT64_MAX;
    if (horizon > pass_at) horizon = pass_at;
    if (s->end_at >= 0) {
        // The body ends there; the bytes of its last block before it are
        // the stream's tail.
        const int64_t eb = block_index(s->end_at, c->shift);
        int64_t stop =
            s->tail >= 0 && s->tail_block == eb ? block_first_byte(eb, c->shift) : s->end_at;
        if (horizon > stop) horizon = stop;
    }
    if (!s->gen) return false;
    // What is held is skipped: whole blocks (or being fetched), and the
    // extent of a partial one from `from` on.
    int64_t b = -1;
    while (from < horizon) {
        b = block_index(from, c->shift);
        const int64_t at = block_first_byte(b, c->shift);
        if (find_block(c, s->gen, b) >= 0) {
            from = block_first_byte(b + 1, c->shift);
            continue;
        }
        const int32_t p = find_held(c, s->gen, b, from, from);
        if (p < 0) break;
        from = at + c->slots[p].valid;
    }
    if (from >= horizon) return false;
    int64_t start = block_first_byte(b, c->shift);
    int64_t cap = c->readahead > 0 ? c->readahead : c->block;
    const int64_t bdp = link_bdp(c, s->origin), given = s->cursor - s->start;
    const bool run = s->windows > 0 && s->length >= 0 && c->readahead > 0 && is_run(given);
    int64_t size = s->windows == 0 ? first_window(s->cursor, c->shift)
                                   : grow_window(s->size, c->block, cap, bdp, given);
    bool by_read = s->windows == 0 && !run;  // sized by its reader, not by read-ahead
    if (horizon - start > size) {
        size = (horizon - start + c->block - 1) & ~(int64_t)(c->block - 1);
        by_read = !run;
    }
    int64_t lead = size;  // bytes reserved at first
    if (run) {
        // A run: one request for the rest of the resource, its slots
        // reserved as it arrives, keeping a lead over its reader.
        lead = run_lead(bdp, cap);
        size = (int64_t)kRunBlocks << c->shift;
    } else if (size > (int64_t)c->max_blocks << c->shift) {
        size = (int64_t)c->max_blocks << c->shift;
    }
    int64_t last = block_index(start + size - 1 < start ? INT64_MAX : start + size - 1, c->shift);
    if (s->length >= 0 && last > block_index(s->length - 1, c->shift))
        last = block_index(s->length - 1, c->shift);
    if (last > block_index(pass_at - 1, c->shift)) last = block_index(pass_at - 1, c->shift);
    const int64_t ask_end = by_read ? read_end(s, from, horizon) : 0;
    if (by_read && last > block_index(ask_end - 1, c->shift))
        last = block_index(ask_end - 1, c->shift);
    // Past the bytes wanted, a partial block ends the window as a whole one
    // does: what it holds may be all that is read there.
    const int64_t wanted = block_index(horizon - 1, c->shift);
    int32_t n = 0;
    while (b + n <= last && find_block(c, s->gen, b + n) < 0 &&
           (b + n <= wanted || find_part(c, s->gen, b + n) < 0))
        n++;
    int32_t *slots = static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t)n));
    if (!slots) {
        if (why) *why = kNoMemory;
        return false;
    }
    int32_t want = run ? (int32_t)(((lead + c->block - 1) >> c->shift)) : n;
    if (want > n) want = n;
    if (want > c->max_blocks) want = c->max_blocks;
    // A partial block of the first block ending where the window starts is
    // extended: its bytes go to the new slot, and only the rest is asked.
    int32_t grown = find_part(c, s->gen, b);
    if (grown >= 0 && (c->slots[grown].lo != 0 || from != start + c->slots[grown].valid))
        grown = -1;
    if (grown >= 0) pin(c, grown);  // not the slot reserved for it
    int32_t got = reserve_slots(c, want, slots);
    if (grown >= 0) unpin(c, grown);
    if (got == 0) {
        free(slots);
        if (why) *why = kFull;
        return false;
    }
    if (!run || got < want) n = got;  // a run short of slots is a window of those it got
    for (int32_t i = 0; i < got; i++) add_pending(c, slots[i], s->gen, b + i);
    w = Window{};
    if (grown >= 0) {
        w.held = c->slots[grown].valid;
        memcpy(c->slots[slots[0]].data, c->slots[grown].data, (size_t)w.held);
    }
    if (by_read) exact_ends(s, w, b, n, from, ask_end);
    w.first = b;
    w.n = n;
    w.slot = slots;
    w.reserved = got;
    w.size = run ? (int64_t)n << c->shift : size;
    w.lead = lead;
    w.run = run;
    s->windows++;
    s->size = run ? lead : size;
    count(c->counts.windows, 1);
    return true;
}

// What a fetch fills: the window, from its block base on.
struct Progress {
    Stream *s;
    Window *w;
    int32_t base;
    bool current;     // the stream's current window (not one asked for ahead)
    int32_t seen;     // f.complete at the last look
    int64_t look_at;  // f.got at which to look again though no block completed
};
constexpr int64_t kLookEvery = 16 << 10;

// Publishes the window's blocks that are whole. Locked.
void publish_done(Stream *s, Window &w, int32_t complete, int32_t last_valid) {
    Cache *c = s->c;
    bool current = resource_current(c, s);
    bool any = false;
    for (; w.done < complete; w.done++) {
        int32_t slot = w.slot[w.done];
        if (current && c->slots[slot].gen == s->gen) {
            // A block short of its end is whole only where the resource ends.
            const int32_t valid = w.done == complete - 1 ? last_valid : c->block;
            const bool end = block_first_byte(w.first + w.done, c->shift) + valid >= s->length;
            publish(c, slot, valid, w.done == 0 ? w.lo : 0, end);
            any = true;
        } else {
            give_up(c, slot);
        }
    }
    if (any) pthread_cond_broadcast(&c->done);
}

// Learns the stream's length, validator and ranges from its first answer.
// Returns false when the answer cannot serve the stream. Locked.
bool take_first_answer(Stream *s, const Fetch &f) {
    Cache *c = s->c;
    Resource *r = find_resource(c, s->key);
    bool ok = r->gen == s->gen && same_version(r, f.tag);
    if (ok && r->length < 0) {
        r->length = f.entity_length;
        r->accept_ranges = f.accept_ranges;
    }
    ok = ok && r->length == f.entity_length;
    s->first_state = ok ? kAnswered : kCannotKeep;
    if (ok) {
        s->length = f.entity_length;
        s->accept_ranges = f.accept_ranges;
        s->tag = f.tag;
    }
    pthread_cond_broadcast(&c->done);
    return ok;
}

// Asks for the planned next window now, so its round trip overlaps the
// rest of the current one. A failed open is left for its turn. Unlocked.
void open_ahead(Stream *s, Window &w) {
    Cache *c = s->c;
    int64_t start = block_first_byte(w.first, c->shift) + (w.lo > 0 ? w.lo : w.held);
    int64_t last = w.until > 0 ? w.until - 1 : block_last_byte(w.first + w.n - 1, c->shift);
    if (last > INT64_MAX - 1) last = INT64_MAX - 1;
    if (s->length > 0 && last > s->length - 1) last = s->length - 1;
    vorn_request req{s->url, 0, start, last, s->headers, s->nheaders};
    vorn_response *resp = nullptr;
    count(c->counts.inner_requests, 1);
    w.started = now_seconds();
    int rc = c->inner.open(c->inner.ctx, &req, &resp);
    if (rc == 0) note_link(c, s->origin, now_seconds() - w.started, 0, 0);
    if (rc != 0 || c->inner.http_status(resp) / 100 != 2) {
        if (resp) c->inner.close(resp);
        resp = nullptr;
    }
    w.opened = resp;
}

// A run window's slots are reserved as its bytes come: up to its lead past
// the reader, and always enough for the next inner read. With all it may
// hold arrived, the feeder waits for its reader (the inner response stays
// unread meanwhile, which holds the server back). A block already cached or
// being fetched by another ends the window before it. False when the stream
// is closing. Locked.
bool keep_lead(Stream *s, Window &w, Progress &p, Fetch &f) {
    Cache *c = s->c;
    const int64_t base = block_first_byte(w.first + p.base, c->shift);
    for (;;) {
        if (s->closing || !resource_current(c, s)) return false;
        // The reader's block gone (evicted) where this window will not
        // bring it again: the window ends, and the feeder asks anew.
        const int64_t rb = block_index(s->cursor, c->shift);
        if (s->cursor < s->length && rb < w.first + w.reserved && find_block(c, s->gen, rb) < 0)
            w.n = w.reserved;
        const int64_t reserved_end = block_first_byte(w.first + w.reserved, c->shift);
        const int64_t arrived = base + f.got;
        const int64_t span_end = block_first_byte(w.first + w.n, c->shift);
        int64_t goal = s->cursor + w.lead;
        if (goal > span_end || goal < s->cursor) goal = span_end;
        if (reserved_end - arrived >= kInnerRead || w.reserved == w.n) break;
        if (goal - reserved_end >= kInnerRead || (goal == span_end && goal > reserved_end)) {
            int32_t k = (int32_t)((goal - reserved_end) >> c->shift);
            if (k > w.n - w.reserved) k = w.n - w.reserved;
            int32_t free_run = 0;
            while (free_run < k && find_block(c, s->gen, w.first + w.reserved + free_run) < 0)
                free_run++;
            int32_t got = free_run > 0 ? reserve_slots(c, free_run, w.slot + w.reserved) : 0;
            for (int32_t i = 0; i < got; i++)
                add_pending(c, w.slot[w.reserved + i], s->gen, w.first + w.reserved + i);
            w.reserved += got;
            // Another's block next, or no slot to be had: the window ends here.
            if (got < k) w.n = w.reserved;
            continue;
        }
        if (reserved_end > arrived) break;  // what room there is
        s->lead_full = true;
        pthread_cond_wait(&s->wake, &c->lock);
        s->lead_full = false;
    }
    f.room = block_first_byte(w.first + w.reserved, c->shift) - base;
    return true;
}

// Called by the fetch after each inner read (and once on the first answer,
// before its body): publishes, decides drain or drop on close, and asks
// for the next window at half of this one.
bool on_progress(void *arg, Fetch &f) {
    Progress &p = *static_cast<Progress *>(arg);
    Stream *s = p.s;
    Cache *c = s->c;
    Window &w = *p.w;
    // A body trickling in a few bytes per read is looked at per block, or
    // every kLookEvery bytes.
    if (s->first_state != kWaiting && f.complete == p.seen && f.got < p.look_at &&
        !s->closing.load(std::memory_order_relaxed) &&
        (w.reserved == w.n || f.room - f.got >= kInnerRead))
        return true;
    p.seen = f.complete;
    p.look_at = f.got + kLookEvery;
    pthread_mutex_lock(&c->lock);
    if (w.open_time <= 0) w.open_time = now_seconds() - w.started;
    if (s->first_state == kWaiting && !take_first_answer(s, f)) {
        pthread_mutex_unlock(&c->lock);
        return false;
    }
    publish_done(s, w, p.base + f.complete, f.last_valid);
    const int64_t span = (int64_t)w.n << c->shift;
    const int64_t arrived = ((int64_t)p.base << c->shift) + f.got;
    if (s->closing || !resource_current(c, s)) {
        double elapsed = now_seconds() - w.started - w.open_time;
        double rate = elapsed > 0 && arrived > 0 ? (double)arrived / elapsed : 0;
        int64_t rest = span - arrived;
        // A window before a run was planned to be cheap to finish.
        const int64_t floor = w.run ? kDrainFloor : w.size > kDrainFloor ? w.size : kDrainFloor;
        bool keep = resource_current(c, s) && drain_rest(rest, floor, rate, w.open_time);
        if (!keep) count(c->counts.window_drops, 1);
        pthread_mutex_unlock(&c->lock);
        return keep;
    }
    if (p.current && w.reserved < w.n && !keep_lead(s, w, p, f)) {
        count(c->counts.window_drops, 1);  // closed while it waited for its reader
        pthread_mutex_unlock(&c->lock);
        return false;
    }
    bool ahead = false;
    const int64_t bdp = link_bdp(c, s->origin), given = s->cursor - s->start;
    if (!s->next.n && p.current && opens_next(arrived, w.size, w.run)) {
        int64_t from = block_first_byte(w.first + w.n, c->shift);
        int64_t cap = c->readahead > 0 ? c->readahead : c->block;
        int64_t next = grow_window(s->size, c->block, cap, bdp, given);
        // Never more than a window ahead of the reader.
        if (from - s->cursor <= next) ahead = plan(s, s->next, from, from + next);
        if (ahead) pthread_cond_broadcast(&c->done);
    }
    pthread_mutex_unlock(&c->lock);
    if (ahead) open_ahead(s, s->next);
    return true;
}

// Fetches the current window to its end, asking again from where a body
// broke off for as long as each request brings more; no inner read starts
// after deadline (0 = none), and a window stopped by it is no failure.
// Unlocked; returns locked.
void run_window(Stream *s, double deadline) {
    Cache *c = s->c;
    Window &w = s->cur;
    Progress p{s, &w, 0, true, -1, 0};
    Fetch f{};
    f.url = s->url;
    f.headers = s->headers;
    f.nheaders = s->nheaders;
    f.progress = on_progress;
    f.arg = &p;
    f.deadline = deadline;
    // First byte to ask for, 0 = the window's first block.
    const int32_t ask_at = w.lo > 0 ? w.lo : w.held;
    int64_t from = ask_at > 0 ? block_first_byte(w.first, c->shift) + ask_at : 0;
    f.until = w.until;
    for (;;) {
        pthread_mutex_lock(&c->lock);
        p.base = w.done;
        p.seen = -1;
        p.look_at = 0;
        f.first = w.first + w.done;
        f.n = w.n - w.done;
        f.slot = w.slot + w.done;
        f.room = block_first_byte(w.first + w.reserved, c->shift) -
                 block_first_byte(w.first + w.done, c->shift);
        f.from = from;
        f.expect_tag = s->tag;
        f.expect_length = s->length;
        const int64_t base = block_first_byte(f.first, c->shift);
        const int64_t asked = from > base ? from : base;
        if (!w.opened) {
            w.started = now_seconds();
            w.open_time = 0;
        }
        f.opened = w.opened;
        w.opened = nullptr;
        pthread_mutex_unlock(&c->lock);

        Answer a = fetch_blocks(c, f);
        pthread_mutex_lock(&c->lock);
        if (a == Answer::kBlocks) publish_done(s, w, p.base + f.complete, f.last_valid);
        const int64_t stopped = base + f.got;  // first byte not in
        if (a == Answer::kPass) {
            if (s->first_state == kWaiting) {
                s->first = f;
                s->first_state = kFailedOpen;
                pthread_cond_broadcast(&c->done);
                return;
            }
            note_refusal(c, f.rc, f.response, s->refused);
            if (f.response) c->inner.close(f.response);
        } else if (a == Answer::kUnusable) {
            Resource *r = find_resource(c, s->key);
            if (r->gen == s->gen) r->uncacheable = true;
            if (s->first_state == kWaiting) s->first_state = kCannotKeep;
        } else if (a == Answer::kChanged) {
            Resource *r = find_resource(c, s->key);
            if (s->first_state == kWaiting) {
                s->first_state = kOtherVersion;  // the open fails saying so
                if (r->gen == s->gen) drop_resource(c, r);
            } else if (r->gen == s->gen) {
                drop_changed(c, r);  // the stream ends; the core's next open is told why
            }
            s->changed = true;
            s->gen = 0;
        } else if (w.done < w.n && !s->closing && f.broken && !f.read_failed &&
                   resource_current(c, s)) {
            // The body ended early: ask again from there, unless this request
            // brought nothing, when the stream ends here.
            if (stopped > asked) {
                from = stopped;
                pthread_mutex_unlock(&c->lock);
                continue;
            }
            if (s->end_at < 0 || stopped < s->end_at) s->end_at = stopped;
            const int64_t tb = block_index(stopped, c->shift);
            if ((stopped & (c->block - 1)) != 0 && stopped == s->end_at &&
                (s->tail < 0 || s->tail_block != tb)) {
                // The bytes of the block in hand stay with the stream only.
                if (s->tail >= 0) unpin(c, s->tail);
                s->tail = w.slot[w.done++];
                s->tail_block = tb;
                s->tail_end = stopped;
                pin(c, s->tail);
                give_up(c, s->tail);
            }
        }
        if (w.done < w.n && s->end_at < 0 && s->gen && !f.timed_out) {
            s->fail_at = stopped;
            s->failed = f.read_failed ? f.read_failure : ReadFailure{};
            if (a != Answer::kPass) s->refused.set = false;
        }
        pthread_cond_broadcast(&c->done);
        return;
    }
}

void free_stream(Stream *s) {
    Cache *c = s->c;
    if (s->first.response) c->inner.close(s->first.response);  // a failed first answer no one took
    close_pass_window(c, s->pass_cur);
    close_pass_window(c, s->pass_next);
    if (s->tail >= 0) {
        pthread_mutex_lock(&c->lock);
        unpin(c, s->tail);
        pthread_mutex_unlock(&c->lock);
    }
    for (int i = 0; i < s->nheaders; i++) free(s->headers[i]);
    free(s->headers);
    free(s->url);
    pthread_cond_destroy(&s->wake);
    free(s);
}

}  // namespace

void reap_streams(Cache *c, bool all) {
    pthread_mutex_lock(&c->lock);
    Stream *done = nullptr;
    for (Stream **p = &c->closed; *p;) {
        Stream *s = *p;
        if (all || s->exited) {
            *p = s->next_closed;
            s->next_closed = done;
            done = s;
        } else {
            p = &s->next_closed;
        }
    }
    pthread_mutex_unlock(&c->lock);
    while (done) {
        Stream *s = done;
        done = s->next_closed;
        pthread_join(s->thread, nullptr);
        free_stream(s);
    }
}

namespace {
// The reader meets a window's failure at its cursor, having given `given`
// bytes in this read: the read fails (the next asks again), or, for an
// answer the inner transport refused, the body ends here and the open that
// goes on from here gives that answer. Locked.
void meet_failure(Stream *s, size_t given, bool *ended) {
    if (!s->refused.set) {
        s->fail_at = -1;  // this read fails; the next asks again
        if (given == 0) s->gave = s->failed;
        s->failed = ReadFailure{};
        return;
    }
    if (given > 0) return;  // the next read meets it
    s->fail_at = -1;
    if (s->cursor == s->start) {
        // Nothing given yet: an end here would read as a truncated
        // resource, so the read fails, saying what the inner transport said.
        if (s->refused.rc != 0) {
            s->gave.kind = s->refused.kind;
            snprintf(s->gave.text, sizeof s->gave.text, "%s", s->refused.text);
        }
        s->refused.set = false;
        return;
    }
    find_resource(s->c, s->key)->refused = s->refused;
    s->refused.set = false;
    *ended = true;
}

PassTarget pass_target(const Stream *s) {
    return PassTarget{s->url, s->headers, s->nheaders, s->origin, s->length, s->tag};
}

// What a pass window's answer means for the stream: a refusal or an answer
// it cannot use fails the read at `at` (a refusal's answer is given by the
// open that goes on from there, as for a window of blocks), another version
// ends the stream. Locked.
void note_pass_failure(Stream *s, PassOpen verdict, const Refusal &why, int64_t at) {
    Cache *c = s->c;
    Resource *r = find_resource(c, s->key);
    if (verdict == PassOpen::kChanged) {
        if (r->gen == s->gen) drop_changed(c, r);
        s->changed = true;
        s->gen = 0;
        return;
    }
    if (verdict == PassOpen::kUnusable && r->gen == s->gen) r->uncacheable = true;
    s->fail_at = at;
    s->failed = ReadFailure{};
    s->refused = why;
    if (verdict != PassOpen::kRefused) s->refused.set = false;
}

// The feeder's part of a pass: its one window, the rest of the resource,
// asked for as the pass starts, while its reader still reads the blocks
// before it. Locked (released around the open); true when it opened one.
bool feed_pass(Stream *s) {
    Cache *c = s->c;
    PassWindow &next = s->pass_next;
    if (s->closing || next.resp || s->fail_at >= 0 || !s->gen || next.at >= s->length) return false;
    s->windows++;
    count(c->counts.windows, 1);
    const int64_t at = next.at, end = s->length;
    const PassTarget t = pass_target(s);
    pthread_mutex_unlock(&c->lock);
    PassWindow w;
    Refusal why{};
    PassOpen verdict = open_pass(c, t, at, end, &w, &why);
    pthread_mutex_lock(&c->lock);
    if (verdict == PassOpen::kOk && (s->closing || !resource_current(c, s)))
        close_pass_window(c, w);
    else if (verdict == PassOpen::kOk)
        next = w;
    else
        note_pass_failure(s, verdict, why, at);
    pthread_cond_broadcast(&c->done);
    return true;
}

// The reader's part, from pass_from on: reads the pass's window straight
// into dst, taking it from the feeder at pass_from, and asks again itself
// from where it broke off. Locked (released around inner calls).
enum class Step { kGot, kWait, kAgain, kStop };
Step read_pass(Stream *s, unsigned char *dst, size_t room, size_t given, double deadline,
               int64_t *got, bool *ended) {
    Cache *c = s->c;
    PassWindow &cur = s->pass_cur;
    *got = 0;
    if (s->fail_at == s->cursor) {
        meet_failure(s, given, ended);
        return Step::kStop;
    }
    if (!cur.resp && s->cursor == cur.end) {
        if (!s->pass_next.resp || s->pass_next.at != s->cursor) {
            signal_feeder(s);
            return Step::kWait;
        }
        cur = s->pass_next;
        s->pass_next = PassWindow{nullptr, cur.end, cur.end, 0, 0};
        signal_feeder(s);
    }
    if (past(deadline)) return Step::kStop;
    const PassTarget t = pass_target(s);
    const int64_t at = s->cursor;
    pthread_mutex_unlock(&c->lock);
    Refusal why{};
    ReadFailure broke{};
    // A window that broke off before: the rest of it, asked again.
    PassOpen verdict = cur.resp ? PassOpen::kOk : open_pass(c, t, at, cur.end, &cur, &why);
    int64_t k =
        verdict == PassOpen::kOk ? read_pass_window(c, t, cur, dst, (int64_t)room, &broke) : -1;
    const bool brought = cur.got > 0;
    if (k <= 0 && verdict == PassOpen::kOk) {
        close_pass_window(c, cur);
        cur.got = 0;
    }
    pthread_mutex_lock(&c->lock);
    if (verdict != PassOpen::kOk) {
        note_pass_failure(s, verdict, why, at);
        return Step::kAgain;  // met where the stream is looked at again
    }
    if (k < 0) {  // this read fails; the next asks again
        if (given == 0) s->gave = broke;
        return Step::kStop;
    }
    if (k == 0) {
        // The body ended early: asked again from here while each answer
        // brings more; one that brings nothing ends the stream here.
        if (!brought) s->end_at = at;
        return Step::kAgain;
    }
    s->cursor += k;
    *got = k;
    return Step::kGot;
}

void *feeder(void *arg) {
    Stream *s = static_cast<Stream *>(arg);
    Cache *c = s->c;
    pthread_mutex_lock(&c->lock);
    for (;;) {
        if (s->closing && !s->cur.n) break;
        if (!s->cur.n) {
            if (s->next.n) {
                s->cur = s->next;
                s->next = Window{};
                continue;
            }
            // A failure at the reader's block stands until the reader has
            // met it; one anywhere else is asked again when needed.
            if (s->fail_at >= 0 && !(s->pass && s->fail_at >= s->pass_from) &&
                block_index(s->fail_at, c->shift) != block_index(s->cursor, c->shift)) {
                s->fail_at = -1;
                s->refused.set = false;
            }
            if (s->pass && feed_pass(s)) continue;
            Unplanned why = kNothing;
            if (s->first_state > kAnswered || !s->gen || s->fail_at >= 0 ||
                !plan(s, s->cur, s->cursor, s->want > s->cursor ? s->want : s->cursor, &why)) {
                if (why == kNoMemory) {
                    s->fail_at = s->cursor;  // the read that wants it fails
                    s->failed = ReadFailure{};
                    s->refused.set = false;
                    pthread_cond_broadcast(&c->done);
                } else if (why == kFull) {
                    // Every slot is being read or fetched: one comes free
                    // when a fetch ends or a reader lets go.
                    wait_done(c, now_seconds() + 0.02);
                } else {
                    pthread_cond_wait(&s->wake, &c->lock);
                }
                continue;
            }
            pthread_cond_broadcast(&c->done);
        }
        pthread_mutex_unlock(&c->lock);
        run_window(s, 0);  // returns locked
        free_window(c, s->cur);
        if (s->closing && s->next.n) free_window(c, s->next);
        pthread_cond_broadcast(&c->done);
    }
    free_window(c, s->next);
    // A pass's window opened ahead and never taken holds a connection: it
    // is let go now, not when the closed stream is next reaped, which may
    // be much later (another stream's close, or the layer's end).
    PassWindow ahead = s->pass_next;
    s->pass_next.resp = nullptr;
    s->exited = true;
    pthread_cond_broadcast(&c->done);
    pthread_mutex_unlock(&c->lock);
    close_pass_window(c, ahead);
    return nullptr;
}

// Starts the feeder thread. Locked.
bool start_feeder(Stream *s) {
    if (s->running) return true;
    s->running = pthread_create(&s->thread, nullptr, feeder, s) == 0;
    return s->running;
}

// A stream's first window, when the stream opened without one (its length
// known), is fetched by its reader, who waits for just those bytes: no
// feeder is started until a window after it is wanted. True when it made
// one. Locked (released around the fetch).
bool fetch_here(Stream *s, double deadline) {
    Cache *c = s->c;
    if (s->running || s->windows > 0 || s->fail_at >= 0 || s->pass ||
        !plan(s, s->cur, s->cursor, s->want))
        return false;
    pthread_mutex_unlock(&c->lock);
    run_window(s, deadline);  // returns locked
    free_window(c, s->cur);
    pthread_cond_broadcast(&c->done);
    return true;
}

// A stream's first read, its length known, goes to the predictor as a
// bounded read of the bytes it asks for: streams opened at a steady
// spacing (a listing reaching each header by a forward skip) are then
// predicted as bounded reads are, and the read waits for the predicted
// fetch holding its bytes instead of asking them itself. Every stream's
// first read is entered, served or not, so that a spacing stays seen
// across the reads a prediction serves. Locked.
void guess_first(Stream *s, int64_t want) {
    s->guessed = true;
    if (s->windows > 0 || s->running || s->cursor != s->start || want <= s->cursor) return;
    const vorn_request req{s->url, 0, s->cursor, want - 1, s->headers, s->nheaders};
    int64_t ahead = 0;  // a stream's windows have read-ahead of their own
    guess_reads(s->c, find_resource(s->c, s->key), &req, &ahead);
}

char *copy_text(const char *t) {
    size_t n = strlen(t) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p) memcpy(p, t, n);
    return p;
}

Stream *new_stream(Cache *c, const vorn_request *req, const uint64_t key[2]) {
    Stream *s = static_cast<Stream *>(calloc(1, sizeof(Stream)));
    if (!s) return nullptr;
    new (&s->closing) std::atomic<bool>(false);
    s->c = c;
    s->tail = -1;
    s->url = copy_text(req->url);
    bool ok = s->url != nullptr;
    if (ok && req->nheaders > 0 && req->headers) {
        s->headers = static_cast<char **>(calloc((size_t)req->nheaders, sizeof(char *)));
        ok = s->headers != nullptr;
        for (int i = 0; ok && i < req->nheaders; i++) {
            s->headers[i] = copy_text(req->headers[i] ? req->headers[i] : "");
            ok = s->headers[i] != nullptr;
            s->nheaders = i + 1;
        }
    }
    if (!ok || pthread_cond_init(&s->wake, nullptr) != 0) {
        for (int i = 0; i < s->nheaders; i++) free(s->headers[i]);
        free(s->headers);
        free(s->url);
        free(s);
        return nullptr;
    }
    s->key[0] = key[0];
    s->key[1] = key[1];
    s->origin = origin_key(req->url);
    s->start = req->start;
    s->cursor = req->start;
    s->want = req->start;
    s->fail_at = -1;
    s->end_at = -1;
    return s;
}

// Closes the stream. Its feeder finishes the window in hand when that is
// cheap (else drops it) and returns; the close waits for that for at most
// the link's time to first byte, no longer than a new request would take
// (so a window finished by then leaves its connection free for the next
// request), and otherwise lets it go on in the background: the stream then
// waits on the layer's list of closed ones until it is joined, by a later
// close once its feeder has returned, or by vorn_backend_cache_free.
void end_stream(Stream *s) {
    Cache *c = s->c;
    // The pass's window its reader was reading is the reader's own: it is
    // let go with the reader, whatever the feeder still does.
    close_pass_window(c, s->pass_cur);
    pthread_mutex_lock(&c->lock);
    // Nor does the pass count against the passes at once past its close:
    // the next long stream may be one.
    if (s->pass) c->passes--;
    s->closing = true;
    signal_feeder(s);
    bool joined = !s->running;
    if (s->running) {
        double ttfb = link_ttfb(c, s->origin);
        if (ttfb > 0) {
            const double until = now_seconds() + (ttfb < 1 ? ttfb : 1);
            while (!s->exited && wait_done(c, until)) {}
        }
        if (s->exited) {
            joined = true;
        } else {
            s->next_closed = c->closed;
            c->closed = s;
        }
    }
    const bool running = s->running;
    pthread_mutex_unlock(&c->lock);
    if (joined) {
        if (running) pthread_join(s->thread, nullptr);
        free_stream(s);
    }
    reap_streams(c, false);
}

// The run is a pass from here on when it may be one: it goes on past the
// windows of blocks already asked for (pass.cpp). Locked.
void start_pass(Stream *s, int64_t at) {
    Cache *c = s->c;
    signal_feeder(s);
    if (!may_pass(s)) {
        s->no_pass = true;
        return;
    }
    c->passes++;
    const Window *asked[] = {&s->cur, &s->next};
    for (const Window *w : asked)
        if (w->n > 0 && block_first_byte(w->first + w->n, c->shift) > at)
            at = block_first_byte(w->first + w->n, c->shift);
    s->pass = true;
    s->pass_from = at;
    s->pass_cur = PassWindow{nullptr, at, at, 0, 0};
    s->pass_next = s->pass_cur;
}

// The ready blocks from the reader's cursor on, as one copy: they are
// looked up and pinned under the lock once, copied without it (neighbours
// in memory in one memcpy), and let go under it once. Up to kCopyBlocks
// blocks a pass.
constexpr int kCopyBlocks = 64;
struct Copied {
    int64_t bytes;  // given, the cursor moved past them
    bool stop;      // a ready block gave nothing (cannot happen below the length)
};
Copied copy_ready(Stream *s, unsigned char *dst, size_t room, int32_t *first_slot) {
    Cache *c = s->c;
    struct Piece {
        int32_t slot;
        const unsigned char *from;
        int64_t k;
    } pieces[kCopyBlocks];
    int np = 0;
    int64_t at = s->cursor, total = 0;
    int32_t last = -1;
    bool stop = false;
    while (np < kCopyBlocks && (uint64_t)total < room && at < s->length) {
        if (s->end_at >= 0 && at >= s->end_at) break;
        if (s->pass && at >= s->pass_from) break;  // the pass reads on from there
        const int64_t b = block_index(at, c->shift);
        const int64_t off = at - block_first_byte(b, c->shift);
        // A window's slots usually follow each other: try the next one first.
        int32_t slot = last >= 0 && last + 1 < c->nslots && c->slots[last + 1].gen == s->gen &&
                               c->slots[last + 1].index == b && !c->slots[last + 1].part
                           ? last + 1
                           : find_block(c, s->gen, b);
        if (np == 0) *first_slot = slot;
        const unsigned char *from = nullptr;
        int64_t k = 0;
        const int32_t part = slot < 0 ? find_held(c, s->gen, b, at, at) : -1;
        if ((slot >= 0 && c->slots[slot].state == kReady) || part >= 0) {
            if (part >= 0) slot = part;  // a partial block holding the cursor's byte
            from = c->slots[slot].data + off;
            k = c->slots[slot].valid - off;
            touch(c, slot);
        } else if (slot < 0 && s->tail >= 0 && s->tail_block == b && at < s->tail_end) {
            slot = s->tail;  // the bytes before where the body ended for good
            from = c->slots[slot].data + off;
            k = s->tail_end - at;
        }
        if (!from) break;
        if ((uint64_t)k > room - (uint64_t)total) k = (int64_t)(room - (uint64_t)total);
        if (s->pass && k > s->pass_from - at) k = s->pass_from - at;
        if (k <= 0) {
            stop = np == 0;
            break;
        }
        pin(c, slot);  // copied without the lock, the block kept meanwhile
        pieces[np++] = Piece{slot, from, k};
        total += k;
        at += k;
        last = slot;
        if (slot == s->tail) break;
    }
    if (np == 0) return Copied{0, stop};
    pthread_mutex_unlock(&c->lock);
    int64_t done = 0;
    for (int i = 0; i < np;) {
        int j = i + 1;
        int64_t k = pieces[i].k;
        while (j < np && pieces[j].from == pieces[j - 1].from + pieces[j - 1].k) k += pieces[j++].k;
        memcpy(dst + done, pieces[i].from, (size_t)k);
        done += k;
        i = j;
    }
    pthread_mutex_lock(&c->lock);
    int64_t cur = s->cursor;
    bool pass = false;
    for (int i = 0; i < np; i++) {
        unpin(c, pieces[i].slot);
        cur += pieces[i].k;
        if (s->cold && pieces[i].slot != s->tail && (cur & (c->block - 1)) == 0 &&
            cur >= pass_point(s)) {
            make_cold(c, pieces[i].slot);
            pass = true;
        }
    }
    s->cursor = cur;
    if (s->lead_full) signal_feeder(s);
    if (pass && !s->pass && !s->no_pass) start_pass(s, cur);
    return Copied{total, false};
}

}  // namespace

Started stream_start(Cache *c, const vorn_request *req, const uint64_t key[2], double deadline,
                     Stream **out, Fetch &f) {
    *out = nullptr;
    Stream *s = new_stream(c, req, key);
    if (!s) return Started::kUncached;
    pthread_mutex_lock(&c->lock);
    for (;;) {
        Resource *r = find_resource(c, key);
        if (r->uncacheable || (r->length >= 0 && req->start >= r->length)) {
            pthread_mutex_unlock(&c->lock);
            free_stream(s);
            return Started::kUncached;
        }
        s->gen = r->gen;
        s->length = r->length;
        s->tag = r->tag;
        s->accept_ranges = r->accept_ranges;
        if (r->length >= 0) break;
        // The answer's lengths come from the first window; while another
        // request is bringing the first block, its answer will tell.
        int32_t slot = find_block(c, r->gen, block_index(req->start, c->shift));
        if (slot < 0) break;
        if (!wait_done(c, deadline)) {
            pthread_mutex_unlock(&c->lock);
            free_stream(s);
            return Started::kTimedOut;
        }
    }
    s->cold = s->length > c->budget / 2;
    if (s->length >= 0) {
        s->first_state = kAnswered;
        pthread_mutex_unlock(&c->lock);
        f.accept_ranges = s->accept_ranges;
        *out = s;
        return Started::kStream;
    }
    s->want = req->start + 1;
    Resource *r = find_resource(c, key);
    const int64_t probed = !r->has_probe || r->probe.status / 100 != 2 ? -1
                           : r->probe.entity_length >= 0               ? r->probe.entity_length
                                                                       : r->probe.content_length;
    if (!plan(s, s->cur, req->start, first_horizon(req->start, probed, c->block)) ||
        !start_feeder(s)) {
        if (s->cur.n) free_window(c, s->cur);
        pthread_mutex_unlock(&c->lock);
        free_stream(s);
        return Started::kUncached;
    }
    while (s->first_state == kWaiting) {
        if (!wait_done(c, deadline)) {
            // The first answer is late: the stream goes once the inner open
            // returns (its own time limit bounds that).
            pthread_mutex_unlock(&c->lock);
            end_stream(s);
            return Started::kTimedOut;
        }
    }
    int32_t state = s->first_state;
    if (state == kFailedOpen) {
        f = s->first;
        s->first.response = nullptr;
    }
    s->cold = s->length > c->budget / 2;
    bool usable = state == kAnswered && req->start < s->length;
    pthread_mutex_unlock(&c->lock);
    if (!usable) {
        end_stream(s);
        return state == kFailedOpen     ? Started::kPass
               : state == kOtherVersion ? Started::kChanged
                                        : Started::kUncached;
    }
    f.accept_ranges = s->accept_ranges;
    *out = s;
    return Started::kStream;
}

int64_t stream_length(const Stream *s) { return s->length; }

int stream_read(Stream *s, void *buf, size_t cap, double deadline, size_t *out_n) {
    Cache *c = s->c;
    unsigned char *dst = static_cast<unsigned char *>(buf);
    size_t n = 0;
    bool ended = false;
    *out_n = 0;
    s->gave.kind = 0;
    s->gave.text[0] = '\0';
    pthread_mutex_lock(&c->lock);
    while (n < cap && s->cursor < s->length) {
        if (!resource_current(c, s)) {
            // Another version: nothing more of this one. The body ends here
            // (the next open says "resource changed") when this stream met it.
            ended = s->changed;
            break;
        }
        if (s->end_at >= 0 && s->cursor >= s->end_at) {
            ended = true;
            break;
        }
        if (s->pass && s->cursor >= s->pass_from) {
            int64_t k = 0;
            Step st = read_pass(s, dst + n, cap - n, n, deadline, &k, &ended);
            n += (size_t)k;
            if (st == Step::kStop ||
                (st == Step::kWait && (!start_feeder(s) || !wait_done(c, deadline))))
                break;
            continue;
        }
        if (!s->guessed) {
            int64_t want = s->cursor + (int64_t)cap;
            guess_first(s, want < s->cursor || want > s->length ? s->length : want);
        }
        int32_t slot = -1;
        Copied got = copy_ready(s, dst + n, cap - n, &slot);
        if (got.bytes > 0) {
            n += (size_t)got.bytes;
            continue;
        }
        if (got.stop) break;  // cannot happen for a block below the length
        const int64_t b = block_index(s->cursor, c->shift);
        int64_t want = s->cursor + (int64_t)(cap - n);
        if (want < s->cursor || want > s->length) want = s->length;
        if (want > s->want) s->want = want;
        if (slot < 0) {
            if (s->fail_at >= 0 && block_index(s->fail_at, c->shift) == b) {
                meet_failure(s, n, &ended);
                break;
            }
            if (fetch_here(s, deadline)) continue;
            if (!start_feeder(s)) break;
            signal_feeder(s);
        }
        if (!wait_done(c, deadline)) break;
    }
    pthread_mutex_unlock(&c->lock);
    count(c->counts.bytes_served, n);
    *out_n = n;
    if (n == 0 && !ended && s->cursor < s->length) return -1;
    return 0;
}

int stream_failure_kind(const Stream *s) { return s->gave.kind; }

const char *stream_failure_text(const Stream *s) {
    return s->gave.text[0] ? s->gave.text : nullptr;
}

void stream_close(Stream *s) { end_stream(s); }

}  // namespace vcache
