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
    cl.ranges = nullptr;
    cl.slot = nullptr;
    cl.n = cl.nslots = 0;
}

bool claim_spans(Cache *c, const uint64_t key[2], const Span *spans, size_t n, size_t *at,
                 int64_t *from, Claim &out) {
    out = Claim{};
    Resource *r = find_resource(c, key);
    if (r->length <= 0 || r->uncacheable) return false;
    out.key[0] = key[0];
    out.key[1] = key[1];
    out.gen = r->gen;
    out.tag = r->tag;
    out.length = r->length;
    const int64_t last_block = block_index(r->length - 1, c->shift);
    out.ranges = static_cast<vorn_range *>(malloc(sizeof(vorn_range) * kMaxRanges));
    int64_t room = 0;  // slots the rest of the spans may need, at most max_blocks
    for (size_t i = *at; i < n && room < c->max_blocks; i++) {
        const int64_t f = spans[i].first > *from ? spans[i].first : *from;
        const int64_t l = spans[i].last < last_block ? spans[i].last : last_block;
        if (l >= f) room += l - f + 1;
    }
    if (room > c->max_blocks) room = c->max_blocks;
    out.slot = static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t)(room > 0 ? room : 1)));
    if (!out.ranges || !out.slot) {
        free_claim(out);
        return false;
    }
    int64_t end_block = -2;  // the last block of the last range
    bool full = false;
    for (; *at < n && !full; (*at)++) {
        const Span &s = spans[*at];
        if (*from < s.first) *from = s.first;
        const int64_t l = s.last < last_block ? s.last : last_block;
        for (; *from <= l; (*from)++) {
            const int64_t b = *from;
            if (find_block(c, r->gen, b) >= 0) continue;
            if (out.nslots == room || (b != end_block + 1 && out.n == kMaxRanges)) {
                full = true;
                break;
            }
            int32_t slot = -1;
            if (reserve_slots(c, 1, &slot) != 1) {
                full = true;
                break;
            }
            add_pending(c, slot, r->gen, b);
            out.slot[out.nslots++] = slot;
            if (b != end_block + 1)
                out.ranges[out.n++] = vorn_range{block_first_byte(b, c->shift), 0};
            end_block = b;
            const int64_t last_byte = block_last_byte(b, c->shift);
            vorn_range &g = out.ranges[out.n - 1];
            g.length = (last_byte < r->length - 1 ? last_byte : r->length - 1) - g.offset + 1;
        }
        if (full) break;
    }
    if (out.nslots > 0) return true;
    free_claim(out);
    return false;
}

namespace {

// A claim being filled: which of its slots hold a whole block (valid, their
// bytes; NULL = none) and how many of them, from the first, are settled (published or
// given up).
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
            publish(c, f.cl.slot[i], f.valid[i]);
            if (f.prefetch) count(c->counts.prefetched_bytes, (uint64_t)f.valid[i]);
        } else {
            give_up(c, f.cl.slot[i]);
        }
    }
    pthread_cond_broadcast(&c->done);
    pthread_mutex_unlock(&c->lock);
}

// Reads the body of an answer to ranges[0 .. n - 1] (their slots from k on)
// into the slots, publishing each range's blocks as soon as it is in, so a
// reader waiting for its blocks goes on while the rest arrives. false when
// it broke off or ran out of time (*late).
bool read_ranges(Fill &f, vorn_response *resp, const vorn_range *ranges, int32_t n, int32_t k,
                 double deadline, bool *late) {
    Cache *c = f.c;
    const vorn_backend &in = c->inner;
    const int32_t *slot = f.cl.slot;
    for (int32_t i = 0; i < n; i++) {
        const int32_t blocks = (int32_t)((ranges[i].length + c->block - 1) >> c->shift);
        int64_t got = 0;
        while (got < ranges[i].length) {
            if (past(deadline)) {
                *late = true;
                return false;
            }
            const int32_t j = (int32_t)(got >> c->shift);
            const int64_t off = got & (c->block - 1);
            int64_t want = ranges[i].length - got;
            if (want > kInnerRead) want = kInnerRead;
            const int64_t room =
                ((int64_t)adjacent_slots(c, slot + k + j, blocks - j) << c->shift) - off;
            if (want > room) want = room;
            size_t got_n = 0;
            if (in.read(resp, c->slots[slot[k + j]].data + off, (size_t)want, &got_n) != 0 ||
                got_n == 0 || got_n > (size_t)want)
                return false;
            count(c->counts.inner_bytes, got_n);
            got += (int64_t)got_n;
            // Blocks now whole: every one before the one got reached, and
            // that one too when the range ends there.
            const int32_t whole = got == ranges[i].length ? blocks : (int32_t)(got >> c->shift);
            for (int32_t b = j; b < whole; b++)
                f.valid[k + b] = b == blocks - 1
                                     ? (int32_t)(ranges[i].length - ((int64_t)b << c->shift))
                                     : c->block;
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
        for (int32_t i = 0; i < m; i++) k += (int32_t)((rg[i].length + c->block - 1) >> c->shift);
        done += m;
    }

    if (result == Ranged::kChanged) {
        pthread_mutex_lock(&c->lock);
        Resource *r = find_resource(c, cl.key);
        if (r->gen == cl.gen) drop_resource(c, r);
        pthread_mutex_unlock(&c->lock);
        f.changed = true;
    }
    settle(f, cl.nslots);
    if (f.changed) result = Ranged::kChanged;
    if (result == Ranged::kRefused) {
        pthread_mutex_lock(&c->lock);
        refuse_ranges(c, origin);
        pthread_mutex_unlock(&c->lock);
    }
    free(valid);
    free_claim(cl);
    return result;
}

}  // namespace vcache
