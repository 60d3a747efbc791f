/* Reads predicted from a steady spacing. A reader that takes a little every
 * so many bytes, forward (a zip listing checking each member's header, an
 * index scan over pages spread through a file), pays a round trip per read
 * however the reads are grouped, unless the next ones are asked before it
 * gets there. Once kStrideReads reads in a row kept one spacing (within
 * kStrideJitter), the bytes of the next predicted reads (partial blocks at
 * their ends) are claimed at once (so the reader, arriving, waits for them
 * instead of asking again) and fetched in one multi-range request per
 * kMaxRanges ranges, on threads of their own: the read that saw the
 * spacing waits only for its own bytes.
 *
 *    reads      r1 .... r2 .... r3 .... r4 .... r5 .... r35 .... r36
 *    requests   own     own     own   [ r4 .. r35, one request ]
 *                                     when r20 comes: [ r36 .. r2083, eight ]
 *
 * Each prediction covers kGuessGrowth times as many reads as the last
 * (kFirstGuess first, up to kMaxGuess and a quarter of the budget), and is
 * made when the reader is half way through the one before. A read off the
 * spacing ends the run: nothing more is predicted until a new spacing is
 * seen. Nothing is predicted over a link where a request costs less than
 * the bytes it brings, nor from an origin that does not serve several
 * ranges. */
#include "cache_internal.h"

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace vcache {

struct Guesser {
    Cache *c;
    pthread_t thread;
    std::atomic<bool> ended{false};
    double deadline;
    Claim cl;
    char *url;
    char **headers;  // url and headers copied in one allocation with them
    int32_t nheaders;
};

namespace {

void *guess_main(void *arg) {
    Guesser *g = static_cast<Guesser *>(arg);
    fill_claim(g->c, g->url, g->headers, g->nheaders, g->cl, false, g->deadline);
    g->ended.store(true, std::memory_order_release);
    return nullptr;
}

// A guesser holding a copy of the request's URL and header lines.
Guesser *new_guesser(Cache *c, const vorn_request *req) {
    size_t size = sizeof(char *) * (size_t)(req->nheaders > 0 ? req->nheaders : 0);
    size_t text = strlen(req->url) + 1;
    for (int i = 0; i < req->nheaders; i++) text += strlen(req->headers[i]) + 1;
    void *mem = malloc(size + text);
    Guesser *g = static_cast<Guesser *>(malloc(sizeof(Guesser)));
    if (!mem || !g) {
        free(mem);
        free(g);
        return nullptr;
    }
    new (g) Guesser();
    g->c = c;
    g->headers = static_cast<char **>(mem);
    char *p = static_cast<char *>(mem) + size;
    for (int i = 0; i < req->nheaders; i++) {
        size_t n = strlen(req->headers[i]) + 1;
        memcpy(p, req->headers[i], n);
        g->headers[i] = p;
        p += n;
    }
    g->url = p;
    memcpy(p, req->url, strlen(req->url) + 1);
    g->nheaders = req->nheaders > 0 ? req->nheaders : 0;
    return g;
}

// The whole square root of v >= 0 (small: the reads of one prediction).
int64_t root(int64_t v) {
    int64_t r = 0;
    while ((r + 1) * (r + 1) <= v) r++;
    return r;
}

void free_guesser(Guesser *g) {
    free(g->headers);
    g->~Guesser();
    free(g);
}

}  // namespace

void reap_guessers(Cache *c, bool all) {
    for (Guesser *&g : c->guessers) {
        if (!g || (!all && !g->ended.load(std::memory_order_acquire))) continue;
        pthread_join(g->thread, nullptr);
        free_guesser(g);
        g = nullptr;
    }
}

void guess_reads(Cache *c, Resource *r, const vorn_request *req, int64_t *ahead) {
    if (!c->open_ranges || r->length <= 0 || r->uncacheable || req->end >= INT64_MAX) return;
    Stride &s = r->stride;
    if (s.gen != r->gen) s = Stride{0, 0, 0, 0, 0, 0, 0, 0, r->gen};
    if (!note_stride(s, req->start, req->end - req->start + 1, c->block) || s.reads < kStrideReads)
        return;
    // The streak's mean spacing: the positions of many reads ahead are
    // off by the jitter, not by the jitter times their count.
    const double mean = (double)(s.last - s.from) / (s.reads - 1);
    const int64_t spacing = (int64_t)mean;
    const uint64_t origin = origin_key(req->url);
    const int64_t bdp = link_bdp(c, origin);
    if (!serves_ranges(c, origin) || (bdp > 0 && bdp < s.len)) return;
    // The predicted reads bring their blocks, the read-ahead would bring
    // the gaps too.
    *ahead = 0;
    if (s.until > req->start && (s.until - req->start) / spacing > s.k / 2) return;
    reap_guessers(c, false);

    // Predicted reads from the first not asked yet, each widened by the
    // drift the jitter seen allows since this read: what the mean may be
    // off by, from the reads it is taken over, times their distance in
    // reads, and the jitter times the square root of that distance (a walk
    // of small errors around the mean) and a few times it near. A first prediction
    // begins with this read's own blocks: it then waits for the first
    // part of that request, as long as for one of its own, and the
    // connection it would have taken carries the prediction instead.
    int64_t i0 = s.until > req->start ? (s.until - req->start + spacing / 2) / spacing : 0;
    if (i0 < 0) i0 = 0;
    const int32_t k = next_guess(s.k);
    vorn_range *reads = static_cast<vorn_range *>(malloc(sizeof(vorn_range) * (size_t)k));
    if (!reads) return;
    size_t n = 0;
    int64_t blocks = 0;
    for (int64_t i = i0; i < i0 + k; i++) {
        if (i > (r->length - req->start) / spacing) break;
        const int64_t at = req->start + (int64_t)(mean * (double)i + 0.5);
        // A spacing seen exact over a few reads may still vary by a byte or
        // two (names one character longer from the tenth member on).
        const int64_t jitter = s.hi - s.lo + 2;
        int64_t drift = jitter * i / (s.reads - 1) + jitter * (2 + root(i));
        if (drift > spacing / 4) drift = spacing / 4;
        if (at - drift >= r->length) break;
        const int64_t from = at > drift ? at - drift : 0;
        const int64_t to = i == 0 ? req->end : at + s.len - 1 + drift;
        reads[n] = vorn_range{from, to - from + 1};
        blocks += block_index(to, c->shift) - block_index(from, c->shift) + 1;
        if (blocks > c->max_blocks) break;
        n++;
    }
    size_t at = 0;
    int64_t from = 0;
    for (Guesser *&g : c->guessers) {
        if (g) continue;
        Claim cl;
        if (at >= n || !claim_ranges(c, r->key, reads, n, &at, &from, cl)) break;
        Guesser *ng = new_guesser(c, req);
        if (ng) {
            ng->cl = cl;
            ng->deadline = c->call_timeout_ms > 0 ? now_seconds() + c->call_timeout_ms / 1000.0 : 0;
        }
        if (!ng || pthread_create(&ng->thread, nullptr, guess_main, ng) != 0) {
            for (int32_t i = 0; i < cl.nslots; i++) give_up(c, cl.slot[i]);
            free_claim(cl);
            if (ng) free_guesser(ng);
            pthread_cond_broadcast(&c->done);
            break;
        }
        g = ng;
    }
    free(reads);
    s.k = k;
    s.until = req->start + (i0 + (int64_t)at) * spacing;
}

}  // namespace vcache
