/* A tiny program built against an installed vorn. */
#include <stdio.h>
#include <string.h>
#include <vorn.h>

/* Reads the last 7 bytes of an in-memory payload and checks them. */
int main(void) {
    static const char data[] = "installed and working";
    vorn_backend b = vorn_backend_fake(data, sizeof data - 1);
    vorn_handle *h = vorn_open(&b, "mem:consumer");
    /* Zero-filled so that puts finds a terminator after the 7 bytes read. */
    char buf[32] = {0};
    size_t n = 0;
    int rc = vorn_read_at(h, 14, buf, 7, &n);
    vorn_close(h);
    vorn_backend_fake_free(&b);
    if (rc != VORN_OK || n != 7 || memcmp(buf, "working", 7) != 0) return 1;
    puts(buf);
    return 0;
}
