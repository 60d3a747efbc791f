/*
 * One request on libcurl: open turns the vorn_request into a transfer on a
 * slot from the context's pool and runs it until the final response's
 * header lines are in, then holds the answer against the range it asked for
 * (judge.cpp); read pulls body bytes on demand, never past what the headers
 * promised; close ends the transfer and gives the slot back.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

inline vcurl_response *resp_of(vorn_response *r) { return reinterpret_cast<vcurl_response *>(r); }

size_t on_header(char *line, size_t size, size_t nitems, void *user) {
    vcurl_response *r = static_cast<vcurl_response *>(user);
    size_t n = size * nitems;
    if (!r->body_started) vcurl_head_line(&r->head, line, n);
    return n;
}

/* The judgement is made once, when the final answer's header lines are
 * complete: at its first body chunk, or at the end of open for a body that
 * never came. A HEAD needs none. */
void judge(vcurl_response *r) {
    if (r->judged) return;
    r->judged = 1;
    if (!r->req_head) r->verdict = vcurl_judge(&r->head, r->req_start, r->req_end);
}

/* See the diagram at vcurl_response: the chunk goes to the waiting read's
 * buffer, the rest into pend; with pend still full, the chunk is refused
 * and libcurl keeps it until read unpauses the transfer. A chunk that
 * crosses verdict.limit is cut there, and the write error that follows ends
 * the transfer (collect_done counts it a success). */
size_t on_body(char *data, size_t size, size_t nmemb, void *user) {
    vcurl_response *r = static_cast<vcurl_response *>(user);
    size_t n = size * nmemb;
    if (!r->body_started) {
        r->body_started = 1;
        judge(r);
    }
    if (n == 0) return 0;
    if (r->verdict.fail) return 0;  /* none of it reaches the caller: open fails */
    if (r->pend_len > 0) {
        r->paused = 1;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = n;
    if (r->verdict.limit >= 0) {
        int64_t room = r->verdict.limit - r->from_wire;
        if (room < int64_t(take)) {
            take = room > 0 ? size_t(room) : 0;
            r->capped = 1;
        }
    }
    size_t k = 0;
    if (r->dest && r->dest_n < r->dest_cap) {
        k = r->dest_cap - r->dest_n;
        if (k > take) k = take;
        memcpy(r->dest + r->dest_n, data, k);
        r->dest_n += k;
    }
    size_t rest = take - k;
    if (rest > 0) {
        if (rest > r->pend_cap) {
            unsigned char *p = static_cast<unsigned char *>(realloc(r->pend, rest));
            if (!p) {
                r->capped = 0;
                return 0;  /* libcurl fails the transfer with a write error */
            }
            r->pend = p;
            r->pend_cap = rest;
        }
        memcpy(r->pend, data + k, rest);
        r->pend_off = 0;
        r->pend_len = rest;
    }
    r->from_wire += int64_t(take);
    return take == n ? n : 0;
}

bool set_options(vcurl_ctx *c, vcurl_response *r, const vorn_request *req) {
    CURL *e = r->easy;
    bool ok = true;
    auto opt = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

    opt(curl_easy_setopt(e, CURLOPT_URL, req->url));
    opt(curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char *>(r)));
    opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf));
    opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    /* One stream per connection, so pausing a transfer stops the socket
     * being read and nothing piles up behind a paused response. */
    opt(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
    /* Chunks of the size the curl tool reads in: fewer wake-ups per byte on
     * fast links, and still one bounded chunk held per response. */
    opt(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(VCURL_CHUNK_BYTES)));
    opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
    opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, r));
    opt(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
    opt(curl_easy_setopt(e, CURLOPT_HEADERDATA, r));
    opt(curl_easy_setopt(e, CURLOPT_SHARE, c->share));

    opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, long(c->follow)));
    if (c->follow) opt(curl_easy_setopt(e, CURLOPT_MAXREDIRS, c->max_redirects));
    if (c->connect_ms) opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, c->connect_ms));
    if (c->total_ms) opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, c->total_ms));
    if (c->stall_s) {
        opt(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
        opt(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, c->stall_s));
    }
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, c->insecure ? 0L : 1L));
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c->insecure ? 0L : 2L));
    if (c->ca_file) opt(curl_easy_setopt(e, CURLOPT_CAINFO, c->ca_file));
    /* An empty proxy string also keeps libcurl from reading proxy settings
     * from the environment. */
    opt(curl_easy_setopt(e, CURLOPT_PROXY, c->proxy ? c->proxy : ""));
    if (c->user_agent) opt(curl_easy_setopt(e, CURLOPT_USERAGENT, c->user_agent));

    if (req->head) opt(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    if (req->start >= 0) {
        if (req->end >= 0)
            snprintf(r->range, sizeof r->range, "%lld-%lld", (long long)req->start,
                     (long long)req->end);
        else
            snprintf(r->range, sizeof r->range, "%lld-", (long long)req->start);
        opt(curl_easy_setopt(e, CURLOPT_RANGE, r->range));
    }
    if (req->headers) {
        for (int32_t i = 0; i < req->nheaders && ok; ++i) {
            if (!req->headers[i]) continue;
            struct curl_slist *l = curl_slist_append(r->headers, req->headers[i]);
            if (!l) ok = false;
            else r->headers = l;
        }
        if (r->headers) opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers));
    }
    return ok;
}

/* Header values may carry credentials: wipe the copies before freeing them. */
void free_headers(struct curl_slist *l) {
    for (struct curl_slist *p = l; p; p = p->next) {
        volatile char *s = p->data;
        while (*s) *s++ = 0;
    }
    curl_slist_free_all(l);
}

void set_error(vcurl_response *r, CURLcode rc) {
    long os_errno = 0;
    curl_easy_getinfo(r->easy, CURLINFO_OS_ERRNO, &os_errno);
    r->xport = vcurl_xport_kind(rc, os_errno);
    if (!r->errbuf[0]) {
        const char *text = curl_easy_strerror(rc);
        size_t n = strlen(text);
        if (n >= sizeof r->errbuf) n = sizeof r->errbuf - 1;
        memcpy(r->errbuf, text, n);
        r->errbuf[n] = '\0';
    }
}

/* Ends the transfer where it stands and leaves r as a failed open that
 * describes itself with text, kind generic. Nothing it received is handed
 * over. */
int fail_open(vcurl_response *r, const char *text) {
    if (r->in_multi) curl_multi_remove_handle(r->multi, r->easy);
    r->in_multi = 0;
    r->done = 1;
    r->result = CURLE_RANGE_ERROR;
    r->pend_len = 0;
    r->xport = VCURL_XPORT_GENERIC;
    snprintf(r->errbuf, sizeof r->errbuf, "%s", text);
    return -1;
}

}  // namespace

int vcurl_open(void *ctx, const vorn_request *req, vorn_response **out) {
    *out = NULL;
    vcurl_ctx *c = static_cast<vcurl_ctx *>(ctx);
    if (!c || !req || !req->url) return -1;
    vcurl_response *r = static_cast<vcurl_response *>(calloc(1, sizeof(vcurl_response)));
    if (!r) return -1;
    r->ctx = c;
    r->req_head = req->head ? 1 : 0;
    r->req_start = req->start;
    r->req_end = req->start >= 0 ? req->end : -1;
    r->verdict.limit = -1;
    vcurl_head_reset(&r->head);
    vcurl_head_reset(&r->final_head);
    vcurl_slot slot;
    if (vcurl_take_slot(c, &slot) != 0) {
        free(r);
        return -1;
    }
    r->easy = slot.easy;
    r->multi = slot.multi;
    *out = reinterpret_cast<vorn_response *>(r);

    if (!set_options(c, r, req)) {
        r->done = 1;
        r->result = CURLE_OUT_OF_MEMORY;
        set_error(r, r->result);
        return -1;
    }
    CURLMcode mc = curl_multi_add_handle(r->multi, r->easy);
    if (mc != CURLM_OK) {
        r->done = 1;
        r->result = CURLE_FAILED_INIT;
        snprintf(r->errbuf, sizeof r->errbuf, "%s", curl_multi_strerror(mc));
        set_error(r, r->result);
        return -1;
    }
    r->in_multi = 1;

    /* The final response's header lines are complete once its first body
     * bytes arrive or the transfer ends (a HEAD, an empty body, a failure);
     * a redirect's own body is never handed over. */
    vcurl_drive(r, VCURL_WANT_BODY);
    /* A failure before any body byte may have cut the header lines short:
     * the failure is the answer then, not what the lines said so far. A
     * verdict made at the first body chunk stands (its write error is ours). */
    if (r->done && r->result != CURLE_OK && r->from_wire == 0 && !r->verdict.fail) {
        set_error(r, r->result);
        return -1;
    }
    judge(r);
    if (r->verdict.fail) return fail_open(r, r->verdict.fail);
    if (r->verdict.measure) {
        /* A 200 at an offset without a length: the whole resource from byte
         * 0. When all of it is in hand by now, its length is known, and the
         * answer shows the full-resource shape (content length = entity
         * length) the core turns away; otherwise it cannot be told from the
         * requested bytes, and the open fails. */
        vcurl_drive(r, VCURL_WANT_END);
        if (!r->done || r->result != CURLE_OK)
            return fail_open(r, VCURL_IGNORED_RANGE_TEXT);
        r->head.content_length = r->from_wire;
    }
    r->final_head = r->head;
    long code = 0;
    if (curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        r->final_head.status = int32_t(code);
    if (r->final_head.status >= 200 && r->final_head.status <= 299 &&
        r->final_head.status != 206) {
        /* A Content-Range means nothing on a 2xx other than 206: the body is
         * the whole resource, and Content-Length its size. */
        r->final_head.range_start = r->final_head.range_end = r->final_head.range_total = -1;
    }
    return 0;
}

int vcurl_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    vcurl_response *r = resp_of(resp);
    if (r->pend_len > 0) {
        size_t k = r->pend_len < cap ? r->pend_len : cap;
        memcpy(buf, r->pend + r->pend_off, k);
        r->pend_off += k;
        r->pend_len -= k;
        *out_n = k;
        return 0;
    }
    if (!r->done) {
        r->dest = static_cast<unsigned char *>(buf);
        r->dest_cap = cap;
        r->dest_n = 0;
        if (r->paused) {
            /* Hands libcurl's held chunk straight to on_body. */
            r->paused = 0;
            CURLcode rc = curl_easy_pause(r->easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) {
                /* A chunk cut at the limit fails the write on purpose. */
                r->done = 1;
                r->result = r->capped ? CURLE_OK : rc;
            }
        }
        if (r->dest_n == 0 && !r->done) vcurl_drive(r, VCURL_WANT_DEST);
        size_t got = r->dest_n;
        r->dest = NULL;
        r->dest_cap = r->dest_n = 0;
        if (got > 0) {
            *out_n = got;
            return 0;
        }
    }
    if (r->result != CURLE_OK) return -1;
    *out_n = 0;
    return 0;
}

void vcurl_close(vorn_response *resp) {
    vcurl_response *r = resp_of(resp);
    /* Removing an unfinished transfer aborts it; libcurl then closes its
     * connection rather than reuse one with body bytes still on it. */
    if (r->in_multi) curl_multi_remove_handle(r->multi, r->easy);
    vcurl_slot slot;
    slot.easy = r->easy;
    slot.multi = r->multi;
    vcurl_give_slot(r->ctx, slot, !r->spoiled);
    free_headers(r->headers);
    free(r->pend);
    free(r);
}

int vcurl_http_status(vorn_response *resp) { return resp_of(resp)->final_head.status; }
int64_t vcurl_content_length(vorn_response *resp) {
    return resp_of(resp)->final_head.content_length;
}
int64_t vcurl_entity_length_op(vorn_response *resp) {
    return vcurl_entity_length(&resp_of(resp)->final_head);
}
int vcurl_accept_ranges(vorn_response *resp) { return resp_of(resp)->final_head.accept_ranges; }
int64_t vcurl_range_start(vorn_response *resp) { return resp_of(resp)->final_head.range_start; }
int64_t vcurl_range_end(vorn_response *resp) { return resp_of(resp)->final_head.range_end; }
int vcurl_xport(vorn_response *resp) { return resp_of(resp)->xport; }
const char *vcurl_err_msg(vorn_response *resp) {
    const vcurl_response *r = resp_of(resp);
    return r->errbuf[0] ? r->errbuf : NULL;
}
int64_t vcurl_bytes_from_wire(vorn_response *resp) { return resp_of(resp)->from_wire; }
