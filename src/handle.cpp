/* The handle: open, settings, position, close. */
#include "vorn_internal.h"

#include <stdlib.h>
#include <string.h>

/* Every slot a read needs; xport, err_msg and bytes_from_wire may be NULL. */
static int usable_backend(const vorn_backend *b) {
    return b->open && b->read && b->close && b->http_status && b->content_length &&
           b->entity_length && b->accept_ranges && b->range_start && b->range_end;
}

/* A header line goes to the transport as it is: a CR or LF in it would let
 * it start another header or request. */
static int header_line_ok(const char *line) { return line && !strpbrk(line, "\r\n"); }

extern "C" {

VORN_API vorn_handle *vorn_open_with_headers(const vorn_backend *backend, const char *url,
                                             const char *const *headers, int nheaders) {
    if (!backend || !url || !url[0] || !usable_backend(backend)) return NULL;
    /* A cut URL would name another resource. */
    if (strnlen(url, VORN_URL_MAX + 1) > VORN_URL_MAX) return NULL;
    for (int i = 0; headers && i < nheaders; i++)
        if (!header_line_ok(headers[i])) return NULL;

    vorn_handle *h = (vorn_handle *)calloc(1, sizeof(vorn_handle));
    if (!h) return NULL;
    h->backend = *backend;
    copy_cut(h->url, url, VORN_URL_MAX);
    h->live_end = -1;

    h->strategy = VORN_STRATEGY_STREAM;
    h->cache_size = VORN_DEFAULT_CACHE;
    h->large_read_bypass = VORN_DEFAULT_CACHE;
    h->seek_threshold = VORN_DEFAULT_SEEK_THRESHOLD;
    h->length = -1;
    h->supports_ranges = -1;
    h->server_accept_ranges = -1;

    h->cache = (unsigned char *)malloc(VORN_DEFAULT_CACHE);
    if (!h->cache) {
        free(h);
        return NULL;
    }
    if (headers && nheaders > 0) {
        h->headers = (const char **)malloc((size_t)nheaders * sizeof(*h->headers));
        if (!h->headers) {
            free(h->cache);
            free(h);
            return NULL;
        }
        memcpy(h->headers, headers, (size_t)nheaders * sizeof(*h->headers));
        h->nheaders = nheaders;
    }
    return h;
}

VORN_API vorn_handle *vorn_open(const vorn_backend *backend, const char *url) {
    return vorn_open_with_headers(backend, url, NULL, 0);
}

VORN_API void vorn_close(vorn_handle *h) {
    if (!h) return;
    drop_live(h);
    free(h->cache);
    free(h->headers);
    for (int i = 0; i < h->warning_count; i++) free(h->warnings[i]);
    free(h);
}

VORN_API int vorn_set_cache_size(vorn_handle *h, size_t bytes) {
    if (!h) return VORN_E_INVALID_ARG;
    if (bytes == h->cache_size) return VORN_OK;
    /* cache_fill is a signed 32-bit count: a larger block could not be described. */
    if (bytes > (size_t)INT32_MAX) return VORN_E_INVALID_ARG;
    if (bytes > 0) {
        unsigned char *grown = (unsigned char *)realloc(h->cache, bytes);
        if (!grown) return VORN_E_OOM; /* the old buffer and its block stay */
        h->cache = grown;
    } else {
        free(h->cache);
        h->cache = NULL;
    }
    h->cache_size = bytes;
    h->cache_fill = 0;
    /* A bypass still at its default (or off by following a zero cache)
     * follows the cache size; one set to anything else is left alone. */
    if (h->large_read_bypass == 0 || h->large_read_bypass == VORN_DEFAULT_CACHE)
        h->large_read_bypass = bytes;
    return VORN_OK;
}

VORN_API int vorn_set_seek_threshold(vorn_handle *h, int64_t bytes) {
    if (!h || bytes < 0) return VORN_E_INVALID_ARG;
    h->seek_threshold = bytes;
    return VORN_OK;
}

VORN_API int vorn_set_large_read_bypass(vorn_handle *h, size_t bytes) {
    if (!h) return VORN_E_INVALID_ARG;
    h->large_read_bypass = bytes;
    return VORN_OK;
}

VORN_API int vorn_set_strategy(vorn_handle *h, int strategy) {
    if (!h || strategy < VORN_STRATEGY_BLOCK || strategy > VORN_STRATEGY_STREAM_TOO)
        return VORN_E_INVALID_ARG;
    if (strategy == VORN_STRATEGY_BLOCK) drop_live(h);
    h->strategy = strategy;
    return VORN_OK;
}

VORN_API int vorn_set_timeout_ms(vorn_handle *h, int ms) {
    if (!h || ms < 0) return VORN_E_INVALID_ARG;
    h->timeout_ms = ms;
    return VORN_OK;
}

VORN_API int vorn_set_max_retries(vorn_handle *h, int n) {
    if (!h || n < 0) return VORN_E_INVALID_ARG;
    h->max_retries = n;
    return VORN_OK;
}

VORN_API int vorn_set_require_accept_ranges(vorn_handle *h, int on) {
    if (!h) return VORN_E_INVALID_ARG;
    h->require_accept_ranges = on ? 1 : 0;
    return VORN_OK;
}

VORN_API int64_t vorn_position(const vorn_handle *h) { return h ? h->pos : -1; }

} /* extern "C" */
