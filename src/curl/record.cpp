/*
 * The transport record's operations: open turns the vorn_request into a
 * response and runs its first exchange (exchange.cpp) until the final
 * answer's header lines are in; read hands over body bytes, resuming a
 * body that broke off (resume.cpp), never past what the headers promised;
 * close ends the transfer and gives the easy handle back to the pool. Each
 * runs with the engine's lock held, let go only while it waits.
 */
#include "curl_internal.h"
#include "url_mask.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace vcurl {

namespace {

inline response *resp_of(vorn_response *r) { return reinterpret_cast<response *>(r); }

/* Whether r is used in a child of fork, where the engine thread is not:
 * it then fails, once and for all, without touching the engine. */
bool forked(response *r) {
    if (r->forked) return true;
    if (forks_seen() == r->ctx->eng.forks || getpid() == r->ctx->eng.pid) return false;
    r->forked = 1;
    r->done = 1;
    r->gave_up = 1;
    r->result = CURLE_FAILED_INIT;
    r->xport = kXportGeneric;
    snprintf(r->errbuf, sizeof r->errbuf, "%s", kForkedText);
    return true;
}

/* The three operations below run with the engine's lock held (engine.cpp),
 * let go only while they wait. */
int open_locked(response *r, const vorn_request *req) {
    context *c = r->ctx;
    r->easy = take_easy(c);
    if (!r->easy) {
        r->done = 1;
        r->result = CURLE_OUT_OF_MEMORY;
        r->xport = kXportGeneric;
        snprintf(r->errbuf, sizeof r->errbuf, "%s", curl_easy_strerror(r->result));
        return -1;
    }
    if (!caller_lines_ok(req) || c->proxy_error || c->sign_error) {
        r->done = 1;
        r->result = CURLE_BAD_FUNCTION_ARGUMENT;
        r->xport = kXportGeneric;
        snprintf(r->errbuf, sizeof r->errbuf, "%s",
                 c->proxy_error  ? c->proxy_error
                 : c->sign_error ? c->sign_error
                                 : kBadHeaderText);
        return -1;
    }
    r->key = key_of(r->url, req->headers, req->nheaders);
    seen_entry seen;
    if (!copy_caller_headers(r, req) ||
        (c->detect_changes && seen_lookup(c, r->key, &seen) == 0 && !set_condition(r, &seen))) {
        r->done = 1;
        r->result = CURLE_OUT_OF_MEMORY;
        set_error(r, r->result);
        return -1;
    }

    const int head = req->head ? 1 : 0;
    int64_t end = req->end;
    /* A bounded range is bounded by itself; an open-ended body starts out
     * holding little ahead of its reader. */
    r->held_max = end < 0 ? kHeldFirst : kHeldMax;
    if (c->pieces && !head && req->start >= 0 && req->end < 0) {
        r->in_pieces = 1;
        end = piece_end(r, req->start, -1);
        r->npieces = 1;
    }
    if (run_with_retries(r, head, req->start, end) != EX_ANSWER) return -1;
    if (head && c->head_fallback && probe_needs_fallback(&r->final_head)) head_fallback(r);
    if (c->detect_changes && seen_check(c, r->key, &r->final_head, r->sent_condition, &r->pinned)) {
        count_add(c, count::change, 1);
        fail_open(r, kChangedText);
        return -1;
    }
    note_body(r);
    return 0;
}

/* Waits until the engine's copy running for r, if any, is in. */
void wait_filled(response *r) {
    while (r->filling) {
        r->fill_wait = 1;
        sleep_for(r, -1);
    }
}

/* Up to cap of the bytes held, copied into buf with the lock let go (the
 * engine only adds past them meanwhile); how many. */
size_t take_held(response *r, void *buf, size_t cap) {
    const size_t k = r->pend_len < cap ? r->pend_len : cap;
    const ring_span from = pend_held_at(r, k);
    r->taking = 1;
    unlock(r->ctx);
    memcpy(buf, from.p[0], from.n[0]);
    if (from.n[1]) memcpy(static_cast<unsigned char *>(buf) + from.n[0], from.p[1], from.n[1]);
    lock(r->ctx);
    r->taking = 0;
    pend_drop(r, k);
    return k;
}

/* The transfer paused for its reader goes on: the reader has taken half of
 * what was held (or all of it, and waits), and may hold more. */
void go_on(response *r) {
    r->paused = 0;
    if (r->held_max < kHeldMax) r->held_max *= 2;
    unpause(r);
}

/* in_open: the open's limits run on. */
int read_locked(response *r, void *buf, size_t cap, size_t *out_n, bool in_open) {
    bool timed = in_open;
    for (;;) {
        /* Bytes on their way into the ring come before any the engine
         * would write into buf. */
        wait_filled(r);
        if (r->pend_len > 0) {
            /* Bytes already here: no wait, no clock, no word to the engine
             * until half of what was held is taken. */
            *out_n = take_held(r, buf, cap);
            if (r->paused && r->pend_len <= r->held_max / 2) go_on(r);
            ask_ahead(r);
            return 0;
        }
        if (!timed) {
            limits_start(&r->limits, now_ms(), r->ctx->total_ms);
            timed = true;
        }
        if (!r->done) {
            /* The engine writes the next bytes straight into buf. */
            r->dest = static_cast<unsigned char *>(buf);
            r->dest_cap = cap;
            r->dest_n = 0;
            r->dest_ready = 0;
            r->seen_ms = -1;
            if (r->paused) go_on(r);
            drive(r, wait_for::dest);
            wait_filled(r);
            size_t got = r->dest_n;
            r->dest = NULL;
            r->dest_cap = r->dest_n = 0;
            if (got > 0) {
                *out_n = got;
                ask_ahead(r);
                return 0;
            }
            if (!r->done) continue;
        }
        if (r->gave_up) return -1;
        if (r->hit != limit_hit::none) {
            set_error(r, r->result);
            return give_up(r);
        }
        if (piece_done(r)) {
            if (resume(r, true) != 0) return -1;
            continue;
        }
        if (body_broke(r) && r->ctx->resume && r->ctx->max_retries > 0) {
            if (resume(r, false) != 0) return -1;
            continue;
        }
        if (r->result != CURLE_OK) return -1;
        *out_n = 0;
        return 0;
    }
}

void close_locked(response *r) {
    drop_ahead(r);
    if (r->in_engine && exchange_complete(r)) {
        /* A reader that took the last byte and closed: the transfer is let
         * end (briefly) rather than aborted, so its HTTP/1.1 connection is
         * kept for the next request. */
        limits_start(&r->limits, now_ms(), kCloseWaitMs);
        stall_restart(&r->limits, r->progress);
        drive(r, wait_for::end);
    }
    take_back(r);
    forget_wakes(r);
    if (r->pinned) seen_unpin(r->ctx, r->key);
    if (r->easy) give_easy(r->ctx, r->easy);
    r->easy = NULL;
}

}  // namespace

int read_raw(response *r, void *buf, size_t cap, size_t *out_n, bool in_open) {
    return read_locked(r, buf, cap, out_n, in_open);
}

response *new_response(context *c, const vorn_request *req) {
    response *r = static_cast<response *>(calloc(1, sizeof(response)));
    if (!r) return NULL;
    r->ctx = c;
    r->lanes[0].owner = r->lanes[1].owner = r;
    r->resumed_from = -1;
    r->accounted = 1; /* no exchange yet */
    r->verdict.limit = -1;
    r->body_len = -1;
    r->held_max = kHeldMax;
    head_reset(&r->head);
    head_reset(&r->final_head);
    /* A signing context opens s3:// names at their store. */
    r->url = c->sigv4 ? vcurl_s3_url(c->sigv4, req->url) : strdup(req->url);
    if (!r->url) {
        free(r);
        return NULL;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    r->rng = (uint64_t(uintptr_t(r)) ^ (uint64_t(now.tv_nsec) << 20) ^ uint64_t(now.tv_sec)) | 1;
    return r;
}

int open_response(response *r, const vorn_request *req) {
    if (forked(r)) return -1;
    context *c = r->ctx;
    limits_start(&r->limits, now_ms(), c->total_ms);
    stall_restart(&r->limits, 0);
    lock(c);
    const int rc = open_locked(r, req);
    unlock(c);
    return rc;
}

int op_open(void *ctx, const vorn_request *req, vorn_response **out) {
    *out = NULL;
    context *c = static_cast<context *>(ctx);
    if (!c || !req || !req->url) return -1;
    response *r = new_response(c, req);
    if (!r) return -1;
    *out = reinterpret_cast<vorn_response *>(r);
    return open_response(r, req);
}

int op_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    response *r = resp_of(resp);
    *out_n = 0;
    if (forked(r)) return -1;
    if (r->ranges) return ranges_read(r, buf, cap, out_n);
    lock(r->ctx);
    const int rc = read_locked(r, buf, cap, out_n, false);
    unlock(r->ctx);
    return rc;
}

void op_close(vorn_response *resp) {
    response *r = resp_of(resp);
    if (!forked(r)) {
        lock(r->ctx);
        close_locked(r);
        unlock(r->ctx);
    }
    free_headers(r->headers);
    free_headers(r->signed_lines);
    free_headers(r->ahead.signed_lines);
    free_headers(r->piece_lines);
    ranges_free(r);
    free(r->url);
    free(r->hop_url);
    free(r->pend);
    free(r->ahead.buf);
    free(r);
}

int op_http_status(vorn_response *resp) { return resp_of(resp)->final_head.status; }
int64_t op_content_length(vorn_response *resp) { return resp_of(resp)->final_head.content_length; }
int64_t op_entity_length(vorn_response *resp) { return entity_length(&resp_of(resp)->final_head); }
int op_accept_ranges(vorn_response *resp) { return resp_of(resp)->final_head.accept_ranges; }
int64_t op_range_start(vorn_response *resp) { return resp_of(resp)->final_head.range_start; }
int64_t op_range_end(vorn_response *resp) { return resp_of(resp)->final_head.range_end; }
int op_xport(vorn_response *resp) { return resp_of(resp)->xport; }
/* libcurl's texts may quote URLs, the proxy's included, with their
 * credentials: what leaves the transport is masked. */
const char *op_err_msg(vorn_response *resp) {
    response *r = resp_of(resp);
    if (!r->errbuf[0]) return NULL;
    mask_text(r->errbuf, r->errshown, sizeof r->errshown);
    return r->errshown;
}
int64_t op_bytes_from_wire(vorn_response *resp) { return resp_of(resp)->from_wire; }

extern "C" VORN_CURL_API const char *vorn_curl_response_validator(vorn_response *resp) {
    if (!resp) return NULL;
    const answer_head *h = &resp_of(resp)->final_head;
    if (h->etag[0]) return h->etag;
    return h->last_modified[0] ? h->last_modified : NULL;
}

}  // namespace vcurl
