/* The seven counters and the one-line JSON report. */
#include "url_mask.h"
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

VORN_API const char *vorn_result_json(vorn_handle *h) {
    if (!h) return "{}";
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    if (!doc) return "{}";
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) yyjson_mut_doc_set_root(doc, root);

    /* The report is meant for logs: the URL's secrets are masked. */
    char url[VORN_MASKED_URL_MAX + 1];
    mask_url(h->url, url, sizeof url);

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
    if (h->content_range[0])
        yyjson_mut_obj_add_str(doc, root, "content_range", h->content_range);

    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, 0, NULL, &len, NULL);
    yyjson_mut_doc_free(doc);
    if (!text) return "{}";
    if (len > VORN_JSON_MAX) len = VORN_JSON_MAX;
    memcpy(h->json_buf, text, len);
    h->json_buf[len] = '\0';
    free(text);
    return h->json_buf;
}

} /* extern "C" */
