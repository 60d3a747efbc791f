/* vorn_cache_prefetch: ranges turned into spans of blocks (merged within
 * the gap, split at the largest fetch), all in flight at once: a thread per
 * span, up to `parallel`, each opening its span's request and reading the
 * answer into the slots as it arrives, through the same single-flight path
 * as the handles' requests, so nothing already cached or being fetched is
 * asked again. The inner transport decides how the requests share the
 * wire (libvorn_curl: streams of one HTTP/2 connection, or its pool of
 * HTTP/1.1 connections with the rest queued). The threads share one read
 * buffer allowance, budget / 64, so a wide prefetch reads straight into
 * the slots instead of taking a buffer each.
 *
 * Over a transport that asks for several ranges in one request, the spans
 * (merged only where they touch: the gaps are never read) go in groups
 * instead, each group one multi-range request for its missing blocks
 * (range_groups: at most kMaxRanges ranges each, and for a call of many
 * bytes enough groups to keep `parallel` requests busy), and then through
 * the single path, which finds them ready, waits for blocks others are
 * fetching, and fetches one by one what the group's request did not bring
 * (an origin that does not serve several ranges, a body broken off). */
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
    // Group g is jobs[group[g] .. group[g + 1]), asked in multi-range
    // requests; NULL: each job on its own.
    const size_t *group;
    size_t ngroups;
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

// The missing blocks of jobs[from, to) in multi-range requests while the
// origin serves them; then each job on its own for whatever they left.
int fetch_group(Batch &b, size_t from, size_t to) {
    Cache *c = b.c;
    const uint64_t origin = origin_key(b.url);
    vorn_range *want = static_cast<vorn_range *>(malloc(sizeof(vorn_range) * (to - from)));
    for (size_t i = from; want && i < to; i++) {
        const int64_t first = block_first_byte(b.jobs[i].first, c->shift);
        want[i - from] = vorn_range{first, block_last_byte(b.jobs[i].last, c->shift) - first + 1};
    }
    size_t at = 0;
    int64_t byte = 0;
    while (want) {
        Claim cl;
        pthread_mutex_lock(&c->lock);
        bool claimed =
            serves_ranges(c, origin) && claim_ranges(c, b.key, want, to - from, &at, &byte, cl);
        pthread_mutex_unlock(&c->lock);
        if (!claimed) break;
        Ranged r = fill_claim(c, b.url, b.headers, b.nheaders, cl, true, 0);
        if (r == Ranged::kChanged) {
            free(want);
            return VORN_E_TRANSPORT;
        }
        if (r != Ranged::kDone) break;
    }
    free(want);
    int failure = 0;
    for (size_t i = from; i < to; i++) {
        int rc = fetch_span(b, b.jobs[i]);
        if (rc != 0 && failure == 0) failure = rc;
    }
    return failure;
}

void *work(void *arg) {
    Batch &b = *static_cast<Batch *>(arg);
    const size_t n = b.group ? b.ngroups : b.njobs;
    for (;;) {
        size_t i = b.next.fetch_add(1);
        if (i >= n) return nullptr;
        int rc = b.group ? fetch_group(b, b.group[i], b.group[i + 1]) : fetch_span(b, b.jobs[i]);
        int none = 0;
        if (rc != 0) b.failure.compare_exchange_strong(none, rc);
    }
}

// Splits jobs (total blocks) into consecutive groups for multi-range
// requests, of about equal blocks, none over max_blocks; group gets the
// bounds of each, ngroups + 1 entries. Returns the number of groups.
size_t plan_groups(const Cache *c, const Span *jobs, size_t njobs, int64_t blocks, size_t *group) {
    group[0] = 0;
    size_t want = range_groups(njobs, blocks, c->block, c->parallel);
    if (want == 0) return 0;
    const int64_t target = (blocks + (int64_t)want - 1) / (int64_t)want;
    size_t g = 0;
    int64_t in = 0;
    for (size_t i = 0; i < njobs; i++) {
        const int64_t len = jobs[i].last - jobs[i].first + 1;
        const size_t count = i - group[g];
        if (count > 0 &&
            (in >= target || count == (size_t)kMaxRanges || in + len > c->max_blocks)) {
            group[++g] = i;
            in = 0;
        }
        in += len;
    }
    group[++g] = njobs;
    return g;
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
    pthread_mutex_lock(&c->lock);
    const bool multi = c->open_ranges && serves_ranges(c, origin_key(url));
    pthread_mutex_unlock(&c->lock);
    size_t k = coalesce(ranges, n, multi || c->gap < 0 ? 0 : c->gap, c->shift, spans);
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
    batch.group = nullptr;
    batch.ngroups = 0;
    size_t *group = nullptr;
    if (multi && njobs > 0) {
        // A multi-range request needs the resource's length: the first
        // span, fetched on its own, brings it when nothing did before.
        pthread_mutex_lock(&c->lock);
        bool known = find_resource(c, batch.key)->length > 0;
        pthread_mutex_unlock(&c->lock);
        batch.read_buffer = c->budget / 64;
        int rc = known ? 0 : fetch_span(batch, jobs[0]);
        if (rc != 0) batch.failure.store(rc);
        if (!known) blocks -= jobs[0].last - jobs[0].first + 1;
        batch.jobs = jobs + !known;
        batch.njobs = njobs - !known;
        group = static_cast<size_t *>(malloc(sizeof(size_t) * (batch.njobs + 1)));
        if (!group) {
            free(jobs);
            return VORN_E_OOM;
        }
        batch.ngroups = plan_groups(c, batch.jobs, batch.njobs, (int64_t)blocks, group);
        batch.group = group;
    }
    const size_t units = batch.group ? batch.ngroups : batch.njobs;

    // The calling thread works too; a thread that cannot be made leaves its
    // share to the others.
    pthread_t threads[kMaxParallel];
    size_t want = units < (size_t)c->parallel ? units : (size_t)c->parallel;
    batch.read_buffer = c->budget / 64 / (int64_t)(want ? want : 1);
    if (batch.read_buffer < 1) batch.read_buffer = 1;
    size_t started = 0;
    for (size_t i = 1; i < want; i++)
        if (pthread_create(&threads[started], nullptr, work, &batch) == 0) started++;
    work(&batch);
    for (size_t i = 0; i < started; i++) pthread_join(threads[i], nullptr);
    free(group);
    free(jobs);
    return batch.failure.load();
}
