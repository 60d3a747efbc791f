// Building each transport of a stack, once, and freeing them.
#include "stack_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vstack {
namespace {

// The payload when the options name neither a file nor bytes.
constexpr size_t kDefaultFakeSize = size_t(1) << 20;

// OFF wins over everything, ON layers mem: as well, and any other setting layers network
// transports only.
bool wants_layer(const vorn_stack_options &o, bool network) {
    if (o.layer == VORN_STACK_LAYER_OFF) return false;
    return network || o.layer == VORN_STACK_LAYER_ON;
}

// Puts the layer over t->base when the options ask for one.
int add_layer(const vorn_stack_options &o, bool network, Transport *t, char *err, size_t errlen) {
    if (!wants_layer(o, network)) return VORN_OK;
    // Works on a copy, so the defaults filled in below do not change the stack's own options.
    vorn_cache_options c = o.cache;
    if (network) {
        // The layer takes over the network's total timeout only when it has none of its own: 0
        // with a total of 30000 becomes 30000, while 5000 stays 5000.
        if (c.call_timeout_ms == 0 && o.network.total_timeout_ms > 0)
            c.call_timeout_ms = o.network.total_timeout_ms;
#if defined(VORN_STACK_HAVE_CURL)
        // The layer keeps each block with the validator of the answer that
        // brought it, so it never serves two versions together.
        if (c.validator == nullptr) c.validator = vorn_curl_response_validator;
        if (c.open_ranges == nullptr) c.open_ranges = vorn_curl_open_ranges;
#endif
    }
    t->layer = vorn_backend_cache(&t->base, &c);
    if (t->layer.open == nullptr) {
        set_error(err, errlen,
                  "cannot set up the cache layer (an option out of range, a budget below one "
                  "block, or out of memory)");
        return VORN_E_TRANSPORT;
    }
    t->has_layer = true;
    return VORN_OK;
}

void free_mem(Transport *t) {
    // The layer was built over t->base, so it goes first. The has_layer and ctx tests let this run
    // on a transport that was only partly set up.
    if (t->has_layer) vorn_backend_cache_free(&t->layer);
    if (t->base.ctx != nullptr) vorn_backend_fake_free(&t->base);
    *t = Transport{};
}

void free_http(Transport *t) {
    if (t->has_layer) vorn_backend_cache_free(&t->layer);
#if defined(VORN_STACK_HAVE_CURL)
    if (t->base.ctx != nullptr) vorn_backend_curl_free(&t->base);
#endif
    *t = Transport{};
}

}  // namespace

int build_mem(vorn_stack *s, Transport *t, char *err, size_t errlen) {
    const vorn_stack_options &o = s->opts;
    unsigned char *owned = nullptr;
    const void *data = o.fake_data;
    // A negative size selects the 1 MiB default, while 0 is a real, empty payload. Reading a
    // fake_file replaces this size with the file's length.
    size_t size = o.fake_size >= 0 ? size_t(o.fake_size) : kDefaultFakeSize;
    if (o.fake_file != nullptr) {
        int rc = read_whole_file(o.fake_file, &owned, &size, err, errlen);
        if (rc != VORN_OK) return rc;
        data = owned;
    } else if (data == nullptr) {
        // malloc(0) may return null, which would look like running out of memory, so an empty
        // payload still asks for one byte.
        owned = static_cast<unsigned char *>(malloc(size ? size : 1));
        if (owned == nullptr) {
            set_error(err, errlen, "out of memory building the simulated transport");
            return VORN_E_OOM;
        }
        fill_generated_payload(owned, size);
        data = owned;
    }
    // The simulated transport keeps a copy of its own.
    t->base = vorn_backend_fake_mode(data, size, o.fake_flags);
    // owned is null when the caller's fake_data was used, and free then does nothing; the caller's
    // bytes are not touched.
    free(owned);
    if (t->base.open == nullptr) {
        set_error(err, errlen, "out of memory building the simulated transport");
        return VORN_E_OOM;
    }
    // Passing false means the simulated transport gets a layer only with VORN_STACK_LAYER_ON, and
    // without the network timeout or the libcurl hooks.
    int rc = add_layer(o, false, t, err, errlen);
    if (rc != VORN_OK) free_mem(t);
    return rc;
}

int build_http(vorn_stack *s, Transport *t, char *err, size_t errlen) {
    return build_network(s, &s->opts.network, t, err, errlen);
}

// Takes the network options separately from the stack, so a caller can pass a set other than
// s->opts.network. The layer's options still come from s->opts.
int build_network(vorn_stack *s, const vorn_curl_options *net, Transport *t, char *err,
                  size_t errlen) {
#if defined(VORN_STACK_HAVE_CURL)
    t->base = vorn_backend_curl(net);
    if (t->base.open == nullptr) {
        set_error(err, errlen,
                  "cannot set up the libcurl transport (an option out of range, out of memory, "
                  "or libcurl failed to initialise)");
        return VORN_E_TRANSPORT;
    }
    int rc = add_layer(s->opts, true, t, err, errlen);
    // Resets *t, so a later attempt starts from an empty transport.
    if (rc != VORN_OK) free_http(t);
    return rc;
#else
    (void)s, (void)net, (void)t;
    set_error(err, errlen, "built without the libcurl transport: only mem: URLs are served");
    return VORN_E_INVALID_ARG;
#endif
}

// The s3 transport is torn down like the http one, layer before libcurl base.
void free_transports(vorn_stack *s) {
    free_mem(&s->mem);
    free_http(&s->http);
    free_http(&s->s3);
}

}  // namespace vstack
