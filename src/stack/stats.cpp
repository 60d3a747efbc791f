// What a stack's transports did, and bringing ranges into its layer.
#include "stack_internal.h"

#include <string.h>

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
    pthread_mutex_lock(&s->lock);
    const bool http = s->http.built;
    const bool http_layer = http && s->http.has_layer;
    pthread_mutex_unlock(&s->lock);
#if defined(VORN_STACK_HAVE_CURL)
    if (http && vorn_backend_curl_stats(&s->http.base, &out->wire) == 0) out->has_wire = 1;
#endif
    if (http_layer && vorn_cache_stats(&s->http.layer, &out->layer) == 0) out->has_layer = 1;
    return VORN_OK;
}
