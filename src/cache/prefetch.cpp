/* vorn_cache_prefetch: ranges turned into spans of blocks (merged within
 * the gap, split at the largest fetch), all in flight at once: a thread per
 * span, up to `parallel`, each opening its span's request and reading the
 * answer into the slots as it arrives, through the same single-flight path
 * as the handles' requests, so nothing already cached or being fetched is
 * asked again. The inner transport decides how the requests share the
 * wire (libvorn_curl: streams of one HTTP/2 connection, or its pool of
 * HTTP/1.1 connections with the rest queued). The threads share one read
 * buffer allowance, budget / 64, so a wide prefetch reads straight into
 * the slots instead of taking a buffer each. */
#include "cache_internal.h"

#include <stdlib.h>

namespace vcache {

namespace {

struct Batch {
    Cache *c;
    uint64_t key[2];
    const char *url;
    const char *const *headers;
    int32_t nheaders;
    const Span *jobs;
    size_t njobs;
    int64_t read_buffer;  // each fetch's share of the read buffer allowance
    std::atomic<size_t> next{0};
    std::atomic<int> failure{0};
};

int fetch_span(Batch &b, const Span &s) {
    Cache *c = b.c;
    Want w{b.url,
           b.headers,
           b.nheaders,
           block_first_byte(s.first, c->shift),
           block_last_byte(s.last, c->shift),
           0,
           true,
           0};
    if (w.end > INT64_MAX - 1) w.end = INT64_MAX - 1;
    Fetch f{};
    f.read_buffer = b.read_buffer;
    bool fetched = false;
    Resource *r = nullptr;
    pthread_mutex_lock(&c->lock);
    Ensured e = ensure_blocks(c, b.key, w, f, &fetched, &r);
    pthread_mutex_unlock(&c->lock);
    switch (e) {
    case Ensured::kReady:
    case Ensured::kBeyond: return 0;
    case Ensured::kPass: {
        int code = pass_code(c, f);
        if (f.response) c->inner.close(f.response);
        return code == VORN_E_RANGE_NOT_SATISFIABLE ? 0 : code;  // wholly past the end
    }
    case Ensured::kChanged: return VORN_E_TRANSPORT;
    case Ensured::kTimedOut: return VORN_E_TIMEOUT;
    case Ensured::kUncached: break;
    }
    return VORN_E_NO_RANGES;
}

void *work(void *arg) {
    Batch &b = *static_cast<Batch *>(arg);
    for (;;) {
        size_t i = b.next.fetch_add(1);
        if (i >= b.njobs) return nullptr;
        int rc = fetch_span(b, b.jobs[i]);
        int none = 0;
        if (rc != 0) b.failure.compare_exchange_strong(none, rc);
    }
}

}  // namespace

}  // namespace vcache

using namespace vcache;

extern "C" VORN_CACHE_API int vorn_cache_prefetch(const vorn_backend *b, const char *url,
                                                  const char *const *headers, int nheaders,
                                                  const vorn_cache_range *ranges, size_t n) {
    if (!b || !b->ctx || !url || (n > 0 && !ranges)) return VORN_E_INVALID_ARG;
    for (size_t i = 0; i < n; i++)
        if (ranges[i].offset < 0 || ranges[i].length < 0) return VORN_E_INVALID_ARG;
    if (n == 0) return 0;
    Cache *c = static_cast<Cache *>(b->ctx);

    Span *spans = static_cast<Span *>(malloc(n * sizeof(Span)));
    if (!spans) return VORN_E_OOM;
    size_t k = coalesce(ranges, n, c->gap < 0 ? 0 : c->gap, c->shift, spans);
    // Every span in at most max_blocks blocks per fetch; all of them must fit
    // in the budget at once, or the first would be evicted by the last.
    size_t njobs = 0;
    __int128 blocks = 0;
    for (size_t i = 0; i < k; i++) {
        __int128 len = (__int128)spans[i].last - spans[i].first + 1;
        blocks += len;
        njobs += (size_t)((len + c->max_blocks - 1) / c->max_blocks);
    }
    if (blocks > c->nslots) {
        free(spans);
        return VORN_E_OOM;
    }
    Span *jobs = static_cast<Span *>(malloc((njobs ? njobs : 1) * sizeof(Span)));
    if (!jobs) {
        free(spans);
        return VORN_E_OOM;
    }
    size_t j = 0;
    for (size_t i = 0; i < k; i++)
        for (int64_t f = spans[i].first; f <= spans[i].last; f += c->max_blocks) {
            int64_t last =
                spans[i].last - f < c->max_blocks ? spans[i].last : f + c->max_blocks - 1;
            jobs[j++] = Span{f, last};
        }
    free(spans);

    Batch batch;
    batch.c = c;
    resource_key(url, headers, nheaders, batch.key);
    batch.url = url;
    batch.headers = headers;
    batch.nheaders = nheaders;
    batch.jobs = jobs;
    batch.njobs = njobs;

    // The calling thread works too; a thread that cannot be made leaves its
    // share to the others.
    pthread_t threads[kMaxParallel];
    size_t want = njobs < (size_t)c->parallel ? njobs : (size_t)c->parallel;
    batch.read_buffer = c->budget / 64 / (int64_t)(want ? want : 1);
    if (batch.read_buffer < 1) batch.read_buffer = 1;
    size_t started = 0;
    for (size_t i = 1; i < want; i++)
        if (pthread_create(&threads[started], nullptr, work, &batch) == 0) started++;
    work(&batch);
    for (size_t i = 0; i < started; i++) pthread_join(threads[i], nullptr);
    free(jobs);
    return batch.failure.load();
}
