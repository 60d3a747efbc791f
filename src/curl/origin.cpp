/*
 * Where a redirect may lead, and what goes along.
 *
 * The transport follows redirects itself, one exchange per hop, so that it
 * decides for each hop what the request carries:
 *
 *   hop to                              followed   caller's lines   URL credentials
 *   the URL's own origin                yes        yes              the URL's
 *   another scheme, host or port        yes        none             none
 *   https -> http                       no: the open fails
 *   anything but http or https          no: the open fails
 *
 * An origin is the scheme, the host (compared without case) and the port,
 * the default port of the scheme when none is written. The hop is compared
 * with the URL the caller opened, so a chain that leaves and comes back to
 * that origin carries the lines again on the way back only.
 */
#include "curl_internal.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace vcurl {

namespace {

struct origin {
    char *scheme, *host, *port;
};

void free_origin(origin *o) {
    curl_free(o->scheme);
    curl_free(o->host);
    curl_free(o->port);
}

/* The three parts of url's origin; false when it does not parse. */
bool origin_of(const char *url, origin *o) {
    o->scheme = o->host = o->port = NULL;
    CURLU *u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_SCHEME, &o->scheme, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &o->host, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &o->port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    curl_url_cleanup(u);
    if (!ok) free_origin(o);
    return ok;
}

/* Whether url names http or https, whatever else it holds. */
bool web_url(const char *url) {
    CURLU *u = curl_url();
    char *scheme = NULL;
    bool web = u && curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_url_cleanup(u);
    return web;
}

}  // namespace

hop judge_hop(const char *opened, const char *from, const char *to, const char **why) {
    *why = NULL;
    origin o, f, t;
    if (!web_url(to)) {
        *why = kRedirectSchemeText;
        return hop::refused;
    }
    if (!origin_of(to, &t)) {
        *why = kBadLocationText;
        return hop::refused;
    }
    hop verdict = hop::refused;
    if (!origin_of(from, &f)) {
        *why = kBadLocationText;
    } else {
        if (strcasecmp(f.scheme, "https") == 0 && strcasecmp(t.scheme, "http") == 0) {
            *why = kRedirectDowngradeText;
        } else if (!origin_of(opened, &o)) {
            *why = kBadLocationText;
        } else {
            const bool same = strcasecmp(o.scheme, t.scheme) == 0 &&
                              strcasecmp(o.host, t.host) == 0 && strcmp(o.port, t.port) == 0;
            verdict = same ? hop::same : hop::foreign;
            free_origin(&o);
        }
        free_origin(&f);
    }
    free_origin(&t);
    return verdict;
}

char *hop_url(const char *opened, const char *to, hop kind) {
    CURLU *u = curl_url();
    if (!u) return NULL;
    char *out = NULL;
    bool ok = curl_url_set(u, CURLUPART_URL, to, 0) == CURLUE_OK;
    if (ok && kind == hop::foreign) {
        ok = curl_url_set(u, CURLUPART_USER, NULL, 0) == CURLUE_OK &&
             curl_url_set(u, CURLUPART_PASSWORD, NULL, 0) == CURLUE_OK;
    } else if (ok) {
        /* Same origin: the URL's own credentials, unless the hop names some. */
        char *user = NULL;
        if (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER) {
            CURLU *base = curl_url();
            char *ou = NULL, *op = NULL;
            if (base && curl_url_set(base, CURLUPART_URL, opened, 0) == CURLUE_OK) {
                if (curl_url_get(base, CURLUPART_USER, &ou, 0) == CURLUE_OK)
                    ok = curl_url_set(u, CURLUPART_USER, ou, 0) == CURLUE_OK;
                if (ok && curl_url_get(base, CURLUPART_PASSWORD, &op, 0) == CURLUE_OK)
                    ok = curl_url_set(u, CURLUPART_PASSWORD, op, 0) == CURLUE_OK;
            }
            curl_free(ou);
            curl_free(op);
            curl_url_cleanup(base);
        }
        curl_free(user);
    }
    char *text = NULL;
    if (ok && curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        size_t n = strlen(text) + 1;
        out = static_cast<char *>(malloc(n));
        if (out) memcpy(out, text, n);
        /* The text may hold credentials. */
        volatile char *p = text;
        while (*p) *p++ = 0;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

int redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace vcurl
