/* The public header must stay valid C: this unit uses it from C. */
#include "vorn.h"

/* The version is usable by the preprocessor, as a caller's #if needs it. */
#if !defined(VORN_VERSION_NUMBER) || VORN_VERSION_NUMBER < 10000 || \
    VORN_VERSION_NUMBER != VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH
#error "VORN_VERSION_NUMBER does not compare in #if"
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
