/* The transport's header must stay valid C: this unit uses it from C. */
#include "vorn_curl.h"

#include <stddef.h>
#include <string.h>

/* The records' layouts, which bindings mirror field for field (the Python
 * package's ctypes structures): a change here is a change there. */
_Static_assert(sizeof(void *) != 8 || sizeof(vorn_curl_options) == 96, "vorn_curl_options layout");
_Static_assert(sizeof(void *) != 8 || offsetof(vorn_curl_options, http_version) == 72,
               "vorn_curl_options layout");
_Static_assert(sizeof(vorn_curl_counts) == 7 * 8, "vorn_curl_counts layout");

int vorn_curl_c_smoke(void) {
    vorn_curl_options o = {0};
    vorn_curl_counts n;
    vorn_backend b = vorn_backend_curl(&o);
    vorn_open_ranges_fn open_ranges = vorn_curl_open_ranges; /* of the layers' shape, in C too */
    int ok = b.ctx != NULL && b.open != NULL && open_ranges != NULL;
    memset(&n, 0xff, sizeof n);
    ok = ok && vorn_backend_curl_stats(&b, &n) == 0 && n.requests == 0 && n.retries == 0 &&
         n.resumes == 0 && n.fallbacks == 0 && n.changes == 0 && n.wire_bytes == 0 &&
         n.connections == 0;
    vorn_backend_curl_free(&b);
    return ok && b.ctx == NULL ? 0 : 1;
}
