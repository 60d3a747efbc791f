/*
 * The simulated transport: serves a private copy of a byte array as an HTTP
 * resource that honours byte ranges, with faults injected by a flags word.
 * It is a transport like any other: it fills the same record and obeys the
 * same read rules, and it knows nothing of the core but the record layout.
 */
#include "vorn.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Serves a byte array through the vorn_backend callbacks, without a network.
// vorn_backend_fake_mode copies the data into a server held as ctx. fake_open settles the whole
// answer from the server's flags and the request, recording status, lengths and body bounds in a
// response; fake_read then hands out the bytes between cursor and body_end, and the getters report
// recorded fields. A response points at its server, so reading must be over before
// vorn_backend_fake_free.
struct fake_server {
    unsigned char *data;
    int64_t size;
    int32_t flags;
    int32_t owns_data;
};

struct fake_response {
    const fake_server *server;
    int32_t status;
    int64_t content_length;
    int64_t entity_length;
    int32_t accept_ranges;
    int64_t range_start, range_end;
    // Counted from the start of the resource, as is the exclusive body_end; cut and delivered
    // count from the start of the body.
    int64_t cursor;
    int64_t body_end;
    int64_t from_wire;
    int64_t cut;       /* the body stops after this many bytes; -1: not cut */
    int64_t delivered; /* body bytes served so far */
    int32_t xport;
    char msg[128];
    int32_t trickle;
};

inline fake_response *resp_of(vorn_response *r) { return reinterpret_cast<fake_response *>(r); }

// The response is handed out despite the -1, so the caller can read xport and the message, and
// still has to close it. The zeroed record and the sizeof - 1 limit keep msg terminated.
int fail_open(fake_response *r, int kind, const char *msg, vorn_response **out) {
    r->xport = kind;
    strncpy(r->msg, msg, sizeof r->msg - 1);
    *out = reinterpret_cast<vorn_response *>(r);
    return -1;
}

int fake_open(void *ctx, const vorn_request *req, vorn_response **out) {
    *out = NULL;
    if (!ctx || !req) return -1;
    const fake_server *s = static_cast<const fake_server *>(ctx);
    fake_response *r = static_cast<fake_response *>(calloc(1, sizeof(fake_response)));
    if (!r) return -1;
    r->server = s;
    r->entity_length = s->size;
    r->accept_ranges = 1;
    r->range_start = r->range_end = -1;
    r->cut = -1;

    const int f = s->flags;
    // The first fault found wins: DNS, then refused, then timeout, then the 404 below.
    if (f & VORN_FAKE_DNS_FAIL) return fail_open(r, VORN_XPORT_DNS, "fake: DNS failure", out);
    if (f & VORN_FAKE_REFUSED)
        return fail_open(r, VORN_XPORT_REFUSED, "fake: connection refused", out);
    if (f & VORN_FAKE_TIMEOUT) return fail_open(r, VORN_XPORT_TIMEOUT, "fake: timeout", out);
    *out = reinterpret_cast<vorn_response *>(r);
    if (f & VORN_FAKE_NOT_FOUND) {
        r->status = 404;
        r->entity_length = -1;
        return 0;
    }
    if (f & VORN_FAKE_NO_ACCEPT_RANGES) r->accept_ranges = 0;
    if (f & VORN_FAKE_TRICKLE) r->trickle = 1;

    // body_end stays 0, so reading a HEAD answer gives nothing. Later assignments win: a false
    // entity length replaces the unknown -1, and the short one replaces the wrong one.
    if (req->head) {
        r->status = 200;
        r->content_length = s->size;
        if (f & VORN_FAKE_UNKNOWN_LENGTH) r->content_length = r->entity_length = -1;
        if (f & VORN_FAKE_WRONG_ENTITY_LENGTH) r->entity_length = 2 * s->size + 1000;
        if (f & VORN_FAKE_SHORT_ENTITY_LENGTH) r->entity_length = s->size / 2;
        return 0;
    }
    if (f & VORN_FAKE_ALWAYS_416) {
        r->status = 416;
        return 0;
    }
    // The requested range is dropped: cursor stays 0 from calloc and the answer is a 200 with
    // range_start and range_end left at -1.
    if (f & (VORN_FAKE_IGNORE_RANGE_ADVERTISED | VORN_FAKE_IGNORE_RANGE)) {
        if (f & VORN_FAKE_IGNORE_RANGE_ADVERTISED) r->accept_ranges = 1;
        r->status = 200;
        r->content_length = s->size;
        r->body_end = s->size;
        if (f & VORN_FAKE_TRUNCATE) r->cut = s->size / 2;
        return 0;
    }
    if (req->start < 0) {
        r->status = 200;
        r->content_length = s->size;
        r->body_end = s->size;
        if (f & VORN_FAKE_UNKNOWN_LENGTH) r->content_length = r->entity_length = -1;
        return 0;
    }
    // A negative end means up to the last byte. With size 100, a request for 90 to 200 is clamped
    // to last 99, giving body 10 and body_end 100. A start of 100 gets 416, as does any start on
    // an empty resource.
    int64_t last = req->end < 0 ? s->size - 1 : req->end;
    if (req->start >= s->size || last < req->start) {
        r->status = 416;
        return 0;
    }
    if (last > s->size - 1) last = s->size - 1;
    const int64_t body = last - req->start + 1;
    r->status = 206;
    r->range_start = req->start;
    r->range_end = last;
    r->content_length = body;
    r->cursor = req->start;
    r->body_end = last + 1;
    // For bytes 0 to 9 of 100, the short form claims a total of 10 and the wrong one 1200. Short
    // wins when both are set, and an unknown length overrides either.
    if (f & (VORN_FAKE_WRONG_ENTITY_LENGTH | VORN_FAKE_SHORT_ENTITY_LENGTH))
        r->entity_length = (f & VORN_FAKE_SHORT_ENTITY_LENGTH) ? last + 1 : 2 * s->size + 1000;
    if (f & VORN_FAKE_UNKNOWN_LENGTH) r->content_length = r->entity_length = -1;
    if (f & VORN_FAKE_TRUNCATE) r->cut = body / 2;
    return 0;
}

int fake_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    *out_n = 0;
    fake_response *r = resp_of(resp);
    if (!r || !buf || r->xport != 0) return -1;
    if (r->status != 200 && r->status != 206) return 0;
    int64_t avail = r->body_end - r->cursor;
    if (avail <= 0) return 0;
    // Compared unsigned, since a cap above INT64_MAX would turn negative as int64_t; avail is
    // positive here.
    int64_t n = (uint64_t)cap < (uint64_t)avail ? (int64_t)cap : avail;
    if (r->trickle && n > 1) n = 1;
    // A cut body ends like a finished one, with 0 returned and no bytes. A 10-byte range is cut
    // after 5, while its content_length, when known, still says 10.
    if (r->cut >= 0) {
        int64_t left = r->cut - r->delivered;
        if (left <= 0) return 0;
        if (n > left) n = left;
    }
    memcpy(buf, r->server->data + r->cursor, (size_t)n);
    r->cursor += n;
    r->delivered += n;
    r->from_wire += n;
    *out_n = (size_t)n;
    return 0;
}

void fake_close(vorn_response *resp) { free(resp_of(resp)); }
int fake_http_status(vorn_response *r) { return resp_of(r)->status; }
int64_t fake_content_length(vorn_response *r) { return resp_of(r)->content_length; }
int64_t fake_entity_length(vorn_response *r) { return resp_of(r)->entity_length; }
int fake_accept_ranges(vorn_response *r) { return resp_of(r)->accept_ranges; }
int64_t fake_range_start(vorn_response *r) { return resp_of(r)->range_start; }
int64_t fake_range_end(vorn_response *r) { return resp_of(r)->range_end; }
int fake_xport(vorn_response *r) { return resp_of(r)->xport; }
const char *fake_err_msg(vorn_response *r) { return resp_of(r)->msg[0] ? resp_of(r)->msg : NULL; }
int64_t fake_bytes_from_wire(vorn_response *r) { return resp_of(r)->from_wire; }

} /* namespace */

extern "C" {

VORN_API vorn_backend vorn_backend_fake_mode(const void *data, size_t size, int flags) {
    vorn_backend b;
    memset(&b, 0, sizeof b);
    // Each failure returns the zeroed record, so a NULL ctx is the sign of it.
    if (size > (size_t)INT64_MAX) return b;
    fake_server *s = static_cast<fake_server *>(calloc(1, sizeof(fake_server)));
    if (!s) return b;
    /* Zero-filled, so a NULL data serves zeros. */
    s->data = static_cast<unsigned char *>(calloc(size > 0 ? size : 1, 1));
    if (!s->data) {
        free(s);
        return b;
    }
    if (data && size > 0) memcpy(s->data, data, size);
    s->size = (int64_t)size;
    s->flags = flags;
    s->owns_data = 1;

    b.ctx = s;
    b.open = fake_open;
    b.read = fake_read;
    b.close = fake_close;
    b.http_status = fake_http_status;
    b.content_length = fake_content_length;
    b.entity_length = fake_entity_length;
    b.accept_ranges = fake_accept_ranges;
    b.range_start = fake_range_start;
    b.range_end = fake_range_end;
    b.xport = fake_xport;
    b.err_msg = fake_err_msg;
    b.bytes_from_wire = fake_bytes_from_wire;
    return b;
}

VORN_API vorn_backend vorn_backend_fake(const void *data, size_t size) {
    return vorn_backend_fake_mode(data, size, 0);
}

// Clearing ctx makes a second call on this record do nothing; other copies of the record keep the
// old pointer.
VORN_API void vorn_backend_fake_free(vorn_backend *b) {
    if (!b || !b->ctx) return;
    fake_server *s = static_cast<fake_server *>(b->ctx);
    if (s->owns_data) free(s->data);
    free(s);
    b->ctx = NULL;
}

} /* extern "C" */
