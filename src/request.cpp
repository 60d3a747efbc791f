/* Issuing a request through the transport, harvesting what the answer says
 * about the resource, judging a GET's status, and draining unwanted bodies. */
#include "vorn_internal.h"

#include <stdio.h>

int open_range_req(vorn_handle *h, int64_t start, int64_t end, int head, vorn_response **out,
                   answer *stated) {
    const vorn_backend *b = &h->backend;
    vorn_request req;
    req.url = h->url;
    req.head = head;
    req.start = start;
    req.end = end;
    req.headers = h->headers;
    req.nheaders = h->nheaders;

    *out = NULL;
    if (call_expired(h)) return VORN_E_TIMEOUT;
    h->requests++;
    if (b->open(b->ctx, &req, out) != 0) {
        vorn_response *failed = *out;
        *out = NULL;
        if (!failed) {
            vorn_set_err(h, VORN_E_TRANSPORT, "open_range failed");
            return VORN_E_TRANSPORT;
        }
        /* A record without the failure queries gets the generic kind. */
        int code = vorn_map_xport(b->xport ? b->xport(failed) : 0);
        const char *text = b->err_msg ? b->err_msg(failed) : NULL;
        vorn_set_err(h, code, text ? text : "transport failure");
        b->close(failed);
        return code;
    }

    vorn_response *r = *out;
    int status = b->http_status(r);
    int64_t el = b->entity_length(r);
    int64_t cl = b->content_length(r);
    int ar = b->accept_ranges(r);
    int64_t rs = b->range_start(r);
    int64_t re = b->range_end(r);

    if (stated) *stated = answer{status, el, cl, ar, rs, re};

    h->last_http = status;
    h->server_accept_ranges = ar;
    if (rs >= 0 && re >= 0) {
        if (el >= 0)
            snprintf(h->content_range, sizeof h->content_range, "bytes %lld-%lld/%lld",
                     (long long)rs, (long long)re, (long long)el);
        else
            snprintf(h->content_range, sizeof h->content_range, "bytes %lld-%lld/*", (long long)rs,
                     (long long)re);
    } else {
        h->content_range[0] = '\0';
    }

    if (!h->length_known) {
        /* The entity length is the resource's whatever the status (a 416
         * states it too); a body length only for a 200, or a 2xx probe. */
        answer a = {status, el, cl, ar, rs, re};
        int64_t len = stated_length(&a, start < 0);
        if (len >= 0) {
            h->length = len;
            h->length_known = 1;
        }
    }

    if (ar == 1) h->supports_ranges = 1;
    if (status == 206) h->supports_ranges = 1;
    return VORN_OK;
}

/* The message of a refused whole-resource answer. */
static void no_ranges(vorn_handle *h, int status, int64_t cl, int64_t el) {
    h->supports_ranges = 0;
    if (status == 200 && el >= 0 && cl == el) {
        vorn_set_err(h, VORN_E_NO_RANGES, "ranged GET returned 200 with full entity");
    } else if (status == 200 && cl > 0 && h->length_known && cl == h->length) {
        vorn_set_err(h, VORN_E_NO_RANGES, "ranged GET returned 200 with full Content-Length");
    } else {
        char msg[64];
        snprintf(msg, sizeof msg, "ranged GET returned %d, not 206", status);
        vorn_set_err(h, VORN_E_NO_RANGES, msg);
    }
}

int classify_http(vorn_handle *h, vorn_response *resp, int64_t start, int64_t end,
                  const answer *stated) {
    const vorn_backend *b = &h->backend;
    int status = b->http_status(resp);
    int64_t cl = b->content_length(resp);
    int64_t el = b->entity_length(resp);
    answer a = *stated;
    a.status = status;
    a.content_length = cl;
    a.entity_length = el;

    if ((status >= 200 && status <= 299) || status == 416) {
        /* One handle reads one version of the resource: after this answer's
         * harvest the known length is the old one, or the one it stated. */
        int64_t len = stated_length(&a, 0);
        if (len >= 0 && h->length_known && len != h->length) {
            vorn_set_err(h, VORN_E_TRANSPORT, "resource changed");
            return VORN_E_TRANSPORT;
        }
    }
    if (status >= 200 && status <= 299) {
        switch (judge_get(&a, start, end)) {
        case ANSWER_USE:
            /* A whole-resource answer from the first byte is the bytes asked
             * for, but shows the range was not honoured. */
            if (status != 206) h->supports_ranges = 0;
            return VORN_OK;
        case ANSWER_NO_RANGES: no_ranges(h, status, cl, el); return VORN_E_NO_RANGES;
        default: vorn_set_err(h, VORN_E_TRANSPORT, "bad Content-Range"); return VORN_E_TRANSPORT;
        }
    }
    return status_error(h, status);
}

int status_error(vorn_handle *h, int status) {
    int code = status == 404   ? VORN_E_NOT_FOUND
               : status == 416 ? VORN_E_RANGE_NOT_SATISFIABLE
                               : VORN_E_HTTP;
    char msg[32];
    snprintf(msg, sizeof msg, "HTTP %d", status);
    vorn_set_err(h, code, msg);
    return code;
}

int end_416_as_ok(const vorn_handle *h, int rc, int64_t start) {
    if (rc == VORN_E_RANGE_NOT_SATISFIABLE && range_416_is_end(start, h->length_known, h->length))
        return VORN_OK;
    return rc;
}

int read_full(vorn_handle *h, vorn_response *resp, unsigned char *dst, size_t want, size_t *got) {
    size_t n = 0;
    while (n < want) {
        if (call_expired(h)) {
            *got = n;
            return VORN_E_TIMEOUT;
        }
        size_t c = 0;
        if (h->backend.read(resp, dst + n, want - n, &c) != 0) {
            *got = n;
            /* A transport's own time limit is a time-out, in its words. */
            const vorn_backend *b = &h->backend;
            if (b->xport && b->xport(resp) == VORN_XPORT_TIMEOUT) {
                const char *text = b->err_msg ? b->err_msg(resp) : NULL;
                vorn_set_err(h, VORN_E_TIMEOUT, text ? text : "stream read timed out");
                return VORN_E_TIMEOUT;
            }
            vorn_set_err(h, VORN_E_TRANSPORT, "stream read failed");
            return VORN_E_TRANSPORT;
        }
        if (c == 0) break;
        n += c;
        h->bytes_fetched += c;
    }
    *got = n;
    return VORN_OK;
}

/* At most VORN_DRAIN_MAX bytes, and never past the call's deadline: the rest
 * of a large or slow body costs less as a dropped connection than on the
 * wire. */
void drain(vorn_handle *h, vorn_response *resp) {
    unsigned char scratch[VORN_DRAIN_CHUNK];
    for (size_t drained = 0; drained < VORN_DRAIN_MAX && !deadline_passed(h);) {
        size_t want = VORN_DRAIN_MAX - drained, n = 0;
        if (want > sizeof scratch) want = sizeof scratch;
        if (h->backend.read(resp, scratch, want, &n) != 0 || n == 0) return;
        h->bytes_fetched += n;
        drained += n;
    }
}
