/* Making and freeing the layer: options checked and turned into its
 * sizes, the lock, the block store. */
#include "cache_internal.h"

#include <new>
#include <stdlib.h>
#include <string.h>

namespace vcache {

namespace {

// Clearing the lowest set bit leaves zero only when a single bit was set; the v > 0 test keeps out
// zero, which would pass otherwise.
bool power_of_two(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Rounds up for other values, but configure passes only powers of two, so the shift is exact: 4096
// gives 12.
int log2_of(int64_t v) {
    int s = 0;
    while ((int64_t(1) << s) < v) s++;
    return s;
}

// Fills the sizes of c from opts; false for an option out of range.
bool configure(Cache *c, const vorn_cache_options &o) {
    if (o.budget < 0 || o.block_size < 0 || o.parallel < 0 || o.parallel > kMaxParallel)
        return false;
    int64_t block = o.block_size ? o.block_size : kDefaultBlock;
    if (!power_of_two(block) || block < kMinBlock || block > kMaxBlock) return false;
    int64_t budget = o.budget ? o.budget : kDefaultBudget;
    // Rounds down, so a budget smaller than one block gives 0 slots and is refused below.
    int64_t nslots = budget / block;
    // The upper bound also keeps the later cast of nslots to int32_t lossless.
    if (nslots < 1 || nslots > (1 << 28)) return false;
    c->block = (int32_t)block;
    c->shift = log2_of(block);
    c->budget = budget;
    c->nslots = (int32_t)nslots;
    // A quarter of the slots, but at least one: 10 slots give 2, 3 slots give 1.
    c->max_blocks = c->nslots / 4 > 0 ? c->nslots / 4 : 1;
    int64_t ahead = o.max_readahead ? o.max_readahead : kDefaultReadahead;
    if (ahead > (int64_t)c->max_blocks * block) ahead = (int64_t)c->max_blocks * block;
    if (ahead < block) ahead = block;
    // A negative option turns readahead off. It has to be tested on the option itself, since the
    // clamp above has already raised ahead to one block.
    c->readahead = o.max_readahead < 0 ? 0 : ahead;
    c->parallel = o.parallel ? o.parallel : kDefaultParallel;
    c->gap = o.prefetch_gap ? o.prefetch_gap : kDefaultGap;
    c->call_timeout_ms = o.call_timeout_ms > 0 ? o.call_timeout_ms : 0;
    c->validator = o.validator;
    c->open_ranges = o.open_ranges;
    return true;
}

bool usable(const vorn_backend *in) {
    return in && in->open && in->read && in->close && in->http_status && in->content_length &&
           in->entity_length && in->accept_ranges && in->range_start && in->range_end;
}

}  // namespace

}  // namespace vcache

using namespace vcache;

extern "C" VORN_CACHE_API vorn_backend vorn_backend_cache(const vorn_backend *inner,
                                                          const vorn_cache_options *opts) {
    // The all-zero record is what every failure path returns, so callers can detect failure by its
    // null function pointers.
    vorn_backend none;
    memset(&none, 0, sizeof none);
    if (!usable(inner)) return none;
    vorn_cache_options o;
    memset(&o, 0, sizeof o);
    if (opts) o = *opts;

    Cache *c = static_cast<Cache *>(calloc(1, sizeof(Cache)));
    if (!c) return none;
    new (&c->counts) Counts();  // std::atomic members, no allocation
    c->inner = *inner;
    // store_free also runs when configure fails before store_init was called, so it must accept a
    // Cache whose store fields are still zero from calloc.
    if (!configure(c, o) || !store_init(c)) {
        store_free(c);
        free(c);
        return none;
    }
    if (pthread_mutex_init(&c->lock, nullptr) != 0) {
        store_free(c);
        free(c);
        return none;
    }
    if (pthread_cond_init(&c->done, nullptr) != 0) {
        pthread_mutex_destroy(&c->lock);
        store_free(c);
        free(c);
        return none;
    }
    return make_record(c);
}

extern "C" VORN_CACHE_API void vorn_backend_cache_free(vorn_backend *b) {
    if (!b || !b->ctx) return;
    Cache *c = static_cast<Cache *>(b->ctx);
    // Both reaps must come before the lock, the condition and the store are torn down.
    reap_streams(c, true);  // streams closed mid-window may still be finishing it
    reap_guessers(c, true);
    pthread_cond_destroy(&c->done);
    pthread_mutex_destroy(&c->lock);
    store_free(c);
    free(c);
    // Makes a second call on this record a no-op; copies of the record keep the old pointer and
    // must not be used again.
    b->ctx = nullptr;
}
