/* The transport's header must stay valid C: this unit uses it from C. */
#include "vorn_curl.h"

/* The transport is released under the core's number. */
#if VORN_CURL_VERSION_MAJOR != VORN_VERSION_MAJOR || VORN_CURL_VERSION_MINOR != VORN_VERSION_MINOR || \
    VORN_CURL_VERSION_PATCH != VORN_VERSION_PATCH
#error "vorn_curl.h and vorn.h disagree on the version"
#endif

#include <string.h>

int vorn_curl_c_smoke(void) {
    vorn_curl_options o = {0};
    vorn_curl_counts n;
    vorn_backend b = vorn_backend_curl(&o);
    int ok = b.ctx != NULL && b.open != NULL;
    memset(&n, 0xff, sizeof n);
    ok = ok && vorn_backend_curl_stats(&b, &n) == 0 && n.requests == 0 && n.retries == 0 &&
         n.resumes == 0 && n.fallbacks == 0 && n.changes == 0;
    vorn_backend_curl_free(&b);
    return ok && b.ctx == NULL ? 0 : 1;
}
