/*
 * The transport's context: construction from the options record, the pool
 * of idle easy handles, and the loop that runs the multi handle until one
 * response has what its caller waits for.
 */
#include "curl_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

char *dup_or_null(const char *s) {
    if (!s) return NULL;
    size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(malloc(n));
    if (d) memcpy(d, s, n);
    return d;
}

void free_ctx(vcurl_ctx *c) {
    for (int32_t i = 0; i < c->nidle; ++i) curl_easy_cleanup(c->idle[i]);
    if (c->multi) curl_multi_cleanup(c->multi);
    free(c->ca_file);
    free(c->proxy);
    free(c->user_agent);
    free(c);
    curl_global_cleanup();
}

/* Hands each finished transfer's outcome to its response and takes it out of
 * the multi handle, which keeps its connection for the next request. */
void collect_done(vcurl_ctx *c) {
    int queued = 0;
    CURLMsg *m;
    while ((m = curl_multi_info_read(c->multi, &queued)) != NULL) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL *easy = m->easy_handle;
        CURLcode result = m->data.result;
        char *priv = NULL;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        vcurl_response *r = reinterpret_cast<vcurl_response *>(priv);
        curl_multi_remove_handle(c->multi, easy);
        if (!r) continue;
        r->in_multi = 0;
        r->done = 1;
        r->result = result;
    }
}

bool satisfied(const vcurl_response *r, int want_dest) {
    if (r->done) return true;
    return want_dest ? r->dest_n > 0 : r->from_wire > 0;
}

void fail_multi(vcurl_response *r, CURLMcode mc) {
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

}  // namespace

CURL *vcurl_take_easy(vcurl_ctx *c) {
    if (c->nidle > 0) return c->idle[--c->nidle];
    return curl_easy_init();
}

void vcurl_give_easy(vcurl_ctx *c, CURL *easy) {
    /* The reset drops every pointer into the finished response (its error
     * buffer, header list, callbacks) before the handle waits in the pool. */
    curl_easy_reset(easy);
    if (c->nidle < VCURL_POOL_MAX)
        c->idle[c->nidle++] = easy;
    else
        curl_easy_cleanup(easy);
}

int vcurl_drive(vcurl_ctx *c, vcurl_response *r, int want_dest) {
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(c->multi, &running);
        if (mc != CURLM_OK) {
            fail_multi(r, mc);
            return -1;
        }
        collect_done(c);
        if (satisfied(r, want_dest)) return 0;
        /* Waits for socket activity or libcurl's next timer, whichever
         * comes first; the upper bound only keeps the loop responsive. */
        mc = curl_multi_poll(c->multi, NULL, 0, 1000, NULL);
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
    vcurl_ctx *c = static_cast<vcurl_ctx *>(calloc(1, sizeof(vcurl_ctx)));
    if (!c) {
        curl_global_cleanup();
        return b;
    }

    c->connect_ms = o.connect_timeout_ms == 0 ? VCURL_DEFAULT_CONNECT_MS
                    : o.connect_timeout_ms < 0 ? 0 : o.connect_timeout_ms;
    c->stall_s = o.stall_timeout_s == 0 ? VCURL_DEFAULT_STALL_S
                 : o.stall_timeout_s < 0 ? 0 : o.stall_timeout_s;
    c->total_ms = o.total_timeout_ms > 0 ? o.total_timeout_ms : 0;
    c->follow = o.no_redirects ? 0 : 1;
    c->max_redirects = o.max_redirects > 0 ? o.max_redirects : VCURL_DEFAULT_MAX_REDIRECTS;
    c->insecure = o.insecure ? 1 : 0;

    bool ok = true;
    if (o.ca_file && o.ca_file[0]) ok = ok && (c->ca_file = dup_or_null(o.ca_file)) != NULL;
    if (o.proxy && o.proxy[0]) ok = ok && (c->proxy = dup_or_null(o.proxy)) != NULL;
    const char *ua = o.user_agent ? o.user_agent : VCURL_DEFAULT_USER_AGENT;
    if (ua[0]) ok = ok && (c->user_agent = dup_or_null(ua)) != NULL;
    if (ok) ok = (c->multi = curl_multi_init()) != NULL;
    if (!ok) {
        free_ctx(c);
        return b;
    }

    b.ctx = c;
    b.open = vcurl_open;
    b.read = vcurl_read;
    b.close = vcurl_close;
    b.http_status = vcurl_http_status;
    b.content_length = vcurl_content_length;
    b.entity_length = vcurl_entity_length_op;
    b.accept_ranges = vcurl_accept_ranges;
    b.range_start = vcurl_range_start;
    b.range_end = vcurl_range_end;
    b.xport = vcurl_xport;
    b.err_msg = vcurl_err_msg;
    b.bytes_from_wire = vcurl_bytes_from_wire;
    return b;
}

extern "C" VORN_CURL_API void vorn_backend_curl_free(vorn_backend *b) {
    if (!b || !b->ctx) return;
    free_ctx(static_cast<vcurl_ctx *>(b->ctx));
    b->ctx = NULL;
}
