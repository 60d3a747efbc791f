/* The public header must stay valid C: this unit uses it from C. */
#include "vorn.h"

/* The version is usable by the preprocessor, as a caller's #if needs it. */
#if !defined(VORN_VERSION_NUMBER) || VORN_VERSION_NUMBER < 10000 || \
    VORN_VERSION_NUMBER !=                                          \
        VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH
#error "VORN_VERSION_NUMBER does not compare in #if"
#endif

/* Every companion header carries the core's version under its own prefix. */
#include "vorn_cache.h"
#include "vorn_curl.h"
#include "vorn_sqlite.h"
#include "vorn_stack.h"
#define VORN_SAME_VERSION(P)                                                               \
    (P##_VERSION_MAJOR == VORN_VERSION_MAJOR && P##_VERSION_MINOR == VORN_VERSION_MINOR && \
     P##_VERSION_PATCH == VORN_VERSION_PATCH)
#if !VORN_SAME_VERSION(VORN_CURL) || !VORN_SAME_VERSION(VORN_CACHE) || \
    !VORN_SAME_VERSION(VORN_SQLITE) || !VORN_SAME_VERSION(VORN_STACK)
#error "a companion header disagrees with vorn.h on the version"
#endif

int vorn_c_smoke(void) {
    static const unsigned char data[] = {1, 2, 3, 4, 5};
    vorn_backend b = vorn_backend_fake(data, sizeof data);
    vorn_handle *h = vorn_open(&b, "mem:c");
    unsigned char buf[8];
    size_t n = 0;
    int rc = h ? vorn_read(h, buf, sizeof buf, &n) : -1;
    vorn_close(h);
    vorn_backend_fake_free(&b);
    return rc == VORN_OK && n == sizeof data && buf[4] == 5 ? 0 : 1;
}
