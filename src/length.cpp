/* Length discovery: the probe, sent only when the length is asked for and
 * still unknown. */
#include "vorn_internal.h"

int ensure_length(vorn_handle *h) {
    if (h->length_known) return VORN_OK;

    vorn_response *r = NULL;
    int rc = open_range_req(h, -1, -1, 1, &r, NULL);
    if (rc != VORN_OK) return rc;

    const vorn_backend *b = &h->backend;
    int status = b->http_status(r);
    (void)b->content_length(r);
    (void)b->entity_length(r);

    if (status >= 200 && status <= 299) {
        if (!h->length_known) {
            int64_t cl = b->content_length(r);
            int64_t el = b->entity_length(r);
            if (el >= 0) {
                h->length = el;
                h->length_known = 1;
            } else if (cl >= 0) {
                h->length = cl;
                h->length_known = 1;
            }
        }
        if (h->require_accept_ranges && b->accept_ranges(r) != 1) {
            vorn_add_warning(h, "Accept-Ranges missing on HEAD");
            if (h->supports_ranges == -1) h->supports_ranges = 0;
        }
        b->close(r);
        if (h->length_known) return VORN_OK;
        vorn_set_err(h, VORN_E_LENGTH_UNKNOWN, "HEAD gave no length");
        return VORN_E_LENGTH_UNKNOWN;
    }

    rc = status_error(h, status);
    b->close(r);
    return rc;
}

extern "C" {

VORN_API int vorn_length(vorn_handle *h, int64_t *out) {
    if (!h || !out) return VORN_E_INVALID_ARG;
    start_call(h);
    int rc = ensure_length(h);
    if (rc != VORN_OK) return rc;
    *out = h->length;
    return VORN_OK;
}

// An unknown length reads as not at the end, without a request; a null handle counts as ended.
VORN_API int vorn_eof(const vorn_handle *h) {
    if (!h) return 1;
    if (!h->length_known) return 0;
    return h->pos >= h->length ? 1 : 0;
}

} /* extern "C" */
