// The VFS's transport over the record the test names (layer_transport.h):
// the handle takes the strategy and refill size of the file's settings, as
// the stack would give them, and prefetches go to the same layer.
#include "layer_transport.h"

#include "sqlite_internal.h"
#include "vorn_cache.h"

#include <stdio.h>

namespace {
const vorn_backend *g_layer = nullptr;
}

namespace vs {
void use_layer(const vorn_backend *layer) { g_layer = layer; }
}  // namespace vs

namespace vsql {

bool layered(const char *, const Settings &s) { return s.cache_layer; }

int open_transport(const char *name, const Settings &s, Transport *out, vorn_handle **h, char *err,
                   size_t errlen) {
    *out = Transport{};
    *h =
        g_layer != nullptr ? vorn_open_with_headers(g_layer, name, s.headers, s.nheaders) : nullptr;
    if (*h == nullptr || vorn_set_strategy(*h, s.strategy) != VORN_OK ||
        vorn_set_cache_size(*h, size_t(s.cache_size)) != VORN_OK) {
        vorn_close(*h);
        *h = nullptr;
        snprintf(err, errlen, "no layer to open on");
        return SQLITE_CANTOPEN;
    }
    return SQLITE_OK;
}

void free_transport(Transport *t) { *t = Transport{}; }

int prefetch_ranges(Transport *, const char *name, const char *const *headers, int nheaders,
                    const vorn_cache_range *r, size_t n) {
    return vorn_cache_prefetch(g_layer, name, headers, nheaders, r, n);
}

}  // namespace vsql
