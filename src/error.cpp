/* The error table, the sticky error record, warnings and status queries. */
#include "vorn_internal.h"

#include <stdlib.h>
#include <string.h>

// Indexed directly by error code in vorn_strerror, so the order must match the VORN_E_ values,
// from "ok" at 0 to "refused" at 14.
static const char *const k_error_names[] = {
    "ok",
    "transport",
    "timeout",
    "http",
    "not_found",
    "no_ranges",
    "range_not_satisfiable",
    "length_unknown",
    "truncated",
    "seek_range",
    "no_io",
    "invalid_arg",
    "oom",
    "dns",
    "refused",
};
static_assert(sizeof(k_error_names) / sizeof(k_error_names[0]) == 15, "15 error names");

// Writes up to max bytes and then a NUL, so dst needs room for max + 1.
void copy_cut(char *dst, const char *src, size_t max) {
    size_t n = strlen(src);
    if (n > max) n = max;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Each call replaces both code and text; a NULL msg empties the text, which makes
// vorn_last_error_msg fall back to the code's name.
void vorn_set_err(vorn_handle *h, int code, const char *msg) {
    h->last_error = code;
    if (msg)
        copy_cut(h->last_error_msg, msg, VORN_MSG_MAX);
    else
        h->last_error_msg[0] = '\0';
}

void vorn_add_warning(vorn_handle *h, const char *text) {
    // Once the list is full the earliest warnings stay and later ones are ignored.
    if (!h || !text || h->warning_count >= VORN_MAX_WARNINGS) return;
    char *copy = strdup(text);
    if (!copy) return; /* dropped: a warning never fails the call */
    h->warnings[h->warning_count++] = copy;
}

int vorn_map_xport(int kind) {
    switch (kind) {
    case VORN_XPORT_DNS: return VORN_E_DNS;
    case VORN_XPORT_REFUSED: return VORN_E_REFUSED;
    case VORN_XPORT_TIMEOUT: return VORN_E_TIMEOUT;
    // Any kind without a code of its own is reported as a general transport failure.
    default: return VORN_E_TRANSPORT;
    }
}

extern "C" {

VORN_API const char *vorn_strerror(int code) {
    if (code < 0 || code > VORN_E_REFUSED) return "unknown";
    return k_error_names[code];
}

VORN_API int vorn_last_error(const vorn_handle *h) {
    return h ? h->last_error : VORN_E_INVALID_ARG;
}

VORN_API const char *vorn_last_error_msg(const vorn_handle *h) {
    if (!h) return "unknown";
    // This points into the handle's own buffer, so the next vorn_set_err rewrites what the caller
    // holds.
    if (h->last_error_msg[0]) return h->last_error_msg;
    return vorn_strerror(h->last_error);
}

VORN_API int vorn_warning_count(const vorn_handle *h) { return h ? h->warning_count : 0; }

VORN_API const char *vorn_warning(const vorn_handle *h, int index) {
    if (!h || index < 0 || index >= h->warning_count) return NULL;
    return h->warnings[index];
}

// A NULL handle gives -1, keeping it apart from 0.
VORN_API int vorn_supports_ranges(const vorn_handle *h) { return h ? h->supports_ranges : -1; }

VORN_API int vorn_server_accept_ranges(const vorn_handle *h) {
    return h ? h->server_accept_ranges : -1;
}

VORN_API int vorn_last_http_code(const vorn_handle *h) { return h ? h->last_http : 0; }

VORN_API const char *vorn_last_content_range(const vorn_handle *h) {
    // An empty text means no Content-Range is held, and callers get NULL for it.
    if (!h || !h->content_range[0]) return NULL;
    return h->content_range;
}

} /* extern "C" */
