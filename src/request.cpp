/* Issuing a request through the transport, harvesting what the answer says
 * about the resource, judging a GET's status, and draining unwanted bodies. */
#include "vorn_internal.h"

#include <stdio.h>

int open_range_req(vorn_handle *h, int64_t start, int64_t end, int head, vorn_response **out) {
    const vorn_backend *b = &h->backend;
    vorn_request req;
    req.url = h->url;
    req.head = head;
    req.start = start;
    req.end = end;
    req.headers = h->headers;
    req.nheaders = h->nheaders;

    h->requests++;
    *out = NULL;
    if (b->open(b->ctx, &req, out) != 0) {
        vorn_response *failed = *out;
        *out = NULL;
        if (!failed) {
            vorn_set_err(h, VORN_E_TRANSPORT, "open_range failed");
            return VORN_E_TRANSPORT;
        }
        int code = vorn_map_xport(b->xport(failed));
        const char *text = b->err_msg(failed);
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

    h->last_http = status;
    h->server_accept_ranges = ar;
    if (rs >= 0 && re >= 0) {
        if (el >= 0)
            snprintf(h->content_range, sizeof h->content_range, "bytes %lld-%lld/%lld",
                     (long long)rs, (long long)re, (long long)el);
        else
            snprintf(h->content_range, sizeof h->content_range, "bytes %lld-%lld/*",
                     (long long)rs, (long long)re);
    } else {
        h->content_range[0] = '\0';
    }

    if (!h->length_known) {
        /* The entity length is the resource's whatever the status (a 416
         * states it too); a body length only for a 200, or a 2xx probe. */
        if (el >= 0) {
            h->length = el;
            h->length_known = 1;
        } else if (cl >= 0 && (status == 200 || (start < 0 && status >= 200 && status <= 299))) {
            h->length = cl;
            h->length_known = 1;
        }
    }

    if (ar == 1) h->supports_ranges = 1;
    if (status == 206) h->supports_ranges = 1;
    return VORN_OK;
}

int classify_http(vorn_handle *h, vorn_response *resp) {
    const vorn_backend *b = &h->backend;
    int status = b->http_status(resp);
    int64_t cl = b->content_length(resp);
    int64_t el = b->entity_length(resp);

    if (status == 200) {
        if (el >= 0 && cl == el) {
            h->supports_ranges = 0;
            vorn_set_err(h, VORN_E_NO_RANGES, "ranged GET returned 200 with full entity");
            return VORN_E_NO_RANGES;
        }
        if (cl > 0 && h->length_known && cl == h->length) {
            h->supports_ranges = 0;
            vorn_set_err(h, VORN_E_NO_RANGES, "ranged GET returned 200 with full Content-Length");
            return VORN_E_NO_RANGES;
        }
        return VORN_OK; /* not shown to be the whole resource: the bytes asked for */
    }
    if (status >= 200 && status <= 299) return VORN_OK;
    if (status == 404) {
        vorn_set_err(h, VORN_E_NOT_FOUND, "HTTP 404");
        return VORN_E_NOT_FOUND;
    }
    if (status == 416) {
        vorn_set_err(h, VORN_E_RANGE_NOT_SATISFIABLE, "HTTP 416");
        return VORN_E_RANGE_NOT_SATISFIABLE;
    }
    char msg[32];
    snprintf(msg, sizeof msg, "HTTP %d", status);
    vorn_set_err(h, VORN_E_HTTP, msg);
    return VORN_E_HTTP;
}

void drain(vorn_handle *h, vorn_response *resp) {
    unsigned char scratch[VORN_DRAIN_CHUNK];
    for (;;) {
        size_t n = 0;
        if (h->backend.read(resp, scratch, sizeof scratch, &n) != 0 || n == 0) return;
        h->bytes_fetched += n;
    }
}
