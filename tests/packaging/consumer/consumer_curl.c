/* The libcurl transport from an installed vorn: build a record, open a
 * handle on it (no request is made), free both. */
#include <stdio.h>
#include <vorn.h>
#include <vorn_curl.h>

int main(void) {
    vorn_backend b = vorn_backend_curl(NULL);
    vorn_handle *h = vorn_open(&b, "http://127.0.0.1:9/unused");
    int ok = h != NULL;
    vorn_close(h);
    vorn_backend_curl_free(&b);
    puts(ok ? "curl transport ready" : "curl transport failed");
    return ok ? 0 : 1;
}
