/*
 * One request on libcurl: open turns the vorn_request into a transfer on a
 * slot from the context's pool and runs it until the final response's
 * header lines are in, then holds the answer against the range it asked for
 * (judge.cpp); read pulls body bytes on demand, never past what the headers
 * promised; close ends the transfer and gives the slot back.
 *
 * One response may take several exchanges on its slot, each a request on
 * the wire, all hidden from the core:
 *
 *   open:  exchange ──retryable?──> wait, exchange again ... (max_retries)
 *            │ answer
 *            ├─ probe without a length ──> GET bytes=0-0 (the fallback)
 *            └─ held against the URL's validator ──> "resource changed"
 *   read:  body breaks off at byte K of the answer's L
 *            └─> GET bytes=(at+K)-(at+L-1), If-Range ──> same body, on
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

size_t on_header(char *line, size_t size, size_t nitems, void *user) {
    response *r = static_cast<response *>(user);
    size_t n = size * nitems;
    r->progress += int64_t(n);
    if (!r->body_started) head_line(&r->head, line, n);
    return n;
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

/* Makes room in pend for n more bytes after those held; false when memory
 * runs out. */
bool pend_room(response *r, size_t n) {
    if (r->pend_len == 0) r->pend_off = 0;
    if (r->pend_off + r->pend_len + n <= r->pend_cap) return true;
    if (r->pend_off > 0) {
        memmove(r->pend, r->pend + r->pend_off, r->pend_len);
        r->pend_off = 0;
    }
    if (r->pend_len + n <= r->pend_cap) return true;
    size_t cap = r->pend_cap ? r->pend_cap : size_t(kChunkBytes);
    while (cap < r->pend_len + n) cap *= 2;
    unsigned char *p = static_cast<unsigned char *>(realloc(r->pend, cap));
    if (!p) return false;
    r->pend = p;
    r->pend_cap = cap;
    return true;
}

/* The first body chunk of an answer: its header lines are complete. */
void body_starts(response *r) {
    r->body_started = 1;
    long version = 0;
    r->multiplexed = curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                     version >= CURL_HTTP_VERSION_2_0;
    note_answer(r);
    judge(r);
}

/* See the diagram at response: on the engine's thread, the chunk goes to
 * the waiting read's buffer and the rest into pend; over HTTP/1.1 with
 * pend full, the chunk is refused and libcurl keeps it until read unpauses
 * the transfer. A chunk that crosses verdict.limit is cut there, and the
 * write error that follows ends the transfer (collect_done counts it a
 * success). */
size_t on_body(char *data, size_t size, size_t nmemb, void *user) {
    response *r = static_cast<response *>(user);
    size_t n = size * nmemb;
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
    const bool full = r->verdict.measure || (!r->multiplexed && r->pend_len + n > kHeldMax);
    if (r->pend_len > 0 && full) {
        r->paused = 1;
        pthread_cond_signal(&r->cond);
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
        if (!pend_room(r, rest)) {
            r->capped = 0;
            return 0; /* libcurl fails the transfer with a write error */
        }
        memcpy(r->pend + r->pend_off + r->pend_len, data + k, rest);
        r->pend_len += rest;
    }
    r->from_wire += int64_t(take);
    r->progress += int64_t(take);
    pthread_cond_signal(&r->cond);
    return take == n ? n : 0;
}

bool set_options(context *c, response *r) {
    CURL *e = r->easy;
    bool ok = true;
    auto opt = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

    opt(curl_easy_setopt(e, CURLOPT_URL, r->hop_url ? r->hop_url : r->url));
    opt(curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char *>(r)));
    opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf));
    opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    /* HTTP/1.1 unless asked otherwise. A request that may go over HTTP/2
     * waits for a connection of its origin being set up rather than open
     * one of its own, so concurrent requests share one connection. */
    opt(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, c->http_version));
    const char *url = r->hop_url ? r->hop_url : r->url;
    if (c->h2c_no_reuse && strncasecmp(url, "http:", 5) == 0) {
        /* libcurl before 8.0 fails a request on a cleartext prior-knowledge
         * connection that served or serves another (vorn_curl.h): each such
         * request has a connection of its own. */
        opt(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
        opt(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    } else if (c->http_version != long(CURL_HTTP_VERSION_1_1)) {
        opt(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
    }
    /* Chunks of the size the curl tool reads in: fewer wake-ups per byte on
     * fast links. */
    /* libcurl refuses a new size while it still holds the buffer of an
     * earlier transfer on this handle, which then has that size already. */
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(kChunkBytes));
    opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
    opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, r));
    opt(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
    opt(curl_easy_setopt(e, CURLOPT_HEADERDATA, r));
    opt(curl_easy_setopt(e, CURLOPT_SHARE, c->share));
    if (r->want_fresh) opt(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));

    /* Redirects are followed here, hop by hop (await_answer), so that each
     * hop's request carries only what its origin may see. */
    opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    if (c->connect_ms) opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, c->connect_ms));
    /* The total and stall limits are held by drive (limits.cpp). */
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, c->insecure ? 0L : 1L));
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c->insecure ? 0L : 2L));
    if (c->ca_file) opt(curl_easy_setopt(e, CURLOPT_CAINFO, c->ca_file));
    /* An empty proxy string keeps libcurl from reading proxy settings from
     * the environment, and an empty no-proxy list from reading no_proxy and
     * NO_PROXY: a proxy given is used for every host. */
    opt(curl_easy_setopt(e, CURLOPT_PROXY, c->proxy ? c->proxy : ""));
    opt(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
    if (c->user_agent) opt(curl_easy_setopt(e, CURLOPT_USERAGENT, c->user_agent));

    if (r->req_head) opt(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    if (r->req_start >= 0) {
        if (r->req_end >= 0)
            snprintf(r->range, sizeof r->range, "%lld-%lld", (long long)r->req_start,
                     (long long)r->req_end);
        else
            snprintf(r->range, sizeof r->range, "%lld-", (long long)r->req_start);
        opt(curl_easy_setopt(e, CURLOPT_RANGE, r->range));
    }
    /* A hop to another origin gets our own lines only (the conditions). */
    struct curl_slist *lines = r->foreign ? r->own : r->headers;
    if (lines) opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines));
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

/* Whether every one of the caller's lines may go on the wire as it is. */
bool caller_lines_ok(const vorn_request *req) {
    if (!req->headers) return true;
    for (int32_t i = 0; i < req->nheaders; ++i)
        if (req->headers[i] && !line_ok(req->headers[i])) return false;
    return true;
}

bool copy_caller_headers(response *r, const vorn_request *req) {
    if (!req->headers) return true;
    for (int32_t i = 0; i < req->nheaders; ++i) {
        if (!req->headers[i]) continue;
        struct curl_slist *l = curl_slist_append(r->headers, req->headers[i]);
        if (!l) return false;
        r->headers = l;
    }
    return true;
}

/* Whether one of the caller's lines names header `name`; only the names are
 * looked at. */
bool caller_sends(const response *r, const char *name) {
    const size_t n = strlen(name);
    for (const struct curl_slist *p = r->headers; p && p != r->own; p = p->next)
        if (strncasecmp(p->data, name, n) == 0 && p->data[n] == ':') return true;
    return false;
}

/* Replaces the lines of our own (a condition), which follow the caller's in
 * one list, with `line` (NULL = none). */
bool set_own_line(response *r, const char *line) {
    if (r->own) {
        if (r->headers == r->own) {
            r->headers = NULL;
        } else {
            struct curl_slist *p = r->headers;
            while (p->next != r->own) p = p->next;
            p->next = NULL;
        }
        curl_slist_free_all(r->own);
        r->own = NULL;
    }
    if (!line) return true;
    struct curl_slist *n = curl_slist_append(NULL, line);
    if (!n) return false;
    if (!r->headers) {
        r->headers = n;
    } else {
        struct curl_slist *p = r->headers;
        while (p->next) p = p->next;
        p->next = n;
    }
    r->own = n;
    return true;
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

/* Starts one exchange on r's slot: head, or a GET for start..end (start -1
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

enum outcome {
    EX_ANSWER, /* an HTTP answer, described by final_head */
    EX_FAILED, /* no answer: a transport failure, with its kind and text */
    EX_REFUSED /* an answer whose body cannot be used (fail_open done) */
};

/* One exchange of an open, judged as open returns it. */
outcome run_exchange(response *r, int head, int64_t start, int64_t end) {
    back_to_opened_url(r);
    /* Each attempt has a stall window of its own; the deadline is the open's. */
    r->limits.window_at_ms = now_ms();
    r->limits.window_progress = r->progress;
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

/* A HEAD that is refused, or that gives no length at all. */
bool probe_needs_fallback(const answer_head *h) {
    if (h->status == 403 || h->status == 405 || h->status == 501) return true;
    return h->status >= 200 && h->status <= 299 && h->content_length < 0 && entity_length(h) < 0;
}

/* Asks GET bytes=0-0 in place of the probe's HEAD and answers the probe
 * from it: a 206 becomes a 200 whose lengths are its total, a 200 stays
 * with its Content-Length, and any other status is the answer. The body is
 * not read. When the GET fails on the wire, the HEAD's answer stands. */
void head_fallback(response *r) {
    const answer_head probe = r->final_head;
    count_add(r->ctx, count::fallback, 1);
    outcome o = run_with_retries(r, 0, 0, 0);
    stop_exchange(r);
    r->from_wire = 0;
    r->req_head = 1;
    r->req_start = r->req_end = -1;
    r->result = CURLE_OK;
    if (o != EX_ANSWER) {
        r->final_head = probe;
        r->xport = 0;
        r->errbuf[0] = '\0';
        return;
    }
    answer_head *g = &r->final_head;
    if (g->status == 206) {
        g->status = 200;
        g->content_length = g->range_total;
        g->range_start = g->range_end = g->range_total = -1;
        g->accept_ranges = 1; /* the range was honoured */
    }
}

/* The condition that holds a request to the version seen before: If-Match
 * on a strong ETag, else If-Unmodified-Since on Last-Modified, unless the
 * caller sends that header itself. A weak ETag cannot be matched by the
 * server, but still tells another version when the answer's differs. */
bool set_condition(response *r, const vcurl::seen_entry *seen) {
    char line[kEtagMax + 32];
    if (seen->etag[0] == '"') {
        if (caller_sends(r, "If-Match")) return true;
        snprintf(line, sizeof line, "If-Match: %s", seen->etag);
    } else if (seen->last_modified[0]) {
        if (caller_sends(r, "If-Unmodified-Since")) return true;
        snprintf(line, sizeof line, "If-Unmodified-Since: %s", seen->last_modified);
    } else {
        return true;
    }
    if (!set_own_line(r, line)) return false;
    r->sent_condition = 1;
    return true;
}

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
    stop_exchange(r);
    r->gave_up = 1;
    if (r->result == CURLE_OK) r->result = CURLE_PARTIAL_FILE;
    return -1;
}

/* The read's deadline would pass before the next resumed request. */
int give_up_timed_out(response *r) {
    r->result = CURLE_OPERATION_TIMEDOUT;
    r->xport = VORN_XPORT_TIMEOUT;
    snprintf(r->errbuf, sizeof r->errbuf, "Operation timed out after %ld milliseconds",
             r->ctx->total_ms);
    return give_up(r);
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
    const char *etag = strong_etag(&r->final_head);
    const char *lm = r->final_head.last_modified;
    char line[kEtagMax + 16];
    const char *cond = NULL;
    if (etag || lm[0]) {
        snprintf(line, sizeof line, "If-Range: %s", etag ? etag : lm);
        cond = line;
    }
    if (!set_own_line(r, cond)) return give_up(r);
    r->want.entity_length = entity_length(&r->final_head);
    r->want.etag = r->final_head.etag; /* a weak one too: compared, never sent */
    r->want.last_modified = lm;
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

/* Whether r is used in a child of fork, where the engine thread is not:
 * it then fails, once and for all, without touching the engine. */
bool forked(response *r) {
    if (r->forked) return true;
    if (getpid() == r->ctx->eng.pid) return false;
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
    if (!caller_lines_ok(req) || c->proxy_error) {
        r->done = 1;
        r->result = CURLE_BAD_FUNCTION_ARGUMENT;
        r->xport = kXportGeneric;
        snprintf(r->errbuf, sizeof r->errbuf, "%s",
                 c->proxy_error ? c->proxy_error : kBadHeaderText);
        return -1;
    }
    r->key = vcurl::key_of(r->url, req->headers, req->nheaders);
    vcurl::seen_entry seen;
    if (!copy_caller_headers(r, req) ||
        (c->detect_changes && vcurl::seen_lookup(c, r->key, &seen) == 0 &&
         !set_condition(r, &seen))) {
        r->done = 1;
        r->result = CURLE_OUT_OF_MEMORY;
        set_error(r, r->result);
        return -1;
    }

    const int head = req->head ? 1 : 0;
    int64_t end = req->end;
    if (c->pieces && !head && req->start >= 0 && req->end < 0) {
        r->in_pieces = 1;
        end = piece_end(r, req->start, -1);
        r->npieces = 1;
    }
    if (run_with_retries(r, head, req->start, end) != EX_ANSWER) return -1;
    if (head && c->head_fallback && probe_needs_fallback(&r->final_head)) head_fallback(r);
    if (c->detect_changes &&
        vcurl::seen_check(c, r->key, &r->final_head, r->sent_condition, &r->pinned)) {
        count_add(c, count::change, 1);
        fail_open(r, kChangedText);
        return -1;
    }
    note_body(r);
    return 0;
}

int read_locked(response *r, void *buf, size_t cap, size_t *out_n) {
    bool timed = false;
    for (;;) {
        if (r->pend_len > 0) {
            /* Bytes already here: no wait, no clock. */
            size_t k = r->pend_len < cap ? r->pend_len : cap;
            memcpy(buf, r->pend + r->pend_off, k);
            r->pend_off += k;
            r->pend_len -= k;
            *out_n = k;
            return 0;
        }
        if (!timed) {
            limits_start(&r->limits, now_ms(), r->ctx->total_ms, r->progress);
            timed = true;
        }
        if (!r->done) {
            /* The engine writes the next bytes straight into buf. */
            r->dest = static_cast<unsigned char *>(buf);
            r->dest_cap = cap;
            r->dest_n = 0;
            if (r->paused) {
                r->paused = 0;
                unpause(r);
            }
            drive(r, wait_for::dest);
            size_t got = r->dest_n;
            r->dest = NULL;
            r->dest_cap = r->dest_n = 0;
            if (got > 0) {
                *out_n = got;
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
    take_back(r);
    if (r->pinned) vcurl::seen_unpin(r->ctx, r->key);
    if (r->easy) give_easy(r->ctx, r->easy);
    r->easy = NULL;
}

}  // namespace

int op_open(void *ctx, const vorn_request *req, vorn_response **out) {
    *out = NULL;
    context *c = static_cast<context *>(ctx);
    if (!c || !req || !req->url) return -1;
    response *r = static_cast<response *>(calloc(1, sizeof(response)));
    if (!r) return -1;
    r->ctx = c;
    r->resumed_from = -1;
    r->accounted = 1; /* no exchange yet */
    r->verdict.limit = -1;
    r->body_len = -1;
    head_reset(&r->head);
    head_reset(&r->final_head);
    size_t ulen = strlen(req->url) + 1;
    r->url = static_cast<char *>(malloc(ulen));
    pthread_condattr_t attr;
    bool cond = false;
    if (r->url && pthread_condattr_init(&attr) == 0) {
        cond = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&r->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!cond) {
        free(r->url);
        free(r);
        return -1;
    }
    memcpy(r->url, req->url, ulen);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    r->rng = (uint64_t(uintptr_t(r)) ^ (uint64_t(now.tv_nsec) << 20) ^ uint64_t(now.tv_sec)) | 1;
    *out = reinterpret_cast<vorn_response *>(r);
    if (forked(r)) return -1;
    limits_start(&r->limits, now_ms(), c->total_ms, 0);
    lock(c);
    const int rc = open_locked(r, req);
    unlock(c);
    return rc;
}

int op_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    response *r = resp_of(resp);
    *out_n = 0;
    if (forked(r)) return -1;
    lock(r->ctx);
    const int rc = read_locked(r, buf, cap, out_n);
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
    pthread_cond_destroy(&r->cond);
    free_headers(r->headers);
    free(r->url);
    free(r->hop_url);
    free(r->pend);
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
