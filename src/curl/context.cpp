/*
 * The transport's context: construction from the options record, the pool
 * of idle transfer slots, the share object, the wire counts, and the loop
 * that runs one response's multi handle until it has what its caller waits
 * for.
 *
 * Handles on several threads may share one context. Each request runs on a
 * slot of its own (an easy handle and a multi handle), so a thread driving
 * its transfer never runs another thread's callbacks, and a response is only
 * touched by the thread of its handle. What the threads do share is locked:
 *   - the pool, under one mutex held only to push or pop a slot; a slot
 *     keeps its multi handle's idle connections while it waits there, so
 *     connections are reused across requests and threads;
 *   - the validators seen per URL (validators.cpp) and the wire counts,
 *     under a second mutex held only to look up or update them, never
 *     while a request runs or a back-off waits;
 *   - libcurl's share object, holding the DNS cache and TLS sessions, with a
 *     mutex per kind of data through its lock callbacks.
 * Connections themselves are not put in the share object: libcurl does not
 * support one connection cache used by concurrent threads in every release
 * it may be linked with, while a slot's cache is only ever used by one
 * thread at a time.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vcurl {

namespace {

char *dup_or_null(const char *s) {
    if (!s) return NULL;
    size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(malloc(n));
    if (d) memcpy(d, s, n);
    return d;
}

void free_slot(slot s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
}

void free_ctx(context *c) {
    for (int32_t i = 0; i < c->nidle; ++i) free_slot(c->idle[i]);
    /* After every easy handle that used it. */
    if (c->share) curl_share_cleanup(c->share);
    if (c->nlocks > 0) pthread_mutex_destroy(&c->pool_lock);
    if (c->nlocks > 1) pthread_mutex_destroy(&c->state_lock);
    for (int32_t i = 2; i < c->nlocks; ++i) pthread_mutex_destroy(&c->share_locks[i - 2]);
    free(c->seen);
    free(c->ca_file);
    free(c->proxy);
    free(c->user_agent);
    free(c);
    curl_global_cleanup();
}

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
    context *c = static_cast<context *>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) pthread_mutex_lock(&c->share_locks[data]);
}

void share_unlock(CURL *, curl_lock_data data, void *user) {
    context *c = static_cast<context *>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) pthread_mutex_unlock(&c->share_locks[data]);
}

bool init_locks(context *c) {
    if (pthread_mutex_init(&c->pool_lock, NULL) != 0) return false;
    c->nlocks = 1;
    if (pthread_mutex_init(&c->state_lock, NULL) != 0) return false;
    c->nlocks = 2;
    for (int i = 0; i < CURL_LOCK_DATA_LAST; ++i) {
        if (pthread_mutex_init(&c->share_locks[i], NULL) != 0) return false;
        c->nlocks++;
    }
    return true;
}

bool init_share(context *c) {
    c->share = curl_share_init();
    if (!c->share) return false;
    bool ok = curl_share_setopt(c->share, CURLSHOPT_USERDATA, c) == CURLSHE_OK &&
              curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
              curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
              curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    /* A libcurl without TLS refuses to share sessions; that costs nothing. */
    if (ok) curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return ok;
}

/* The connection easy's last request left open for reuse, when it is one
 * that must be silent between answers: HTTP/1 in clear text. On TLS,
 * records such as session tickets may legitimately wait, and HTTP/2 sends
 * frames of its own at any time. Only while easy is in its multi handle. */
curl_socket_t quiet_connection(CURL *easy) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return CURL_SOCKET_BAD;
    char *scheme = NULL;
    long version = 0;
    if (fd == CURL_SOCKET_BAD || curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK ||
        !scheme || strcasecmp(scheme, "http") != 0 ||
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version >= CURL_HTTP_VERSION_2_0)
        return CURL_SOCKET_BAD;
    return fd;
}

/* Whether anything, bytes or the end, waits on an idle connection. */
bool has_arrived(curl_socket_t fd) {
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

/* A server that sent more than its answer's framing said leaves bytes on
 * the connection, which the next request reusing it would read as its own
 * answer. libcurl notices only when they come in the same read as the end
 * of the body, and reads driven by a paused transfer stop right there. So a
 * finished transfer whose kept connection already has bytes waiting spoils
 * its slot; bytes that come later are caught when the slot is taken again
 * (take_slot). */
void check_leftover(response *r) {
    curl_socket_t fd = quiet_connection(r->easy);
    r->kept_fd = fd;
    if (fd == CURL_SOCKET_BAD) return;
    char c;
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) r->spoiled = 1;
}

/* Hands the finished transfer's outcome to r and takes its easy handle out
 * of the multi handle, which keeps the connection for the slot's next
 * request. */
void collect_done(response *r) {
    int queued = 0;
    CURLMsg *m;
    while ((m = curl_multi_info_read(r->multi, &queued)) != NULL) {
        if (m->msg != CURLMSG_DONE || m->easy_handle != r->easy) continue;
        CURLcode result = m->data.result;
        /* While the easy handle is still in the multi handle, which holds
         * the connection it leaves behind. */
        if (result == CURLE_OK) check_leftover(r);
        account(r);
        curl_multi_remove_handle(r->multi, r->easy);
        r->in_multi = 0;
        r->done = 1;
        r->result = result;
        if (r->capped) {
            /* The write error was ours: the body was cut where its headers
             * said it ends. */
            r->result = CURLE_OK;
            r->errbuf[0] = '\0';
        }
    }
}

bool satisfied(const response *r, wait_for want) {
    if (r->done) return true;
    switch (want) {
    case wait_for::body: return r->from_wire > r->exchange_base;
    case wait_for::dest: return r->dest_n > 0;
    case wait_for::end: return r->paused != 0;
    }
    return false;
}

void fail_multi(response *r, CURLMcode mc) {
    r->done = 1;
    r->result = CURLE_RECV_ERROR;
    if (!r->errbuf[0]) {
        const char *text = curl_multi_strerror(mc);
        size_t n = strlen(text);
        if (n >= sizeof r->errbuf) n = sizeof r->errbuf - 1;
        memcpy(r->errbuf, text, n);
        r->errbuf[n] = '\0';
    }
}

/* Ends r's transfer where it stands, as a time-out. */
void fail_limit(response *r, limit_hit hit) {
    account(r);
    if (r->in_multi) curl_multi_remove_handle(r->multi, r->easy);
    r->in_multi = 0;
    r->kept_fd = CURL_SOCKET_BAD;
    r->done = 1;
    r->paused = 0;
    r->result = CURLE_OPERATION_TIMEDOUT;
    r->hit = hit;
    if (hit == limit_hit::total)
        snprintf(r->errbuf, sizeof r->errbuf, "Operation timed out after %ld milliseconds",
                 r->ctx->total_ms);
    else
        snprintf(r->errbuf, sizeof r->errbuf,
                 "Operation too slow: less than 1 byte/s for %ld seconds", r->ctx->stall_s);
}

}  // namespace

int take_slot(context *c, slot *out) {
    for (;;) {
        pthread_mutex_lock(&c->pool_lock);
        bool pooled = c->nidle > 0;
        if (pooled) *out = c->idle[--c->nidle];
        pthread_mutex_unlock(&c->pool_lock);
        if (!pooled) break;
        /* Something came on the kept connection after its answer: neither
         * stray bytes nor a close are the next answer. */
        if (out->idle_fd == CURL_SOCKET_BAD || !has_arrived(out->idle_fd)) return 0;
        free_slot(*out);
    }

    out->idle_fd = CURL_SOCKET_BAD;
    out->easy = curl_easy_init();
    out->multi = curl_multi_init();
    if (!out->easy || !out->multi) {
        free_slot(*out);
        out->easy = NULL;
        out->multi = NULL;
        return -1;
    }
    return 0;
}

void give_slot(context *c, slot s, int reusable) {
    if (!reusable) {
        free_slot(s); /* its connections go with its multi handle */
        return;
    }
    /* The reset drops every pointer into the finished response (its error
     * buffer, header list, callbacks) before the slot waits in the pool. */
    curl_easy_reset(s.easy);
    pthread_mutex_lock(&c->pool_lock);
    bool kept = c->nidle < kPoolMax;
    if (kept) c->idle[c->nidle++] = s;
    pthread_mutex_unlock(&c->pool_lock);
    if (!kept) free_slot(s);
}

void count_add(context *c, count what, uint64_t n) {
    pthread_mutex_lock(&c->state_lock);
    switch (what) {
    case count::request: c->counts.requests += n; break;
    case count::retry: c->counts.retries += n; break;
    case count::resume: c->counts.resumes += n; break;
    case count::fallback: c->counts.fallbacks += n; break;
    case count::change: c->counts.changes += n; break;
    case count::wire_bytes: c->counts.wire_bytes += n; break;
    case count::connection: c->counts.connections += n; break;
    }
    pthread_mutex_unlock(&c->state_lock);
}

void account(response *r) {
    if (r->accounted || !r->easy) return;
    r->accounted = 1;
    curl_off_t body = 0;
    long connects = 0;
    if (curl_easy_getinfo(r->easy, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK || body < 0)
        body = 0;
    uint64_t bytes = uint64_t(body);
    if (r->in_multi && !r->done) {
        /* Closed early: what reached the socket is lost with it. On TLS
         * this is record bytes, near enough to the body bytes in them. */
        curl_socket_t fd = CURL_SOCKET_BAD;
        int waiting = 0;
        if (curl_easy_getinfo(r->easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
            fd != CURL_SOCKET_BAD && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
            bytes += uint64_t(waiting);
    }
    if (curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects < 0)
        connects = 0;
    context *c = r->ctx;
    pthread_mutex_lock(&c->state_lock);
    c->counts.wire_bytes += bytes;
    c->counts.connections += uint64_t(connects);
    pthread_mutex_unlock(&c->state_lock);
}

int drive(response *r, wait_for want) {
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(r->multi, &running);
        if (mc != CURLM_OK) {
            fail_multi(r, mc);
            return -1;
        }
        collect_done(r);
        if (satisfied(r, want)) return 0;
        int64_t wait = 0;
        const limit_hit hit =
            check_limits(&r->limits, now_ms(), r->progress, r->ctx->stall_s, &wait);
        if (hit != limit_hit::none) {
            fail_limit(r, hit);
            return 0;
        }
        /* Waits for socket activity or libcurl's next timer, whichever
         * comes first, and no longer than until a limit is due. */
        mc = curl_multi_poll(r->multi, NULL, 0, int(wait), NULL);
        if (mc != CURLM_OK) {
            fail_multi(r, mc);
            return -1;
        }
    }
}

extern "C" VORN_CURL_API vorn_backend vorn_backend_curl(const vorn_curl_options *opts) {
    vorn_backend b;
    memset(&b, 0, sizeof b);
    vorn_curl_options o;
    if (opts)
        o = *opts;
    else
        memset(&o, 0, sizeof o);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return b;
    context *c = static_cast<context *>(calloc(1, sizeof(context)));
    if (!c) {
        curl_global_cleanup();
        return b;
    }

    c->connect_ms = o.connect_timeout_ms == 0  ? kDefaultConnectMs
                    : o.connect_timeout_ms < 0 ? 0
                                               : o.connect_timeout_ms;
    c->stall_s = o.stall_timeout_s == 0  ? kDefaultStallS
                 : o.stall_timeout_s < 0 ? 0
                                         : o.stall_timeout_s;
    c->total_ms = o.total_timeout_ms > 0 ? o.total_timeout_ms : 0;
    c->follow = o.no_redirects ? 0 : 1;
    c->max_redirects = o.max_redirects > 0 ? o.max_redirects : kDefaultMaxRedirects;
    c->insecure = o.insecure ? 1 : 0;
    c->max_retries = o.max_retries == 0 ? kDefaultRetries : o.max_retries < 0 ? 0 : o.max_retries;
    c->retry_delay_ms = o.retry_delay_ms == 0  ? kDefaultRetryDelayMs
                        : o.retry_delay_ms < 0 ? 0
                                               : o.retry_delay_ms;
    c->retry_max_ms = o.retry_max_delay_ms > 0 ? o.retry_max_delay_ms : kDefaultRetryMaxMs;
    c->resume = o.no_resume ? 0 : 1;
    c->detect_changes = o.no_change_detection ? 0 : 1;
    c->head_fallback = o.no_head_fallback ? 0 : 1;
    c->http_version = o.http_version == VORN_CURL_HTTP_2_TLS ? long(CURL_HTTP_VERSION_2TLS)
                      : o.http_version == VORN_CURL_HTTP_2_PRIOR
                          ? long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                          : long(CURL_HTTP_VERSION_1_1);
    c->pieces = c->http_version != long(CURL_HTTP_VERSION_1_1);
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    c->h2c_no_reuse = c->http_version == long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE) &&
                      (!info || info->version_num < 0x080000);

    bool ok = true;
    if (o.ca_file && o.ca_file[0]) ok = ok && (c->ca_file = dup_or_null(o.ca_file)) != NULL;
    if (o.proxy && o.proxy[0]) {
        ok = ok && (c->proxy = dup_or_null(o.proxy)) != NULL;
        c->proxy_error = proxy_problem(o.proxy);
    }
    const char *ua = o.user_agent ? o.user_agent : kDefaultUserAgent;
    if (ua[0]) ok = ok && (c->user_agent = dup_or_null(ua)) != NULL;
    ok = ok && init_locks(c) && init_share(c);
    if (!ok) {
        free_ctx(c);
        return b;
    }

    b.ctx = c;
    b.open = op_open;
    b.read = op_read;
    b.close = op_close;
    b.http_status = op_http_status;
    b.content_length = op_content_length;
    b.entity_length = op_entity_length;
    b.accept_ranges = op_accept_ranges;
    b.range_start = op_range_start;
    b.range_end = op_range_end;
    b.xport = op_xport;
    b.err_msg = op_err_msg;
    b.bytes_from_wire = op_bytes_from_wire;
    return b;
}

extern "C" VORN_CURL_API void vorn_backend_curl_free(vorn_backend *b) {
    if (!b || !b->ctx) return;
    free_ctx(static_cast<context *>(b->ctx));
    b->ctx = NULL;
}

extern "C" VORN_CURL_API int vorn_backend_curl_stats(const vorn_backend *b, vorn_curl_counts *out) {
    if (!b || !b->ctx || !out) return -1;
    context *c = static_cast<context *>(b->ctx);
    pthread_mutex_lock(&c->state_lock);
    *out = c->counts;
    pthread_mutex_unlock(&c->state_lock);
    return 0;
}

}  // namespace vcurl
