/* The seven counters and the one-line JSON report. */
#include "shared/url_mask.h"
#include "vorn_internal.h"

#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

static_assert(YYJSON_VERSION_MAJOR == 0 && YYJSON_VERSION_MINOR == 12, "yyjson 0.12 expected");

extern "C" {

VORN_API uint64_t vorn_stat_requests(const vorn_handle *h) { return h ? h->requests : 0; }
VORN_API uint64_t vorn_stat_bytes_fetched(const vorn_handle *h) { return h ? h->bytes_fetched : 0; }
VORN_API uint64_t vorn_stat_bytes_delivered(const vorn_handle *h) {
    return h ? h->bytes_delivered : 0;
}
VORN_API uint64_t vorn_stat_bytes_discarded(const vorn_handle *h) {
    return h ? h->bytes_discarded : 0;
}
VORN_API uint64_t vorn_stat_cache_hits(const vorn_handle *h) { return h ? h->cache_hits : 0; }
VORN_API uint64_t vorn_stat_cache_misses(const vorn_handle *h) { return h ? h->cache_misses : 0; }
VORN_API uint64_t vorn_stat_reopens(const vorn_handle *h) { return h ? h->reopens : 0; }

VORN_API void vorn_stat_reset(vorn_handle *h) {
    if (!h) return;
    h->requests = h->bytes_fetched = h->bytes_delivered = h->bytes_discarded = 0;
    h->cache_hits = h->cache_misses = h->reopens = 0;
}

/*
 * One serialisation of the report with url as its "url" member; the text is
 * the serialiser's, for the caller to free. NULL when it cannot be built.
 */
static char *render(const vorn_handle *h, const char *url, size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    if (!doc) return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) yyjson_mut_doc_set_root(doc, root);

    /* Each addition may fail for lack of memory; the member is then left out
     * and the rest are still added. */
    yyjson_mut_obj_add_str(doc, root, "url", url);
    yyjson_mut_obj_add_int(doc, root, "strategy", h->strategy);
    yyjson_mut_obj_add_int(doc, root, "position", h->pos);
    yyjson_mut_obj_add_int(doc, root, "length", h->length_known ? h->length : -1);
    yyjson_mut_obj_add_int(doc, root, "supports_ranges", h->supports_ranges);
    yyjson_mut_obj_add_int(doc, root, "last_http", h->last_http);
    yyjson_mut_obj_add_int(doc, root, "last_error", h->last_error);
    yyjson_mut_obj_add_str(doc, root, "last_error_name", vorn_strerror(h->last_error));
    yyjson_mut_obj_add_int(doc, root, "requests", (int64_t)h->requests);
    yyjson_mut_obj_add_int(doc, root, "bytes_fetched", (int64_t)h->bytes_fetched);
    yyjson_mut_obj_add_int(doc, root, "bytes_delivered", (int64_t)h->bytes_delivered);
    yyjson_mut_obj_add_int(doc, root, "bytes_discarded", (int64_t)h->bytes_discarded);
    yyjson_mut_obj_add_int(doc, root, "cache_hits", (int64_t)h->cache_hits);
    yyjson_mut_obj_add_int(doc, root, "cache_misses", (int64_t)h->cache_misses);
    yyjson_mut_obj_add_int(doc, root, "reopens", (int64_t)h->reopens);
    if (h->content_range[0]) yyjson_mut_obj_add_str(doc, root, "content_range", h->content_range);

    char *text = yyjson_mut_write_opts(doc, 0, NULL, len, NULL);
    yyjson_mut_doc_free(doc);
    return text;
}

/* Bytes a URL byte takes in the report's JSON text. */
static size_t json_size(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
        return 2;
    return c < 0x20 ? 6 : 1;
}

/*
 * Shortens url (length n, in a buffer with room for "..." after it) so that
 * a report over by excess bytes fits: it keeps the longest start whose JSON
 * text is that much shorter than the whole URL's, backs up to the start of
 * a UTF-8 character, and ends in "...". Returns 0 when even an empty start
 * would not do.
 */
static int shorten_url(char *url, size_t n, size_t excess) {
    static const char more[] = "...";
    size_t total = 0;
    for (size_t i = 0; i < n; i++) total += json_size((unsigned char)url[i]);
    if (total < excess + sizeof more - 1) return 0;
    const size_t budget = total - excess - (sizeof more - 1);
    size_t keep = 0, used = 0;
    while (keep < n && used + json_size((unsigned char)url[keep]) <= budget)
        used += json_size((unsigned char)url[keep++]);
    while (keep > 0 && ((unsigned char)url[keep] & 0xC0) == 0x80) keep--;
    memcpy(url + keep, more, sizeof more);
    return 1;
}

VORN_API const char *vorn_result_json(vorn_handle *h) {
    if (!h) return "{}";
    /* The report is meant for logs: the URL's secrets are masked. */
    char url[VORN_MASKED_URL_MAX + 4];
    size_t url_len = mask_url(h->url, url, VORN_MASKED_URL_MAX + 1);
    if (url_len > VORN_MASKED_URL_MAX) url_len = VORN_MASKED_URL_MAX;

    /* The report is always whole: when it would pass VORN_JSON_MAX, the URL
     * gives way. One cut suffices; the loop guards the arithmetic. */
    size_t len = 0;
    char *text = render(h, url, &len);
    for (int tries = 0; text && len > VORN_JSON_MAX && tries < 4; tries++) {
        size_t excess = len - VORN_JSON_MAX;
        free(text);
        text = NULL;
        if (!shorten_url(url, url_len, excess)) break;
        url_len = strlen(url);
        text = render(h, url, &len);
    }
    if (!text || len > VORN_JSON_MAX) {
        free(text);
        return "{}";
    }
    memcpy(h->json_buf, text, len);
    h->json_buf[len] = '\0';
    free(text);
    return h->json_buf;
}

} /* extern "C" */
