/* The transport's header must stay valid C: this unit uses it from C. */
#include "vorn_curl.h"

int vorn_curl_c_smoke(void) {
    vorn_curl_options o = {0};
    vorn_backend b = vorn_backend_curl(&o);
    int ok = b.ctx != NULL && b.open != NULL;
    vorn_backend_curl_free(&b);
    return ok && b.ctx == NULL ? 0 : 1;
}
