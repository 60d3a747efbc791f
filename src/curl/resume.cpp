/*
 * Bodies that go on past their first exchange: a body that broke off is
 * resumed from its next byte, and an open-ended GET over HTTP/2 is asked in
 * pieces, each next piece a planned resume:
 *
 *   read:  body breaks off at byte K of the answer's L
 *            └─> GET bytes=(at+K)-(at+L-1), If-Range ──> same body, on
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace vcurl {

/* The last byte of the piece that starts at `at`: the pieces grow fourfold
 * from kPieceFirst to kPieceMax, so a body abandoned early
 * costs little and a long one few requests (what a stream can have in
 * flight is bounded by its window anyway). */
int64_t piece_end(const response *r, int64_t at, int64_t last) {
    int64_t size = kPieceFirst;
    for (int32_t i = 0; i < r->npieces && size < kPieceMax; ++i) size *= 4;
    const int64_t end = at <= INT64_MAX - size ? at + size - 1 : INT64_MAX - 1;
    return last >= 0 && last < end ? last : end;
}

/* Where the body of an accepted GET answer sits in the resource, and how
 * long it was promised to be, for resuming it. Bodies of other statuses,
 * of unknown length, or of a 200 at an offset (turned away by vorn) are
 * not resumed. The answer to the first piece of an open-ended GET is shown
 * as the whole answer it stands for: to the end of the resource. */
void note_body(response *r) {
    answer_head *h = &r->final_head;
    r->body_len = -1;
    if (r->req_head || h->status < 200 || h->status > 299) return;
    if (h->status == 206 && r->in_pieces) {
        r->body_at = h->range_start;
        if (h->range_total < 0 || h->range_end >= h->range_total - 1) {
            r->in_pieces = 0; /* all of it, or no end to ask up to */
        } else {
            h->range_end = h->range_total - 1;
            h->content_length = h->range_total - h->range_start;
            r->body_len = h->content_length;
            return;
        }
    }
    if (h->status == 206) {
        r->body_at = h->range_start;
    } else {
        if (r->req_start > 0) return;
        r->body_at = 0;
    }
    /* A 200 without a length promised nothing: its body ends where it ends
     * (the limit of a bounded GET from 0 only cuts it). */
    if (h->status != 206 && h->content_length < 0 && !r->verdict.measure) return;
    r->body_len = r->verdict.measure ? r->from_wire : r->verdict.limit;
}

/* The piece running ended where it was asked to, before the body does. */
bool piece_done(const response *r) {
    return r->in_pieces && r->done && r->result == CURLE_OK && r->hit == limit_hit::none &&
           r->from_wire == r->req_end - r->body_at + 1 && r->from_wire < r->body_len;
}

bool body_broke(const response *r) {
    return r->done && r->body_len >= 0 && r->from_wire < r->body_len && !r->capped &&
           r->hit == limit_hit::none && (r->result == CURLE_OK || retryable_failure(r->result));
}

int give_up(response *r) {
    drop_ahead(r);
    stop_exchange(r);
    r->gave_up = 1;
    if (r->result == CURLE_OK) r->result = CURLE_PARTIAL_FILE;
    return -1;
}

namespace {

/* The read's deadline would pass before the next resumed request. */
int give_up_timed_out(response *r) {
    r->result = CURLE_OPERATION_TIMEDOUT;
    r->xport = VORN_XPORT_TIMEOUT;
    snprintf(r->errbuf, sizeof r->errbuf, "Operation timed out after %ld milliseconds",
             r->ctx->total_ms);
    return give_up(r);
}

}  // namespace

namespace {

/* If-Range on the first answer's validator, for every request of the rest
 * of the body, and what a resumed answer must match; false when memory
 * runs out. */
bool set_range_condition(response *r) {
    const char *etag = strong_etag(&r->final_head);
    const char *lm = r->final_head.last_modified;
    char line[kEtagMax + 16];
    const char *cond = NULL;
    if (etag || lm[0]) {
        snprintf(line, sizeof line, "If-Range: %s", etag ? etag : lm);
        cond = line;
    }
    if (!set_own_line(r, cond)) return false;
    r->want.entity_length = entity_length(&r->final_head);
    r->want.etag = r->final_head.etag; /* a weak one too: compared, never sent */
    r->want.last_modified = lm;
    return true;
}

/* A copy of the caller's lines with If-Range on the first answer's
 * validator, for a piece asked while another runs; NULL when memory runs
 * out or there are no lines at all (the piece is then asked in turn). */
struct curl_slist *piece_lines(const response *r) {
    struct curl_slist *out = NULL;
    for (const struct curl_slist *p = r->headers; p && p != r->own; p = p->next) {
        struct curl_slist *n = curl_slist_append(out, p->data);
        if (!n) {
            free_headers(out);
            return NULL;
        }
        out = n;
    }
    const char *etag = strong_etag(&r->final_head);
    const char *lm = r->final_head.last_modified;
    if (etag || lm[0]) {
        char line[kEtagMax + 16];
        snprintf(line, sizeof line, "If-Range: %s", etag ? etag : lm);
        struct curl_slist *n = curl_slist_append(out, line);
        if (!n) {
            free_headers(out);
            return NULL;
        }
        out = n;
    }
    return out;
}

/* The piece asked ahead takes the place of the one that just ended, when
 * its answer continues the body: a 206 from the next byte, of the same
 * resource (judge_resume), within its range. Its easy handle becomes the
 * response's, the bytes it brought wait in pend, and the piece after it is
 * asked. False, with nothing changed, when it cannot (it is then dropped,
 * and the piece asked the ordinary way). */
bool adopt_ahead(response *r) {
    ahead_piece &a = r->ahead;
    const int64_t before = r->from_wire;
    if (a.start != r->body_at + before) return false;
    drive(r, wait_for::ahead);
    if (!a.body_started || r->hit != limit_hit::none) return false;
    r->want.next = a.start;
    r->want.end = a.end;
    body_verdict v = judge_resume(&a.head, &r->want);
    if (v.fail || a.code != 206 || !a.head.complete) return false;
    if (v.limit >= 0) v.limit += r->want.next - r->body_at;
    if (v.limit >= 0 && before + int64_t(a.len) > v.limit) return false;
    take_back(r); /* the piece that ended */
    CURL *old = r->easy;
    r->easy = a.easy;
    r->lane_cur = 1 - r->lane_cur;
    r->in_engine = a.in_engine;
    r->added = a.added;
    r->done = a.done;
    r->result = a.result;
    r->accounted = a.accounted;
    r->multiplexed = 1;
    r->paused = r->capped = 0;
    r->body_started = r->judged = 1;
    r->verdict = v;
    r->head = a.head;
    r->code = a.code;
    r->redirect[0] = '\0';
    r->req_head = 0;
    r->req_start = a.start;
    r->req_end = a.end;
    r->resuming = 1;
    r->hit = limit_hit::none;
    r->exchange_base = before;
    r->errbuf[0] = '\0';
    unsigned char *held = r->pend;
    const size_t held_cap = r->pend_cap;
    r->pend = a.buf;
    r->pend_cap = a.cap;
    r->pend_off = 0;
    r->pend_len = a.len;
    r->from_wire = before + int64_t(a.len);
    r->progress += a.progress;
    struct curl_slist *spent = r->signed_lines, *spent_lines = r->piece_lines;
    r->signed_lines = a.signed_lines;
    r->piece_lines = a.lines;
    memset(&a, 0, sizeof a);
    a.buf = held;
    a.cap = held_cap;
    give_easy(r->ctx, old);
    free_headers(spent);
    free_headers(spent_lines);
    return true;
}

}  // namespace

void ask_ahead(response *r) {
    context *c = r->ctx;
    ahead_piece &a = r->ahead;
    if (!r->in_pieces || !r->multiplexed || r->foreign || a.easy || r->body_len < 0 ||
        r->req_end < 0)
        return;
    /* Once the reader has taken half of the piece: a reader that reseeks
     * after a few small reads never pays for a piece it would not read. */
    const int64_t taken = r->body_at + r->from_wire - int64_t(r->pend_len) - r->req_start;
    if (2 * taken < r->req_end - r->req_start + 1) return;
    const int64_t next = r->req_end + 1;
    const int64_t last = r->body_at + r->body_len - 1;
    if (next > last) return;
    /* Lines of its own: the running piece's transfer holds the response's. */
    struct curl_slist *lines = piece_lines(r);
    if (!lines) return;
    a.easy = take_easy(c);
    if (!a.easy) {
        free_headers(lines);
        return;
    }
    unsigned char *buf = a.buf;
    const size_t cap = a.cap;
    CURL *easy = a.easy;
    memset(&a, 0, sizeof a);
    a.buf = buf;
    a.cap = cap;
    a.easy = easy;
    a.lines = lines;
    head_reset(&a.head);
    a.start = next;
    a.end = piece_end(r, next, last);
    r->npieces++;
    if (!set_ahead_options(c, r, a.start, a.end)) {
        drop_ahead(r);
        return;
    }
    hand_over_ahead(r);
    count_add(c, count::request, 1);
}

void drop_ahead(response *r) {
    ahead_piece &a = r->ahead;
    if (!a.easy) return;
    take_back_ahead(r);
    give_easy(r->ctx, a.easy);
    free_headers(a.signed_lines);
    free_headers(a.lines);
    a.signed_lines = a.lines = NULL;
    a.easy = NULL;
    a.len = 0;
    a.progress = 0;
    r->npieces--;
}

/*
 * Asks for the rest of a body that broke off, from its next byte to the end
 * its answer promised, on the validator that answer gave:
 *
 *   body_at            body_at + from_wire                 body_at+body_len-1
 *   |==== delivered ====|--------- asked again: bytes=N-E ----------|
 *
 * Returns 0 once a resumed exchange brings bytes (they wait in pend, or
 * come with the next drive), or -1 when the resource changed, the answer
 * cannot continue the body, a limit of the read was hit, or max_retries
 * resumed requests in a row failed: brought nothing, or broke off again
 * before kResumeMinBytes (so a server that sends a byte a request
 * cannot keep a read going).
 */
int resume(response *r, bool planned) {
    context *c = r->ctx;
    if (!planned && r->resumed_from >= 0) {
        /* The exchange that broke was a resumed one: did it bring enough? */
        if (r->from_wire - r->resumed_from >= kResumeMinBytes)
            r->resume_fails = 0;
        else
            r->resume_fails++;
    }
    if (!set_range_condition(r)) return give_up(r);
    if (planned && r->ahead.easy && adopt_ahead(r)) return 0;
    drop_ahead(r);
    const int64_t last = r->body_at + r->body_len - 1;
    int64_t after = -1;
    for (int32_t attempt = 0;; ++attempt) {
        /* The next piece is asked once as planned; only if that fails is
         * it a resume like any other. */
        const bool next_piece = planned && attempt == 0;
        if (!next_piece && (!c->resume || r->resume_fails >= c->max_retries)) return give_up(r);
        if (!next_piece && r->resume_fails > 0) {
            const long wait = wait_within(&r->limits, now_ms(),
                                          backoff_ms(r->resume_fails - 1, c->retry_delay_ms,
                                                     c->retry_max_ms, after, &r->rng));
            if (wait < 0) return give_up_timed_out(r);
            pause_ms(r, wait);
        }
        const int64_t before = r->from_wire;
        r->want.next = r->body_at + before;
        r->want.end = r->in_pieces ? piece_end(r, r->want.next, last) : last;
        if (r->in_pieces) r->npieces++;
        if (!next_piece) count_add(c, count::resume, 1);
        back_to_opened_url(r);
        if (start_exchange(r, 0, r->want.next, r->want.end, 1) != 0) return give_up(r);
        if (await_answer(r) != 0) return give_up(r);
        if (r->hit != limit_hit::none) {
            set_error(r, r->result);
            return give_up(r);
        }
        if (headers_cut(r)) {
            r->resume_fails++; /* brought nothing */
            after = -1;
            continue;
        }
        judge(r); /* an answer without a body was not judged yet */
        if (r->verdict.changed) {
            count_add(c, count::change, 1);
            snprintf(r->errbuf, sizeof r->errbuf, "%s", kChangedText);
            return give_up(r);
        }
        if (r->verdict.fail && !r->verdict.retry) return give_up(r);
        if (r->from_wire > before) {
            if (!next_piece) r->resumed_from = before;
            return 0;
        }
        after = r->verdict.retry ? retry_after_ms(r->head.retry_after, time(NULL)) : -1;
        r->resume_fails++;
    }
}

}  // namespace vcurl
