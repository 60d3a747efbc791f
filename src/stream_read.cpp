/* vorn_read's entry, and stream mode: one open-ended GET kept open and read
 * sequentially across calls, straight into the caller's buffer. */
#include "vorn_internal.h"

int drop_live(vorn_handle *h) {
    if (!h->live || !h->backend.close) return 0;
    h->backend.close(h->live);
    h->live = NULL;
    return 1;
}

int64_t live_limit(const vorn_handle *h) {
    int64_t e = h->live_end;
    if (h->length_known && (e < 0 || e > h->length)) e = h->length;
    return e;
}

int open_live_at(vorn_handle *h, int64_t offset) {
    drop_live(h);
    if (call_expired(h)) return VORN_E_TIMEOUT;
    h->reopens++;

    vorn_response *r = NULL;
    answer a;
    int rc = open_range_req(h, offset, -1, 0, &r, &a);
    if (rc != VORN_OK) return rc;

    rc = classify_http(h, r, offset, -1, &a);
    if (rc == VORN_OK) {
        h->live = r;
        h->live_end = body_end(&a, offset, 0, 0);
        return VORN_OK;
    }
    if (rc == VORN_E_NO_RANGES) drain(h, r);
    h->backend.close(r);
    return rc;
}

/*
 * Fill passes: each pass reads until it has what is still wanted or a call
 * yields nothing, never past where the live body is good. A pass that got
 * bytes is followed by another; one that gets nothing ends the body. A body
 * that ends (or runs out of its range) before the known length or its range
 * end is replaced by a new request at pos, for as long as each new one
 * brings bytes; a new one that brings none is a truncated resource.
 */
int stream_read(vorn_handle *h, unsigned char *buf, size_t len, size_t *out_n) {
    /* pos may not pass INT64_MAX, whatever the stream would give. */
    len = room_before_max(h->pos, len);

    size_t total = 0;
    int rc = VORN_OK;
    int fresh = 0; /* the live stream is this read's own and gave nothing yet */
    while (total < len) {
        if (!h->live) {
            rc = end_416_as_ok(h, open_live_at(h, h->pos), h->pos);
            if (rc != VORN_OK || !h->live) break;
            fresh = 1;
        }
        const int64_t limit = live_limit(h);
        const size_t want = room_before(h->pos, limit, len - total);
        if (want > 0) {
            size_t got = 0;
            rc = read_full(h, h->live, buf + total, want, &got);
            total += got;
            h->pos += (int64_t)got;
            if (rc != VORN_OK) {
                /* A failed body is not read again: the next read reopens at pos. */
                drop_live(h);
                break;
            }
            if (got > 0) {
                fresh = 0;
                continue;
            }
        }
        /* This body has nothing more. */
        if (limit < 0 || (h->length_known && h->pos >= h->length)) break; /* the end */
        drop_live(h);
        if (fresh) {
            vorn_set_err(h, VORN_E_TRUNCATED, "truncated");
            rc = VORN_E_TRUNCATED;
            break;
        }
    }
    *out_n = total;
    return rc;
}

int read_call(vorn_handle *h, void *buf, size_t len, size_t *out_n) {
    if (!h || (!buf && len > 0) || !out_n) return VORN_E_INVALID_ARG;
    *out_n = 0;
    if (len == 0) return VORN_OK;
    if (h->length_known && h->pos >= h->length) return VORN_OK;

    size_t n = 0;
    int rc = h->strategy == VORN_STRATEGY_BLOCK ? block_read(h, (unsigned char *)buf, len, &n)
                                                : stream_read(h, (unsigned char *)buf, len, &n);
    *out_n = n;
    h->bytes_delivered += n;
    return rc;
}

extern "C" {

VORN_API int vorn_read(vorn_handle *h, void *buf, size_t len, size_t *out_n) {
    if (h) start_call(h);
    return read_call(h, buf, len, out_n);
}

} /* extern "C" */
