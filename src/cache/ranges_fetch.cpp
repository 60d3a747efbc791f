/* Many spans of one resource's blocks in one inner request, through the
 * inner transport's open for several ranges. The missing blocks are first
 * claimed (entered as pending, so that nobody asks for them again and
 * readers wait for them), then asked as ranges, one per run of missing
 * blocks, and the answer's body, the ranges' bytes one after the other,
 * read straight into their slots:
 *
 *    blocks   [ready][miss][miss][pend] ..... [miss] ..... [miss][miss]
 *    ranges          [ range 1  ]             [ r2 ]       [ range 3  ]
 *    body            |  range 1 bytes | r2 bytes | range 3 bytes |
 *
 * The answer is taken only when it says it brings exactly that (a 206 of
 * their total length from the first byte asked to the last) and comes
 * from the version of the blocks; anything else is closed unread, and the
 * origin is remembered as one that does not serve several ranges, as is
 * one whose body breaks off. Blocks received whole are kept either way. */
#include "cache_internal.h"

#include <stdlib.h>

namespace vcache {

void free_claim(Claim &cl) {
    free(cl.ranges);
    free(cl.slot);
    free(cl.lo);
    cl.ranges = nullptr;
    cl.slot = nullptr;
    cl.lo = nullptr;
    cl.n = cl.nslots = 0;
}

bool claim_ranges(Cache *c, const uint64_t key[2], const vorn_range *want, size_t n, size_t *at,
                  int64_t *from, Claim &out) {
    out = Claim{};
    Resource *r = find_resource(c, key);
    if (r->length <= 0 || r->uncacheable) return false;
    out.key[0] = key[0];
    out.key[1] = key[1];
    out.gen = r->gen;
    out.tag = r->tag;
    out.length = r->length;
    const int64_t end = r->length - 1;  // the resource's last byte
    // The bytes of want[i] from *from on that lie in the resource.
    auto first_of = [&](size_t i) { return want[i].offset > *from ? want[i].offset : *from; };
    auto last_of = [&](size_t i) {
        const int64_t l = want[i].offset + want[i].length - 1;
        return l < end ? l : end;
    };
    int64_t room = 0;  // slots the rest may need, at most max_blocks
    for (size_t i = *at; i < n && room < c->max_blocks; i++)
        if (last_of(i) >= first_of(i))
            room += block_index(last_of(i), c->shift) - block_index(first_of(i), c->shift) + 1;
    if (room > c->max_blocks) room = c->max_blocks;
    const size_t slots = (size_t)(room > 0 ? room : 1);
    out.ranges = static_cast<vorn_range *>(malloc(sizeof(vorn_range) * kMaxRanges));
    out.slot = static_cast<int32_t *>(malloc(sizeof(int32_t) * slots));
    out.lo = static_cast<int32_t *>(malloc(sizeof(int32_t) * slots));
    if (!out.ranges || !out.slot || !out.lo) {
        free_claim(out);
        return false;
    }
    int64_t next = -1;  // one past the last range's last byte
    bool full = false;
    for (; *at < n; (*at)++) {
        const int64_t l = last_of(*at);
        while (first_of(*at) <= l) {
            const int64_t x0 = first_of(*at), b = block_index(x0, c->shift);
            const int64_t bl = block_last_byte(b, c->shift), x1 = bl < l ? bl : l;
            if (find_block(c, r->gen, b) < 0 && find_held(c, r->gen, b, x0, x1) < 0) {
                if (out.nslots == room || (x0 != next && out.n == kMaxRanges)) {
                    full = true;
                    break;
                }
                int32_t slot = -1;
                if (reserve_slots(c, 1, &slot) != 1) {
                    full = true;
                    break;
                }
                add_pending(c, slot, r->gen, b);
                out.lo[out.nslots] = (int32_t)(x0 - block_first_byte(b, c->shift));
                out.slot[out.nslots++] = slot;
                if (x0 == next)
                    out.ranges[out.n - 1].length += x1 - x0 + 1;
                else
                    out.ranges[out.n++] = vorn_range{x0, x1 - x0 + 1};
                next = x1 + 1;
            }
            *from = x1 + 1;
        }
        if (full) break;
    }
    if (out.nslots > 0) return true;
    free_claim(out);
    return false;
}

namespace {

// A claim being filled: where the bytes of each of its slots end once its
// part arrived (valid, 0 = not yet; NULL = none), and how many of them,
// from the first, are settled (published or given up).
struct Fill {
    Cache *c;
    Claim &cl;
    int32_t *valid;
    int32_t settled;
    uint64_t tag;  // the answers' validator, 0 = none
    bool prefetch;
    bool changed;  // an answer of another version: nothing more is kept
};

// Publishes the whole blocks among slots [settled, upto) and gives up the
// others, waking those waiting for them. Unlocked.
void settle(Fill &f, int32_t upto) {
    Cache *c = f.c;
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, f.cl.key);
    bool ours = r->gen == f.cl.gen;
    if (ours && !f.changed && !same_version(r, f.tag)) {
        drop_resource(c, r);  // no block of two versions
        f.changed = true;
    }
    for (; f.settled < upto; f.settled++) {
        const int32_t i = f.settled;
        if (ours && !f.changed && f.valid && f.valid[i] > 0) {
            const int32_t lo = f.cl.lo[i];
            const Slot &sl = c->slots[f.cl.slot[i]];
            const bool ends = block_first_byte(sl.index, c->shift) + f.valid[i] == f.cl.length;
            publish(c, f.cl.slot[i], f.valid[i], lo, ends);
            if (f.prefetch) count(c->counts.prefetched_bytes, (uint64_t)(f.valid[i] - lo));
        } else {
            give_up(c, f.cl.slot[i]);
        }
    }
    pthread_cond_broadcast(&c->done);
    pthread_mutex_unlock(&c->lock);
}

// Reads the body of an answer to ranges[0 .. n - 1] (their slots from k on,
// a slot for each block a range touches) into the slots, noting in valid
// where each block's bytes end once its part of the range is in, and
// publishing each range's blocks as soon as it is in, so a reader waiting
// for its blocks goes on while the rest arrives. false when it broke off or
// ran out of time (*late).
bool read_ranges(Fill &f, vorn_response *resp, const vorn_range *ranges, int32_t n, int32_t k,
                 double deadline, bool *late) {
    Cache *c = f.c;
    const vorn_backend &in = c->inner;
    const int32_t *slot = f.cl.slot;
    const int64_t mask = c->block - 1;
    for (int32_t i = 0; i < n; i++) {
        const int64_t first = ranges[i].offset, end = first + ranges[i].length;
        const int64_t b0 = first >> c->shift;
        const int32_t blocks = (int32_t)(((end - 1) >> c->shift) - b0 + 1);
        int64_t at = first;
        while (at < end) {
            if (past(deadline)) {
                *late = true;
                return false;
            }
            const int32_t j = (int32_t)((at >> c->shift) - b0);
            const int64_t off = at & mask;
            int64_t want = end - at;
            if (want > kInnerRead) want = kInnerRead;
            const int64_t room =
                ((int64_t)adjacent_slots(c, slot + k + j, blocks - j) << c->shift) - off;
            if (want > room) want = room;
            size_t got = 0;
            if (in.read(resp, c->slots[slot[k + j]].data + off, (size_t)want, &got) != 0 ||
                got == 0 || got > (size_t)want)
                return false;
            count(c->counts.inner_bytes, got);
            at += (int64_t)got;
            // Blocks whose part of the range is now in: every one before the
            // one at reached, and that one too when the range ends there.
            const int32_t whole = at == end ? blocks : (int32_t)((at >> c->shift) - b0);
            for (int32_t b = j; b < whole; b++)
                f.valid[k + b] = b == blocks - 1 ? (int32_t)(((end - 1) & mask) + 1) : c->block;
        }
        k += blocks;
        settle(f, k);
    }
    return true;
}

}  // namespace

Ranged fill_claim(Cache *c, const char *url, const char *const *headers, int32_t nheaders,
                  Claim &cl, bool prefetch, double deadline) {
    const vorn_backend &in = c->inner;
    const uint64_t origin = origin_key(url);
    int32_t *valid =
        static_cast<int32_t *>(calloc((size_t)(cl.nslots > 0 ? cl.nslots : 1), sizeof(int32_t)));
    Fill f{c, cl, valid, 0, 0, prefetch, false};
    Ranged result = valid ? Ranged::kDone : Ranged::kFailed;
    int32_t done = 0, k = 0;  // ranges read, and the slot of the next one's first block
    int32_t per = cl.n;       // ranges per request; halved while the transport will not send them
    while (valid && done < cl.n) {
        if (past(deadline)) {
            result = Ranged::kFailed;
            break;
        }
        const int32_t m = cl.n - done < per ? cl.n - done : per;
        const vorn_range *rg = cl.ranges + done;
        const int64_t first = rg[0].offset, last = rg[m - 1].offset + rg[m - 1].length - 1;
        int64_t total = 0;
        for (int32_t i = 0; i < m; i++) total += rg[i].length;
        vorn_request req{url, 0, first, last, headers, nheaders};
        vorn_response *resp = nullptr;
        const double t0 = now_seconds();
        int rc = c->open_ranges(in.ctx, &req, rg, m, &resp);
        if (rc == VORN_E_INVALID_ARG && !resp && m > 1) {  // too many for one request
            per = m / 2;
            continue;
        }
        count(c->counts.inner_requests, 1);
        if (rc != 0 || !resp) {
            if (resp) in.close(resp);
            result = Ranged::kFailed;
            break;
        }
        const double t1 = now_seconds();
        const int64_t el = in.entity_length(resp);
        const uint64_t t = answer_tag(c, resp);
        if (!keeps_ranges(in.http_status(resp), el, in.content_length(resp), in.range_start(resp),
                          in.range_end(resp), first, last, total)) {
            in.close(resp);
            result = Ranged::kRefused;
            break;
        }
        if (other_version(el, t, cl.length, f.tag ? f.tag : cl.tag)) {
            in.close(resp);
            result = Ranged::kChanged;
            break;
        }
        if (t) f.tag = t;
        note_link(c, origin, t1 - t0, 0, 0);
        bool late = false;
        const bool whole = read_ranges(f, resp, rg, m, k, deadline, &late);
        if (whole) drain(c, resp, deadline);
        in.close(resp);
        note_link(c, origin, 0, total, now_seconds() - t1);
        if (!whole) {
            result = late ? Ranged::kFailed : Ranged::kRefused;
            break;
        }
        for (int32_t i = 0; i < m; i++)
            k += (int32_t)(((rg[i].offset + rg[i].length - 1) >> c->shift) -
                           (rg[i].offset >> c->shift) + 1);
        done += m;
    }

    if (result == Ranged::kChanged) {
        pthread_mutex_lock(&c->lock);
        Resource *r = find_resource(c, cl.key);
        if (r->gen == cl.gen) drop_resource(c, r);
        pthread_mutex_unlock(&c->lock);
        f.changed = true;
    }
    // The origin is known to refuse before the waiters for these blocks are
    // woken: what they do next (asking alone, predicting) must see it.
    if (result == Ranged::kRefused && !f.changed) {
        pthread_mutex_lock(&c->lock);
        refuse_ranges(c, origin);
        pthread_mutex_unlock(&c->lock);
    }
    settle(f, cl.nslots);
    if (f.changed) result = Ranged::kChanged;
    free(valid);
    free_claim(cl);
    return result;
}

}  // namespace vcache
