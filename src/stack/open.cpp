// Opening handles on a stack: the URL checked, its transport built on first
// use, the handle settings applied.
#include "stack_internal.h"

#include <string.h>

namespace vstack {
namespace {

// A URL's scheme for an error line: the letters before its ':', when they
// look like a scheme at all; never anything after the ':'.
void refuse_scheme(const char *url, char *err, size_t errlen) {
#if defined(VORN_STACK_HAVE_CURL)
    const char *served = "mem:, http://, https:// and s3:// URLs";
#else
    const char *served = "mem: URLs";
#endif
    // Without a colon, n is the whole length and url[n] is the terminator, so the text does not
    // count as having a scheme.
    size_t n = strcspn(url, ":");
    bool scheme = url[n] == ':' && n > 0 && n <= 32;
    for (size_t i = 0; scheme && i < n; ++i) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        scheme = letter || (i > 0 && other);
    }
    if (scheme)
        set_error(err, errlen, "URL scheme '%.*s:' is not supported (only %s are)", int(n), url,
                  served);
    else
        set_error(err, errlen, "not a URL with a scheme; only %s are supported", served);
}

}  // namespace

// The record lies inside the Transport, so the pointer is good only while the stack keeps that
// transport.
const vorn_backend *record_of(const Transport *t) { return t->has_layer ? &t->layer : &t->base; }

// Picks the transport by the kind of URL and builds it on first use. A non-null result comes with
// *code VORN_OK; otherwise *code holds the reason, which starts as VORN_E_INVALID_ARG for the
// early returns.
Transport *transport_for(vorn_stack *s, const char *url, int *code, char *err, size_t errlen) {
    *code = VORN_E_INVALID_ARG;
    if (s == nullptr || url == nullptr) {
        set_error(err, errlen, "no stack or no URL given");
        return nullptr;
    }
    const int kind = vorn_stack_url_kind(url);
    if (kind == VORN_STACK_URL_OTHER) {
        refuse_scheme(url, err, errlen);
        return nullptr;
    }
    if (strlen(url) > kUrlMax) {
        set_error(err, errlen, "the URL is longer than %zu bytes", kUrlMax);
        return nullptr;
    }
    Transport *t = kind == VORN_STACK_URL_MEM  ? &s->mem
                   : kind == VORN_STACK_URL_S3 ? &s->s3
                                               : &s->http;
    // The built test and the build share one lock, so two threads opening their first URLs cannot
    // build the same transport twice. The second waits for the first to finish.
    pthread_mutex_lock(&s->lock);
    int rc = VORN_OK;
    if (!t->built) {
        rc = kind == VORN_STACK_URL_MEM  ? build_mem(s, t, err, errlen)
             : kind == VORN_STACK_URL_S3 ? build_s3(s, t, err, errlen)
                                         : build_http(s, t, err, errlen);
        // A failed build leaves built false, and the next URL of this kind tries again.
        t->built = rc == VORN_OK;
    }
    pthread_mutex_unlock(&s->lock);
    *code = rc;
    return rc == VORN_OK ? t : nullptr;
}

}  // namespace vstack

VORN_STACK_API const vorn_backend *vorn_stack_backend(vorn_stack *s, const char *url, char *err,
                                                      size_t errlen) {
    int code;
    vstack::Transport *t = vstack::transport_for(s, url, &code, err, errlen);
    return t == nullptr ? nullptr : vstack::record_of(t);
}

// Checks the header lines, gets the transport, opens the handle and then applies the stack's
// settings. *out stays null until the last setting has been accepted, so a caller has nothing to
// close after a failure.
VORN_STACK_API int vorn_stack_open(vorn_stack *s, const char *url, const char *const *headers,
                                   int nheaders, vorn_handle **out, char *err, size_t errlen) {
    if (out == nullptr) {
        vstack::set_error(err, errlen, "no place for the handle given");
        return VORN_E_INVALID_ARG;
    }
    *out = nullptr;
    for (int i = 0; i < nheaders; ++i) {
        if (headers == nullptr || headers[i] == nullptr) {
            vstack::set_error(err, errlen, "header line %d is missing", i + 1);
            return VORN_E_INVALID_ARG;
        }
        // Such a line would be split into two headers in the request. The message gives its
        // position, counted from 1, and not its text.
        if (strpbrk(headers[i], "\r\n") != nullptr) {
            vstack::set_error(err, errlen, "header line %d holds a CR or LF", i + 1);
            return VORN_E_INVALID_ARG;
        }
    }
    int code;
    vstack::Transport *t = vstack::transport_for(s, url, &code, err, errlen);
    if (t == nullptr) return code;
    vorn_handle *h = vorn_open_with_headers(vstack::record_of(t), url, headers, nheaders);
    if (h == nullptr) {
        vstack::set_error(err, errlen, "out of memory opening a handle");
        return VORN_E_OOM;
    }
    // Comes after transport_for because the choice depends on whether a layer is really under the
    // handle.
    const vstack::HandleSettings hs =
        vstack::handle_settings(s->opts, vorn_stack_url_kind(url), t->has_layer);
    int rc = vorn_set_strategy(h, hs.strategy);
    // Values of 0 or less are not applied and leave the handle as it was opened; after a first
    // failure the remaining settings are skipped.
    if (rc == VORN_OK && hs.cache_size > 0) rc = vorn_set_cache_size(h, size_t(hs.cache_size));
    if (rc == VORN_OK && hs.seek_threshold > 0) rc = vorn_set_seek_threshold(h, hs.seek_threshold);
    if (rc == VORN_OK && hs.timeout_ms > 0) rc = vorn_set_timeout_ms(h, hs.timeout_ms);
    if (rc != VORN_OK) {
        // Only the handle is given up here; the transport stays built for later opens.
        vorn_close(h);
        vstack::set_error(err, errlen, "cannot apply the handle settings: %s", vorn_strerror(rc));
        return rc;
    }
    *out = h;
    return VORN_OK;
}
