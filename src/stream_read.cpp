/* vorn_read's entry, and stream mode: one open-ended GET kept open and read
 * sequentially across calls, straight into the caller's buffer. */
#include "vorn_internal.h"

int drop_live(vorn_handle *h) {
    if (!h->live || !h->backend.close) return 0;
    h->backend.close(h->live);
    h->live = NULL;
    return 1;
}

int open_live_at(vorn_handle *h, int64_t offset) {
    drop_live(h);
    h->reopens++;

    vorn_response *r = NULL;
    int rc = open_range_req(h, offset, -1, 0, &r);
    if (rc != VORN_OK) return rc;

    rc = classify_http(h, r);
    if (rc == VORN_OK) {
        h->live = r;
        return VORN_OK;
    }
    if (rc == VORN_E_NO_RANGES) drain(h, r);
    h->backend.close(r);
    return rc;
}

/*
 * Fill passes: each pass calls read until it has what is still wanted or a
 * call yields nothing. A pass that ended on an empty read is followed by one
 * more, so the read stops only at a pass that gets nothing at all.
 */
int stream_read(vorn_handle *h, unsigned char *buf, size_t len, size_t *out_n) {
    if (!h->live) {
        int rc = open_live_at(h, h->pos);
        if (rc != VORN_OK) return rc;
    }
    /* pos may not pass INT64_MAX, whatever the stream would give. */
    len = room_before_max(h->pos, len);

    const vorn_backend *b = &h->backend;
    size_t total = 0;
    int rc = VORN_OK;
    while (total < len) {
        size_t want = len - total, got = 0;
        while (got < want) {
            size_t n = 0;
            if (b->read(h->live, buf + total + got, want - got, &n) != 0) {
                vorn_set_err(h, VORN_E_TRANSPORT, "stream read failed");
                rc = VORN_E_TRANSPORT;
                break;
            }
            if (n == 0) break;
            got += n;
            h->bytes_fetched += n;
        }
        total += got;
        h->pos += (int64_t)got;
        if (rc != VORN_OK || got == 0) break;
    }
    *out_n = total;
    return rc;
}

extern "C" {

VORN_API int vorn_read(vorn_handle *h, void *buf, size_t len, size_t *out_n) {
    if (!h || (!buf && len > 0) || !out_n) return VORN_E_INVALID_ARG;
    *out_n = 0;
    if (len == 0) return VORN_OK;
    if (h->length_known && h->pos >= h->length) return VORN_OK;

    size_t n = 0;
    int rc = h->strategy == 0 ? block_read(h, (unsigned char *)buf, len, &n)
                              : stream_read(h, (unsigned char *)buf, len, &n);
    *out_n = n;
    h->bytes_delivered += n;
    return rc;
}

} /* extern "C" */
