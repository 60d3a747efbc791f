/* The cache layer from an installed vorn: the simulated transport under
 * the layer, a read through it twice, the second from memory. */
#include <stdio.h>
#include <string.h>
#include <vorn.h>
#include <vorn_cache.h>

int main(void) {
    static const char data[] = "cached bytes from an installed layer";
    vorn_backend fake = vorn_backend_fake(data, sizeof data - 1);
    vorn_backend layer = vorn_backend_cache(&fake, NULL);
    char buf[64];
    size_t n = 0;
    int ok = layer.open != NULL;
    for (int i = 0; ok && i < 2; i++) {
        vorn_handle *h = vorn_open(&layer, "mem:consumer");
        ok = h && vorn_set_strategy(h, 0) == 0 && vorn_read(h, buf, sizeof buf, &n) == 0 &&
             n == sizeof data - 1 && memcmp(buf, data, n) == 0;
        vorn_close(h);
    }
    vorn_cache_counts c;
    ok = ok && vorn_cache_stats(&layer, &c) == 0 && c.inner_requests == 1 && c.hits == 1;
    vorn_backend_cache_free(&layer);
    vorn_backend_fake_free(&fake);
    puts(ok ? "cache layer ready" : "cache layer failed");
    return ok ? 0 : 1;
}
