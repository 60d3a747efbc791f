/* Bringing the blocks of a range in, once for everyone.
 *
 * Under the lock, a request looks its blocks up. When all are ready it is
 * done. When some are being fetched by another request (pending) and none
 * is missing, it waits for that fetch. Otherwise it reserves slots for the
 * first run of missing blocks (plus its read-ahead), enters them as pending
 * so that others wait for them, and fetches them with the lock released:
 *
 *    blocks  b0 ......................... b1 ........ read-ahead
 *            [ready][ready][miss][miss][pend][miss][miss]...
 *                          \__ this fetch __/ next round
 *
 * then publishes what arrived whole and looks again. A round that brings
 * nothing, or too many rounds, and the request is answered uncached. */
#include "cache_internal.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

namespace vcache {

namespace {

// Saturating a + b for a >= 0, b >= 0.
int64_t add_sat(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// Slot numbers of one fetch; on the stack unless the fetch is large, and
// allocated only when a fetch is made (a hit allocates nothing).
struct SlotList {
    int32_t local[256];
    int32_t *p = local;
    int32_t room = 256;
    SlotList() = default;
    bool hold(int32_t n) {
        if (n <= room) return true;
        int32_t *q = static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t)n));
        if (!q) return false;
        if (p != local) free(p);
        p = q;
        room = n;
        return true;
    }
    ~SlotList() {
        if (p != local) free(p);
    }
    SlotList(const SlotList &) = delete;
    SlotList &operator=(const SlotList &) = delete;
};

// The ready blocks holding [first, last] (a partial one too) are pinned or
// let go.
void pin_ready(Cache *c, uint64_t gen, int64_t first, int64_t last, int shift, bool on) {
    for (int64_t b = block_index(first, shift); b <= block_index(last, shift); b++) {
        int32_t s = find_held(c, gen, b, first, last);
        if (s >= 0) {
            if (on)
                pin(c, s);
            else
                unpin(c, s);
        }
    }
}

void give_up_all(Cache *c, const int32_t *slots, int32_t from, int32_t n) {
    for (int32_t i = from; i < n; i++) give_up(c, slots[i]);
}

}  // namespace

bool wait_done(Cache *c, double deadline) {
    if (deadline <= 0) {
        pthread_cond_wait(&c->done, &c->lock);
        return true;
    }
    double left = deadline - now_seconds();
    if (left <= 0) return false;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double whole = floor(left);
    ts.tv_sec += (time_t)whole;
    ts.tv_nsec += (long)((left - whole) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&c->done, &c->lock, &ts) != ETIMEDOUT || now_seconds() < deadline;
}

bool same_version(Resource *r, uint64_t tag) {
    if (tag == 0) return true;
    if (r->tag == 0) {
        r->tag = tag;
        return true;
    }
    return r->tag == tag;
}

Ensured ensure_blocks(Cache *c, const uint64_t key[2], const Want &w, Fetch &f, bool *fetched,
                      Resource **out) {
    *fetched = false;
    bool changed = false, waited = false;
    int rounds = 0;
    SlotList reserved;
    for (;;) {
        Resource *r = find_resource(c, key);
        if (r->uncacheable) break;
        int64_t last = w.end;
        if (r->length >= 0) {
            if (w.start >= r->length) {
                *out = r;
                return Ensured::kBeyond;
            }
            if (last > r->length - 1) last = r->length - 1;
        }
        const int64_t b0 = block_index(w.start, c->shift), b1 = block_index(last, c->shift);
        if (b1 - b0 >= c->max_blocks) break;

        int64_t missing = -1;
        bool pending = false;
        for (int64_t b = b0; b <= b1; b++) {
            int32_t s = find_block(c, r->gen, b);
            if (s < 0) {
                if (missing < 0 && find_held(c, r->gen, b, w.start, last) < 0) missing = b;
            } else if (c->slots[s].state == kPending) {
                pending = true;
            }
        }
        if (missing < 0 && !pending) {
            *out = r;
            return Ensured::kReady;
        }
        if (missing < 0) {
            if (!waited) count(c->counts.waits, 1);
            waited = true;
            if (!wait_done(c, w.deadline)) return Ensured::kTimedOut;
            continue;
        }
        if (++rounds > kMaxAttempts) break;

        // The run: missing blocks from the first one on, through b1 and
        // the read-ahead (asked for once per request), on to the end when
        // it is near, never past the resource's last block once its length
        // is known.
        int64_t limit = b1;
        if (!*fetched && w.ahead > 0) limit = add_sat(b1, w.ahead >> c->shift);
        if (!*fetched && c->readahead > 0)
            limit = through_tail(limit, r->length, c->shift, c->readahead, w.ahead > 0);
        if (r->length >= 0 && limit > block_index(r->length - 1, c->shift))
            limit = block_index(r->length - 1, c->shift);
        int32_t n = 0;
        for (int64_t b = missing; b <= limit && n < c->max_blocks && find_block(c, r->gen, b) < 0;
             b++)
            n++;
        if (!reserved.hold(n)) break;
        pin_ready(c, r->gen, w.start, last, c->shift, true);  // not evicted for their neighbours
        n = reserve_slots(c, n, reserved.p);
        pin_ready(c, r->gen, w.start, last, c->shift, false);
        if (n == 0) break;
        const uint64_t gen = r->gen;
        for (int32_t i = 0; i < n; i++) add_pending(c, reserved.p[i], gen, missing + i);
        f.expect_tag = r->tag;
        pthread_mutex_unlock(&c->lock);

        *fetched = true;
        f.url = w.url;
        f.headers = w.headers;
        f.nheaders = w.nheaders;
        f.first = missing;
        f.n = n;
        f.slot = reserved.p;
        f.from = 0;
        f.expect_length = -1;
        f.deadline = w.deadline;
        f.opened = nullptr;
        f.progress = nullptr;
        Answer a = fetch_blocks(c, f);

        pthread_mutex_lock(&c->lock);
        r = find_resource(c, key);
        if (a == Answer::kPass) {
            give_up_all(c, reserved.p, 0, n);
            // A stated entity length other than the one the blocks were
            // fetched under (a 416 after the resource shrank, say) drops them.
            if (f.entity_length >= 0 && r->length >= 0 && f.entity_length != r->length)
                drop_resource(c, r);
            pthread_cond_broadcast(&c->done);
            return Ensured::kPass;
        }
        if (a == Answer::kChanged ||
            (a == Answer::kBlocks && r->gen == gen && !same_version(r, f.tag))) {
            // Another version than the blocks': none of them is given with it.
            give_up_all(c, reserved.p, 0, n);
            if (r->gen == gen) drop_resource(c, r);  // the failing open says so itself
            pthread_cond_broadcast(&c->done);
            return Ensured::kChanged;
        }
        if (a == Answer::kUnusable) {
            give_up_all(c, reserved.p, 0, n);
            if (r->gen == gen) r->uncacheable = true;
            pthread_cond_broadcast(&c->done);
            break;
        }
        if (r->gen != gen) {  // dropped or taken for another resource meanwhile
            give_up_all(c, reserved.p, 0, n);
            pthread_cond_broadcast(&c->done);
            continue;
        }
        if (r->length >= 0 && r->length != f.entity_length) {
            give_up_all(c, reserved.p, 0, n);
            drop_resource(c, r);
            pthread_cond_broadcast(&c->done);
            if (changed) break;  // it keeps changing: do not cache it now
            changed = true;
            continue;
        }
        r->length = f.entity_length;
        r->accept_ranges = f.accept_ranges;
        for (int32_t i = 0; i < f.complete; i++) {
            int32_t valid = i == f.complete - 1 ? f.last_valid : c->block;
            publish(c, reserved.p[i], valid);
            if (w.prefetch) count(c->counts.prefetched_bytes, (uint64_t)valid);
        }
        give_up_all(c, reserved.p, f.complete, n);
        pthread_cond_broadcast(&c->done);
        if (f.timed_out) return Ensured::kTimedOut;
        if (f.complete == 0) break;  // no progress: the answer is the inner transport's to give
    }
    return Ensured::kUncached;
}

}  // namespace vcache
