/*
 * One exchange on the wire, and the retries of an open: an exchange is one
 * request and its answer on the response's easy handle, run by the engine
 * (engine.cpp). Its callbacks, on the engine's thread, read the header lines
 * and hand body bytes over (see the diagram at response); the caller's side
 * starts it, waits for the final answer following redirects one hop at a
 * time, judges it (judge.cpp), and makes it again after a retryable failure
 * or status:
 *
 *   open:  exchange ──retryable?──> wait, exchange again ... (max_retries)
 *            │ answer
 *            ├─ probe without a length ──> GET bytes=0-0 (probe.cpp)
 *            └─ held against the resource's validator ──> "resource changed"
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace vcurl {

namespace {

void header_line(lane *l, char *line, size_t n) {
    response *r = l->owner;
    if (is_ahead(l)) {
        ahead_piece &a = r->ahead;
        a.progress += int64_t(n);
        if (!a.body_started) head_line(&a.head, line, n);
    } else {
        r->progress += int64_t(n);
        if (!r->body_started) head_line(&r->head, line, n);
    }
    /* A waiting caller moves its stall window when the bytes come. */
    wake_later(r);
}

size_t body_chunk(lane *l, char *data, size_t n, bool *wake);

}  // namespace

/* The callbacks run on the engine's thread without its lock (engine.cpp)
 * and take it for what they touch. */
size_t on_header(char *line, size_t size, size_t nitems, void *user) {
    lane *l = static_cast<lane *>(user);
    const size_t n = size * nitems;
    lock(l->owner->ctx);
    header_line(l, line, n);
    unlock(l->owner->ctx);
    return n;
}

size_t on_body(char *data, size_t size, size_t nmemb, void *user) {
    lane *l = static_cast<lane *>(user);
    response *r = l->owner;
    bool wake = false;
    lock(r->ctx);
    const size_t taken = body_chunk(l, data, size * nmemb, &wake);
    unlock(r->ctx);
    /* With the lock let go, so that the reader does not wake only to wait
     * for it. r cannot go meanwhile: its transfer is in the engine's hands
     * until the engine takes it out, after this callback. */
    if (wake) vcurl::wake(r);
    return taken;
}

/* The judgement is made once, when the final answer's header lines are
 * complete: at its first body chunk, or at the end of open for a body that
 * never came. A HEAD needs none. */
void judge(response *r) {
    if (r->judged) return;
    r->judged = 1;
    if (r->req_head) {
        r->verdict = judge_head(&r->head);
        return;
    }
    if (r->range_list) {
        r->verdict = judge_ranges(&r->head);
        return;
    }
    if (!r->resuming) {
        /* A piece is judged as the open-ended request it stands for, and
         * must end within the piece. */
        r->verdict = judge_answer(&r->head, r->req_start, r->in_pieces ? -1 : r->req_end);
        if (r->in_pieces && !r->verdict.fail && r->head.status == 206 &&
            r->head.range_end > r->req_end)
            r->verdict.fail = kBadRangeText;
        return;
    }
    r->verdict = judge_resume(&r->head, &r->want);
    /* The limit counts the whole body, the bytes before the break too. */
    if (!r->verdict.fail && r->verdict.limit >= 0) r->verdict.limit += r->want.next - r->body_at;
}

namespace {

/* The first body chunk of an answer: its header lines are complete. */
void body_starts(response *r) {
    r->body_started = 1;
    long version = 0;
    r->multiplexed = curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                     version >= CURL_HTTP_VERSION_2_0;
    note_answer(r);
    judge(r);
}

/* The piece asked ahead keeps what it brings until it takes the current
 * piece's place (resume.cpp); it is bounded by the range it asked. */
size_t ahead_body(response *r, char *data, size_t n) {
    ahead_piece &a = r->ahead;
    if (!a.body_started) {
        a.body_started = 1;
        long code = 0;
        if (curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) a.code = code;
        wake_later(r);
    }
    if (n == 0) return 0;
    if (a.len + n > a.cap) {
        size_t cap = a.cap ? a.cap : size_t(kChunkBytes);
        while (cap < a.len + n) cap *= 2;
        void *p = realloc(a.buf, cap);
        if (!p) return 0; /* the piece fails; it is asked again when needed */
        a.buf = static_cast<unsigned char *>(p);
        a.cap = cap;
    }
    memcpy(a.buf + a.len, data, n);
    a.len += n;
    a.progress += int64_t(n);
    return n;
}

}  // namespace

/* See the diagram at response: on the engine's thread, the chunk goes to
 * the waiting read's buffer and the rest into pend; over HTTP/1.1 with
 * pend full, the chunk is refused and libcurl keeps it until read unpauses
 * the transfer. A chunk that crosses verdict.limit is cut there, and the
 * write error that follows ends the transfer (collect_done counts it a
 * success). */
namespace {

/* What the ring holds beside a full buffer before the reader is woken: so
 * that one wake-up serves several reads; below what pauses the transfer.
 * None for an HTTP/2 stream: there the engine's thread, which also
 * decrypts, is what bounds the speed, and a chunk is cheapest to it copied
 * straight into the waiting read's buffer, which stays in cache. */
size_t wake_mark(const response *r) {
    if (r->multiplexed) return 0;
    return r->held_max / 2 < kWakeMark ? r->held_max / 2 : kWakeMark;
}

size_t body_chunk(lane *l, char *data, size_t n, bool *wake) {
    response *r = l->owner;
    if (is_ahead(l)) return ahead_body(r, data, n);
    if (!r->body_started) body_starts(r);
    if (n == 0) return 0;
    if (r->discarding) {
        /* A redirect's body: read off the connection so it can be kept,
         * unless there is more of it than a redirect ever needs. */
        r->discarded += int64_t(n);
        r->progress += int64_t(n);
        return r->discarded > kRedirectBodyMax ? 0 : n;
    }
    if (r->verdict.fail) return 0; /* none of it reaches the caller: open fails */
    /* A body measured within the open (a 200 at an offset without a length)
     * gets one chunk: a longer one is not measured. */
    const bool full = r->verdict.measure || (!r->multiplexed && r->pend_len + n > r->held_max);
    if (r->pend_len > 0 && full) {
        r->paused = 1;
        wake_later(r);
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = n;
    bool cut = false;
    if (r->verdict.limit >= 0) {
        int64_t room = r->verdict.limit - r->from_wire;
        if (room < int64_t(take)) {
            take = room > 0 ? size_t(room) : 0;
            cut = true;
        }
    }
    size_t k = 0;
    if (r->dest && r->dest_n < r->dest_cap) {
        k = r->dest_cap - r->dest_n;
        if (k > take) k = take;
    }
    const size_t rest = take - k;
    if (rest > 0 && r->pend_len + rest > r->pend_cap) {
        if (r->taking) {
            /* The reader is copying out of the ring, which cannot move
             * now: the chunk waits for its next read. */
            r->paused = 1;
            wake_later(r);
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!pend_grow(r, rest)) return 0; /* libcurl fails the transfer: a write error */
    }
    if (cut) r->capped = 1;
    /* A large chunk is copied with the lock let go, into room that is the
     * engine's alone until the counts below say otherwise: the waiting
     * read's buffer past dest_n (the reader waits for filling to end
     * before it looks), and the ring past what it holds (the reader copies
     * out only what it holds). A chunk of the size libcurl mostly hands
     * over is copied faster than a reader would wait for the lock, which
     * then changes hands once per chunk rather than twice. */
    const ring_span to = pend_room_at(r, rest);
    unsigned char *const into = r->dest ? r->dest + r->dest_n : NULL;
    const bool unlocked = take > kLockedCopyMax;
    if (unlocked) {
        r->filling = 1;
        unlock(r->ctx);
    }
    if (k) memcpy(into, data, k);
    if (to.n[0]) memcpy(to.p[0], data + k, to.n[0]);
    if (to.n[1]) memcpy(to.p[1], data + k + to.n[0], to.n[1]);
    if (unlocked) {
        lock(r->ctx);
        r->filling = 0;
    }
    r->dest_n += k;
    r->pend_len += rest;
    if (r->fill_wait) {
        r->fill_wait = 0;
        *wake = true;
    }
    const bool first = r->from_wire == r->exchange_base;
    r->from_wire += int64_t(take);
    r->progress += int64_t(take);
    /* The reader is woken for what it waits for, once: a full buffer with
     * the ring holding wake_mark more, at once (it copies while the next
     * bytes come); the first body bytes (the answer is in) and the last ones
     * (the end follows in the same round) when the round ends. A buffer part
     * filled wakes it only when no more comes for a moment (engine.cpp). */
    if (first || exchange_complete(r))
        wake_later(r);
    else if (r->dest && r->dest_n == r->dest_cap && !r->dest_ready && r->pend_len >= wake_mark(r)) {
        r->dest_ready = 1;
        *wake = true;
    }
    return take == n ? n : 0;
}

}  // namespace

bool exchange_complete(const response *r) {
    if (r->done || r->req_head) return false;
    if (r->verdict.limit >= 0 && r->from_wire >= r->verdict.limit) return true;
    /* A body for several ranges is as long as its framing says. */
    return r->req_end >= 0 && !r->range_list && r->body_at + r->from_wire > r->req_end;
}

namespace {

/* The ring's n bytes from offset at, in its one or two runs. */
ring_span ring_at(const response *r, size_t at, size_t n) {
    ring_span s = {{NULL, NULL}, {0, 0}};
    if (n == 0) return s;
    at %= r->pend_cap;
    s.p[0] = r->pend + at;
    s.n[0] = n < r->pend_cap - at ? n : r->pend_cap - at;
    s.p[1] = r->pend;
    s.n[1] = n - s.n[0];
    return s;
}

}  // namespace

bool pend_grow(response *r, size_t n) {
    if (r->pend_len + n <= r->pend_cap) return true;
    size_t cap = r->pend_cap ? r->pend_cap : size_t(kChunkBytes);
    while (cap < r->pend_len + n) cap *= 2;
    unsigned char *p = static_cast<unsigned char *>(malloc(cap));
    if (!p) return false;
    const ring_span held = pend_held_at(r, r->pend_len);
    if (held.n[0]) memcpy(p, held.p[0], held.n[0]);
    if (held.n[1]) memcpy(p + held.n[0], held.p[1], held.n[1]);
    free(r->pend);
    r->pend = p;
    r->pend_cap = cap;
    r->pend_off = 0;
    return true;
}

ring_span pend_room_at(const response *r, size_t n) {
    return ring_at(r, r->pend_off + r->pend_len, n);
}

ring_span pend_held_at(const response *r, size_t n) { return ring_at(r, r->pend_off, n); }

void pend_drop(response *r, size_t n) {
    r->pend_off = (r->pend_off + n) % r->pend_cap;
    r->pend_len -= n;
}

void set_error(response *r, CURLcode rc) {
    long os_errno = 0;
    curl_easy_getinfo(r->easy, CURLINFO_OS_ERRNO, &os_errno);
    r->xport = xport_kind(rc, os_errno);
    if (!r->errbuf[0]) snprintf(r->errbuf, sizeof r->errbuf, "%s", curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY) {
        /* Said of the proxy setting, not of the resource's host. */
        static const char prefix[] = "proxy: ";
        const size_t p = sizeof prefix - 1;
        size_t n = strlen(r->errbuf);
        if (n + p >= sizeof r->errbuf) n = sizeof r->errbuf - p - 1;
        memmove(r->errbuf + p, r->errbuf, n);
        memcpy(r->errbuf, prefix, p);
        r->errbuf[n + p] = '\0';
    }
}

/* Ends the exchange where it stands; nothing it received is handed over.
 * An unfinished transfer is aborted: over HTTP/1.1 libcurl closes its
 * connection, over HTTP/2 it resets the stream. */
void stop_exchange(response *r) {
    take_back(r);
    r->done = 1;
    r->pend_len = 0;
}

/* Ends the exchange and leaves r as a failed open that describes itself
 * with text, kind generic. */
void fail_open(response *r, const char *text) {
    stop_exchange(r);
    r->result = CURLE_RANGE_ERROR;
    r->xport = kXportGeneric;
    snprintf(r->errbuf, sizeof r->errbuf, "%s", text);
}

/* Starts one exchange on r's easy handle: head, or a GET for start..end (start -1
 * = no range), with the header lines in r->headers. A resuming exchange
 * keeps the body count; any other starts a body afresh. Returns 0, or -1
 * with r done and failed. */
int start_exchange(response *r, int head, int64_t start, int64_t end, int resuming) {
    context *c = r->ctx;
    stop_exchange(r);
    curl_easy_reset(r->easy);
    r->req_head = head ? 1 : 0;
    r->req_start = start;
    r->req_end = start >= 0 ? end : -1;
    r->resuming = resuming;
    r->done = r->paused = r->body_started = r->judged = r->capped = 0;
    r->discarding = 0;
    r->discarded = 0;
    r->hit = limit_hit::none;
    r->accounted = 0;
    r->multiplexed = 0;
    r->code = 0;
    r->redirect[0] = '\0';
    r->redirect_too_long = 0;
    r->result = CURLE_OK;
    r->verdict.fail = NULL;
    r->verdict.limit = -1;
    r->verdict.measure = r->verdict.retry = r->verdict.changed = 0;
    head_reset(&r->head);
    r->pend_off = r->pend_len = 0;
    r->dest = NULL;
    r->dest_cap = r->dest_n = 0;
    if (!resuming) r->from_wire = 0;
    r->exchange_base = r->from_wire;
    r->xport = 0;
    r->errbuf[0] = '\0';

    if (!set_options(c, r)) {
        r->done = 1;
        r->result = CURLE_OUT_OF_MEMORY;
        set_error(r, r->result);
        return -1;
    }
    hand_over(r);
    count_add(c, count::request, 1);
    return 0;
}

/* The next exchange starts from the URL the caller opened. */
void back_to_opened_url(response *r) {
    free(r->hop_url);
    r->hop_url = NULL;
    r->foreign = 0;
}

namespace {

/* Reads the rest of a redirect's body, dropping it, so its connection can
 * serve the next hop; the bytes held for the caller so far are dropped too. */
void drop_redirect_body(response *r) {
    r->from_wire = r->exchange_base;
    r->pend_len = 0;
    r->discarding = 1;
    if (r->paused) {
        r->paused = 0;
        unpause(r);
    }
    if (!r->done) drive(r, wait_for::end);
}

}  // namespace

/* Runs the exchange until its final answer's header lines are in (its
 * first body byte, or its end), following redirects one hop at a time (see
 * origin.cpp). Returns 0 with the final answer, or a failure, in r; -1
 * when a hop was refused (fail_open done). */
int await_answer(response *r) {
    context *c = r->ctx;
    for (long hops = 0;; ++hops) {
        drive(r, wait_for::body);
        if (!c->follow) return 0;
        if (r->done && r->result != CURLE_OK && r->from_wire == r->exchange_base) return 0;
        if (!redirect_status(int(r->code))) return 0;
        /* libcurl tells where a redirect leads once its transfer is done:
         * its body is read off first, and dropped. */
        drop_redirect_body(r);
        if (r->redirect_too_long) {
            fail_open(r, kBadLocationText);
            return -1;
        }
        if (!r->redirect[0]) return 0;
        const char *to = r->redirect;
        if (hops >= c->max_redirects) {
            stop_exchange(r);
            r->result = CURLE_TOO_MANY_REDIRECTS;
            r->from_wire = r->exchange_base;
            snprintf(r->errbuf, sizeof r->errbuf, "Maximum (%ld) redirects followed",
                     c->max_redirects);
            return 0;
        }
        const char *why = NULL;
        const hop hop = judge_hop(r->url, r->hop_url ? r->hop_url : r->url, to, &why);
        if (hop == hop::refused) {
            fail_open(r, why);
            return -1;
        }
        char *next = hop_url(r->url, to, hop);
        if (!next) {
            stop_exchange(r);
            r->result = CURLE_OUT_OF_MEMORY;
            r->from_wire = r->exchange_base;
            return 0;
        }
        free(r->hop_url);
        r->hop_url = next;
        r->foreign = hop == hop::foreign;
        if (start_exchange(r, r->req_head, r->req_start, r->req_end, r->resuming) != 0) return 0;
    }
}

/* A transfer that ended after a status line but before the blank line that
 * ends its header block: the connection broke inside the answer's headers,
 * whatever libcurl made of it. Turns that into a broken connection (worth
 * a retry) with a text saying so. */
bool headers_cut(response *r) {
    if (!r->done || r->head.status == 0 || r->head.complete || r->from_wire != r->exchange_base ||
        r->hit != limit_hit::none)
        return false;
    r->result = CURLE_RECV_ERROR;
    r->xport = kXportGeneric;
    snprintf(r->errbuf, sizeof r->errbuf, "%s", kCutHeadersText);
    return true;
}

namespace {

/* One exchange of an open, judged as open returns it. */
outcome run_exchange(response *r, int head, int64_t start, int64_t end) {
    back_to_opened_url(r);
    /* Each attempt has a stall window of its own; the deadline is the open's. */
    stall_restart(&r->limits, r->progress);
    if (start_exchange(r, head, start, end, 0) != 0) return EX_FAILED;
    /* The final response's header lines are complete once its first body
     * bytes arrive or the transfer ends (a HEAD, an empty body, a failure);
     * a redirect's own body is never handed over. */
    if (await_answer(r) != 0) return EX_REFUSED;
    if (headers_cut(r)) return EX_FAILED;
    /* A failure before any body byte may have cut the header lines short:
     * the failure is the answer then, not what the lines said so far. A
     * verdict made at the first body chunk stands (its write error is ours). */
    if (r->done && r->result != CURLE_OK && r->from_wire == 0 && !r->verdict.fail) {
        set_error(r, r->result);
        return EX_FAILED;
    }
    judge(r);
    if (r->verdict.fail) {
        fail_open(r, r->verdict.fail);
        return EX_REFUSED;
    }
    if (r->verdict.measure) {
        /* A 200 at an offset without a length: the whole resource from byte
         * 0. When all of it is in hand by now, its length is known, and the
         * answer shows the full-resource shape (content length = entity
         * length) the core turns away; otherwise it cannot be told from the
         * requested bytes, and the open fails. */
        drive(r, wait_for::end);
        if (!r->done || r->result != CURLE_OK) {
            fail_open(r, kIgnoredRangeText);
            return EX_REFUSED;
        }
        r->head.content_length = r->from_wire;
    }
    r->final_head = r->head;
    if (r->code > 0) r->final_head.status = int32_t(r->code);
    if (r->final_head.status >= 200 && r->final_head.status <= 299 && r->final_head.status != 206) {
        /* A Content-Range means nothing on a 2xx other than 206: the body is
         * the whole resource, and Content-Length its size. */
        r->final_head.range_start = r->final_head.range_end = r->final_head.range_total = -1;
    }
    return EX_ANSWER;
}

/* A failure before any answer, on a connection that served an earlier
 * request, is most likely the connection's rather than the server's: the
 * server closed it while it was idle, or it held bytes from an earlier
 * answer. */
bool stale_connection_failure(response *r) {
    switch (r->result) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL: /* "Received HTTP/0.9": stray bytes */
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_ABORTED_BY_CALLBACK: /* the engine found stray bytes on it */
    case CURLE_HTTP2: break;
    default: return false;
    }
    /* Reused: a peer, and no connection of its own made. */
    long connects = -1;
    char *ip = NULL;
    return r->head.status == 0 &&
           curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
           connects == 0 && curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
           ip && ip[0];
}

}  // namespace

/* run_exchange, made again once at once on a new connection when a reused
 * one failed it (outside max_retries), and after a retryable failure or
 * status, waiting between attempts with no lock held. The last attempt is
 * the outcome. */
outcome run_with_retries(response *r, int head, int64_t start, int64_t end) {
    context *c = r->ctx;
    for (int32_t n = 0;; ++n) {
        outcome o = run_exchange(r, head, start, end);
        if (o == EX_FAILED && !r->fresh_retried && stale_connection_failure(r)) {
            r->fresh_retried = 1;
            r->want_fresh = 1;
            count_add(c, count::retry, 1);
            o = run_exchange(r, head, start, end);
            r->want_fresh = 0;
        }
        const bool again =
            n < c->max_retries && ((o == EX_FAILED && retryable_failure(r->result)) ||
                                   (o == EX_ANSWER && retryable_status(r->final_head.status)));
        /* A limit ends the open: a server too slow is not asked again. */
        if (!again || r->hit != limit_hit::none) return o;
        const int64_t after =
            o == EX_ANSWER ? retry_after_ms(r->final_head.retry_after, time(NULL)) : -1;
        /* No retry whose wait alone would outlast the open's deadline. */
        const long wait =
            wait_within(&r->limits, now_ms(),
                        backoff_ms(n, c->retry_delay_ms, c->retry_max_ms, after, &r->rng));
        if (wait < 0) return o;
        stop_exchange(r);
        count_add(c, count::retry, 1);
        pause_ms(r, wait);
    }
}

}  // namespace vcurl
