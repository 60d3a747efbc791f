/*
 * The transport's context: construction from the options record, the pool
 * of idle easy handles, the share object and the wire counts.
 *
 * Handles on several threads may share one context; every transfer runs on
 * the context's engine (engine.cpp), whose one multi handle keeps the
 * connections, so requests from any thread share them. Besides the
 * engine's lock, two more guard what threads share:
 *   - the validators seen per resource (validators.cpp) and the wire
 *     counts, under state_lock, held only to look up or update them;
 *   - libcurl's share object, holding the DNS cache and TLS sessions, with a
 *     mutex per kind of data through its lock callbacks.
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

void free_ctx(context *c) {
    engine_stop(c);
    if (c->eng.forked) return; /* see engine_stop */
    for (int32_t i = 0; i < c->nidle; ++i) curl_easy_cleanup(c->idle[i]);
    /* After every easy handle that used it. */
    if (c->share) curl_share_cleanup(c->share);
    if (c->nlocks > 0) pthread_mutex_destroy(&c->state_lock);
    for (int32_t i = 1; i < c->nlocks; ++i) pthread_mutex_destroy(&c->share_locks[i - 1]);
    free(c->seen);
    free(c->ca_file);
    free(c->proxy);
    free(c->user_agent);
    vcurl_sigv4_free(c->sigv4);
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
    if (pthread_mutex_init(&c->state_lock, NULL) != 0) return false;
    c->nlocks = 1;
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

}  // namespace

CURL *take_easy(context *c) {
    if (c->nidle > 0) return c->idle[--c->nidle];
    return curl_easy_init();
}

void give_easy(context *c, CURL *easy) {
    /* The reset drops every pointer into the finished response (its error
     * buffer, header list, callbacks) before the handle waits in the pool. */
    curl_easy_reset(easy);
    if (c->nidle < kPoolMax)
        c->idle[c->nidle++] = easy;
    else
        curl_easy_cleanup(easy);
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
    c->low_speed = o.low_speed_limit > 0 ? o.low_speed_limit : 1;
    c->host_connections =
        o.max_host_connections > 0 ? o.max_host_connections : kDefaultHostConnections;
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
    if (o.ca_file && o.ca_file[0]) ok = ok && (c->ca_file = vcurl_copy_text(o.ca_file)) != NULL;
    if (o.proxy && o.proxy[0]) {
        ok = ok && (c->proxy = vcurl_copy_text(o.proxy)) != NULL;
        c->proxy_error = proxy_problem(o.proxy);
    }
    const char *ua = o.user_agent ? o.user_agent : kDefaultUserAgent;
    if (ua[0]) ok = ok && (c->user_agent = vcurl_copy_text(ua)) != NULL;
    if (o.sigv4) {
        ok = ok && (c->sigv4 = vcurl_sigv4_copy(o.sigv4)) != NULL;
        if (ok && !vcurl_sigv4_usable(c->sigv4)) c->sign_error = VCURL_SIGV4_NO_KEYS_TEXT;
    }
    ok = ok && init_locks(c) && init_share(c) && engine_start(c);
    if (!ok) {
        free_ctx(c);
        return b;
    }

    b.ctx = c;
    b.open = c->sigv4 ? op_signed_open : op_open;
    b.read = op_read;
    b.close = op_close;
    b.http_status = op_http_status;
    b.content_length = op_content_length;
    b.entity_length = op_entity_length;
    b.accept_ranges = op_accept_ranges;
    b.range_start = op_range_start;
    b.range_end = op_range_end;
    b.xport = op_xport;
    b.err_msg = c->sigv4 ? op_signed_err_msg : op_err_msg;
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
