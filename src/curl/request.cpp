/*
 * Building a request: the easy handle's options for one exchange, the
 * caller's header lines, and the lines of our own (the conditions that hold
 * a request to the version seen before, If-Range on a resumed one). Every
 * exchange's request is built here, by set_options, so that whatever must go
 * with every request (a signature, say) has one place to be added.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace vcurl {

namespace {

/* One request's options on easy handle e, for a HEAD or a GET of
 * start..end (start -1 = no range), or of the ranges listed in ranges_text when not NULL,
 * with callbacks given l and libcurl's error texts in errbuf. */
bool build(context *c, response *r, CURL *e, lane *l, int head, int64_t start, int64_t end,
           const char *ranges_text, char *range, size_t range_cap, char *errbuf,
           struct curl_slist **signed_lines, struct curl_slist *own_list) {
    bool ok = true;
    auto opt = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

    opt(curl_easy_setopt(e, CURLOPT_URL, r->hop_url ? r->hop_url : r->url));
    opt(curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char *>(l)));
    opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf));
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
    opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, l));
    opt(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
    opt(curl_easy_setopt(e, CURLOPT_HEADERDATA, l));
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

    if (head) opt(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    if (ranges_text) {
        opt(curl_easy_setopt(e, CURLOPT_RANGE, ranges_text));
    } else if (start >= 0) {
        if (end >= 0)
            snprintf(range, range_cap, "%lld-%lld", (long long)start, (long long)end);
        else
            snprintf(range, range_cap, "%lld-", (long long)start);
        opt(curl_easy_setopt(e, CURLOPT_RANGE, range));
    }
    /* A hop to another origin gets our own lines only (the conditions). */
    struct curl_slist *lines = own_list ? own_list : r->foreign ? r->own : r->headers;
    if (c->sigv4 && !r->foreign) {
        /* Signed as it goes out: this hop, retry, resume or piece alike. */
        free_headers(*signed_lines);
        *signed_lines = NULL;
        ok = ok && vcurl_sigv4_lines(c->sigv4, head ? "HEAD" : "GET", url, lines, time(NULL),
                                     signed_lines) == 0;
        lines = *signed_lines;
    }
    if (lines) opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines));
    return ok;
}

}  // namespace

uint64_t origin_hash(const char *url) {
    /* scheme://[user@]host[:port], compared without case */
    const char *p = strstr(url, "://");
    uint64_t h = 0xcbf29ce484222325ULL;
    const char *end = p ? p + 3 : url;
    while (*end && *end != '/' && *end != '?' && *end != '#') ++end;
    const char *at = p ? p + 3 : url;
    for (const char *q = at; q < end; ++q)
        if (*q == '@') at = q + 1;
    auto mix = [&h](char ch) {
        h = (h ^ uint64_t(static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch))) *
            0x100000001b3ULL;
    };
    for (const char *q = url; p && q < p; ++q) mix(*q);
    mix('|');
    for (const char *q = at; q < end; ++q) mix(*q);
    return h;
}

bool set_options(context *c, response *r) {
    /* A bounded request that goes over HTTP/1.1 waits for a place among
     * the origin's max_host_connections (engine.cpp). */
    const char *url = r->hop_url ? r->hop_url : r->url;
    const bool cleartext = strncasecmp(url, "http:", 5) == 0;
    const bool h1 = c->http_version == long(CURL_HTTP_VERSION_1_1) ||
                    (cleartext && c->http_version == long(CURL_HTTP_VERSION_2TLS));
    r->metered = h1 && (r->req_head || (r->req_start >= 0 && r->req_end >= 0));
    r->origin = origin_hash(url);
    return build(c, r, r->easy, &r->lanes[r->lane_cur], r->req_head, r->req_start, r->req_end,
                 r->range_list, r->range, sizeof r->range, r->errbuf, &r->signed_lines, NULL);
}

bool set_ahead_options(context *c, response *r, int64_t start, int64_t end) {
    return build(c, r, r->ahead.easy, &r->lanes[1 - r->lane_cur], 0, start, end, NULL,
                 r->ahead.range, sizeof r->ahead.range, r->ahead.errbuf, &r->ahead.signed_lines,
                 r->ahead.lines);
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

namespace {

/* Whether one of the caller's lines names header `name`; only the names are
 * looked at. */
bool caller_sends(const response *r, const char *name) {
    const size_t n = strlen(name);
    for (const struct curl_slist *p = r->headers; p && p != r->own; p = p->next)
        if (strncasecmp(p->data, name, n) == 0 && p->data[n] == ':') return true;
    return false;
}

}  // namespace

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

/* The condition that holds a request to the version seen before: If-Match
 * on a strong ETag, else If-Unmodified-Since on Last-Modified, unless the
 * caller sends that header itself. A weak ETag cannot be matched by the
 * server, but still tells another version when the answer's differs. */
bool set_condition(response *r, const seen_entry *seen) {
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

}  // namespace vcurl
