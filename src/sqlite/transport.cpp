// The transport stack of a database file, built from its settings.
#include "sqlite_internal.h"

#include <stdio.h>
#include <string.h>

namespace vsql {

// Translates a file's Settings into stack options, builds a stack for that file alone and opens
// its handle there. open_transport creates the stack first and the handle second, and frees the
// stack again if the handle fails. layered has to agree with the stack's own choice: under
// VORN_STACK_LAYER_AUTO, network names get a cache layer and mem: names do not.
bool layered(const char *name, const Settings &s) {
    return s.cache_layer && strncmp(name, "mem:", 4) != 0;
}

int open_transport(const char *name, const Settings &s, Transport *out, vorn_handle **h, char *err,
                   size_t errlen) {
    *out = Transport{};
    *h = nullptr;
    vorn_stack_options o{};
    o.network = s.network;
    // Scans become few large requests through the layer's read-ahead, and
    // pages read again come from its blocks.
    o.layer = s.cache_layer ? VORN_STACK_LAYER_AUTO : VORN_STACK_LAYER_OFF;
    o.cache.budget = s.cache_budget;
    o.strategy =
        s.strategy == VORN_STRATEGY_BLOCK ? VORN_STACK_STRATEGY_BLOCK : VORN_STACK_STRATEGY_STREAM;
    o.block_cache_size = s.cache_size;
    o.fake_file = s.fake_file;
    o.fake_size = s.fake_size;
    o.fake_flags = s.fake_flags;
    o.s3.access_key_id = s.s3_key_id;
    o.s3.secret_key = s.s3_secret;
    o.s3.session_token = s.s3_token;
    o.s3.region = s.s3_region;
    o.s3.endpoint = s.s3_endpoint;
    o.s3.path_style = s.s3_path_style ? 1 : 0;
    o.s3_from_environment = s.s3_env ? 1 : 0;
    out->stack = vorn_stack_new(&o, err, errlen);
    // A stack that cannot be made is reported as SQLITE_CANTOPEN whatever the reason; only the
    // open below can yield SQLITE_IOERR_NOMEM.
    if (out->stack == nullptr) return SQLITE_CANTOPEN;
    int rc = vorn_stack_open(out->stack, name, s.headers, s.nheaders, h, err, errlen);
    if (rc == VORN_OK) return SQLITE_OK;
    // err already holds the reason, and out->stack becomes null, so no freed stack stays behind.
    free_transport(out);
    return rc == VORN_E_OOM ? SQLITE_IOERR_NOMEM : SQLITE_CANTOPEN;
}

int prefetch_ranges(Transport *t, const char *name, const char *const *headers, int nheaders,
                    const vorn_cache_range *r, size_t n) {
    return vorn_stack_prefetch(t->stack, name, headers, nheaders, r, n);
}

void free_transport(Transport *t) {
    vorn_stack_free(t->stack);
    t->stack = nullptr;
}

}  // namespace vsql
