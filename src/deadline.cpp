/* One deadline per call: vorn_read, vorn_read_at, vorn_seek and vorn_length
 * each get the handle's timeout from their start, counting every request,
 * read, drain and reopen made inside them. */
#include "vorn_internal.h"

#include <time.h>

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void start_call(vorn_handle *h) {
    h->deadline_ns = h->timeout_ms > 0 ? now_ns() + (int64_t)h->timeout_ms * 1000000 : 0;
}

int deadline_passed(const vorn_handle *h) {
    return h->deadline_ns != 0 && now_ns() >= h->deadline_ns;
}

int call_expired(vorn_handle *h) {
    if (!deadline_passed(h)) return 0;
    vorn_set_err(h, VORN_E_TIMEOUT, "call timed out");
    return 1;
}
