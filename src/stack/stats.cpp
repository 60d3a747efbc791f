// What a stack's transports did, and bringing ranges into its layer.
#include "stack_internal.h"

#include <string.h>

namespace {

// Adds counts of one transport to those of another: records made of
// uint64_t counts only.
template <typename Counts>
void add_counts(Counts *sum, const Counts *more) {
    static_assert(sizeof(Counts) % sizeof(uint64_t) == 0, "counts are uint64_t fields");
    uint64_t a[sizeof(Counts) / sizeof(uint64_t)], b[sizeof a / sizeof a[0]];
    memcpy(a, sum, sizeof a);
    memcpy(b, more, sizeof b);
    for (size_t i = 0; i < sizeof a / sizeof a[0]; ++i) a[i] += b[i];
    memcpy(sum, a, sizeof a);
}

}  // namespace

VORN_STACK_API int vorn_stack_prefetch(vorn_stack *s, const char *url, const char *const *headers,
                                       int nheaders, const vorn_cache_range *ranges, size_t n) {
    int code;
    vstack::Transport *t = vstack::transport_for(s, url, &code, nullptr, 0);
    if (t == nullptr) return code;
    if (!t->has_layer) return VORN_OK;
    return vorn_cache_prefetch(&t->layer, url, headers, nheaders, ranges, n);
}

VORN_STACK_API int vorn_stack_stats(vorn_stack *s, vorn_stack_counts *out) {
    if (s == nullptr || out == nullptr) return VORN_E_INVALID_ARG;
    memset(out, 0, sizeof *out);
    // The records do not move once built, and are read only after the
    // lock shows them built.
    const vstack::Transport *const network[] = {&s->http, &s->s3};
    for (const vstack::Transport *t : network) {
        pthread_mutex_lock(&s->lock);
        const bool built = t->built;
        const bool layer = built && t->has_layer;
        pthread_mutex_unlock(&s->lock);
#if defined(VORN_STACK_HAVE_CURL)
        vorn_curl_counts wire;
        if (built && vorn_backend_curl_stats(&t->base, &wire) == 0) {
            add_counts(&out->wire, &wire);
            out->has_wire = 1;
        }
#endif
        vorn_cache_counts cached;
        if (layer && vorn_cache_stats(&t->layer, &cached) == 0) {
            add_counts(&out->layer, &cached);
            out->has_layer = 1;
        }
    }
    return VORN_OK;
}
