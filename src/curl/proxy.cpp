/*
 * Whether the proxy setting can be used at all. libcurl finds out only when
 * a request starts, and reports a proxy URL it cannot parse as a name that
 * does not resolve; checked once here, a bad setting fails every open with
 * a text that names the setting, and no request is made.
 */
#include "curl_internal.h"

#include <string.h>
#include <strings.h>

namespace vcurl {

const char *proxy_problem(const char *proxy) {
    static const char *const schemes[] = {"http",    "https",  "socks4",
                                          "socks4a", "socks5", "socks5h"};
    CURLU *u = curl_url();
    if (!u) return "out of memory";
    const char *why = NULL;
    char *scheme = NULL, *host = NULL;
    if (curl_url_set(u, CURLUPART_URL, proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
        CURLUE_OK) {
        why = "bad proxy setting: not a URL";
    } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host[0]) {
        why = "bad proxy setting: no host";
    } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        why = "bad proxy setting: no scheme";
    } else {
        why =
            "bad proxy setting: scheme other than http, https, socks4, socks4a, socks5, "
            "socks5h";
        for (const char *s : schemes)
            if (strcasecmp(scheme, s) == 0) why = NULL;
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return why;
}

}  // namespace vcurl
