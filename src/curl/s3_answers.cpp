/*
 * An object store's refusals: a status of 400 or more (not 404 or 416)
 * whose body is S3's XML error document turns into a failed open whose
 * text names the error's Code and what to do about it (s3_errors.cpp), so
 * that a user reading "SignatureDoesNotMatch" knows to check the secret
 * key rather than the network.
 */
#include "curl_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vcurl {

namespace {

/* Bytes of an error body read; S3's documents are well under 1 KiB, but a
 * SignatureDoesNotMatch one quotes the canonical request. */
constexpr size_t kBodyMax = 16384;

/* Reads what r's body holds, up to cap bytes. */
size_t read_body(vorn_response *r, char *buf, size_t cap) {
    size_t n = 0, got = 0;
    while (n < cap && op_read(r, buf + n, cap - n, &got) == 0 && got > 0) n += got;
    return n;
}

}  // namespace

const char *op_signed_err_msg(vorn_response *resp) {
    const char *masked = op_err_msg(resp);
    if (!masked) return NULL;
    response *r = reinterpret_cast<response *>(resp);
    const vcurl_sigv4_keys *k = r->ctx->sigv4;
    const char *keys[] = {k->secret_key, k->session_token, k->access_key_id};
    char text[sizeof r->errshown];
    vcurl_hide_keys(masked, keys, 3, text, sizeof text);
    memcpy(r->errshown, text, sizeof text);
    return r->errshown;
}

int op_signed_open(void *ctx, const vorn_request *req, vorn_response **out) {
    if (op_open(ctx, req, out) != 0) return -1;
    return signed_refusal(ctx, req, out);
}

int signed_refusal(void *ctx, const vorn_request *req, vorn_response **out) {
    response *r = reinterpret_cast<response *>(*out);
    const int status = r->final_head.status;
    if (status < 400 || status == 404 || status == 416) return 0;

    /* A HEAD's refusal has no body: the same request as a GET of byte 0
     * brings the document. */
    char *body = static_cast<char *>(malloc(kBodyMax));
    if (!body) return 0;
    size_t n = 0;
    if (req->head) {
        vorn_request get = *req;
        get.head = 0;
        get.start = 0;
        get.end = 0;
        vorn_response *g = NULL;
        if (op_open(ctx, &get, &g) == 0 &&
            reinterpret_cast<response *>(g)->final_head.status >= 400)
            n = read_body(g, body, kBodyMax);
        if (g) op_close(g);
    } else {
        n = read_body(*out, body, kBodyMax);
    }
    context *c = static_cast<context *>(ctx);
    char text[CURL_ERROR_SIZE];
    const bool named =
        vcurl_s3_refusal_text(status, body, n, c->sigv4->access_key_id, text, sizeof text);
    free(body);
    if (!named) return 0; /* the answer stands, its body spent */
    lock(c);
    fail_open(r, text);
    unlock(c);
    return -1;
}

}  // namespace vcurl
