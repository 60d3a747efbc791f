/* The layer's counts, copied out on request. They are counted where they
 * happen (hits and misses in open, evictions in the store, bytes in the
 * fetches and reads) as relaxed atomics, so reading them takes no lock. */
#include "cache_internal.h"

using namespace vcache;

extern "C" VORN_CACHE_API int vorn_cache_stats(const vorn_backend *b, vorn_cache_counts *out) {
    if (!b || !b->ctx || !out) return VORN_E_INVALID_ARG;
    const Counts &n = static_cast<const Cache *>(b->ctx)->counts;
    auto get = [](const std::atomic<uint64_t> &v) { return v.load(std::memory_order_relaxed); };
    vorn_cache_counts r;
    r.hits = get(n.hits);
    r.misses = get(n.misses);
    r.inner_requests = get(n.inner_requests);
    r.inner_bytes = get(n.inner_bytes);
    r.bytes_served = get(n.bytes_served);
    r.evictions = get(n.evictions);
    r.prefetched_bytes = get(n.prefetched_bytes);
    r.probe_hits = get(n.probe_hits);
    r.dropped = get(n.dropped);
    r.passed = get(n.passed);
    r.waits = get(n.waits);
    r.windows = get(n.windows);
    r.window_drops = get(n.window_drops);
    *out = r;
    return 0;
}
