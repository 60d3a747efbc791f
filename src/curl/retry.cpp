/*
 * When an exchange is worth making again, and how long to wait first.
 *
 * Only failures that say nothing about the resource are retried: a
 * connection that could not be set up or broke before its answer was in, a
 * time-out, and the statuses servers and proxies give when they are busy or
 * briefly broken. A name that does not resolve stays unresolved, and any
 * other 4xx is the resource's own answer.
 *
 * The wait before retry n is base * 2^n, capped, less a random part of up
 * to half of it, so that clients turned away together do not come back
 * together:
 *
 *     n:      0      1      2      3     ...
 *     wait:  50-100 100-200 200-400 400-800 ms   (base 100, cap 5000)
 *
 * A Retry-After raises the wait to what it asks, still capped: a server
 * asking for more than the cap gets the cap.
 */
#include "curl_internal.h"

#include <errno.h>
#include <time.h>

namespace vcurl {

int retryable_status(int status) {
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return 1;
    default: return 0;
    }
}

int retryable_failure(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return 1;
    default: return 0;
    }
}

int64_t retry_after_ms(const char *value, time_t now) {
    if (!value || !value[0]) return -1;
    const char *p = value;
    if (*p >= '0' && *p <= '9') {
        int64_t s = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (s < 1000000000) s = s * 10 + (*p - '0');
        return *p == '\0' ? s * 1000 : -1;
    }
    time_t at = curl_getdate(value, NULL);
    if (at == time_t(-1)) return -1;
    return at <= now ? 0 : int64_t(at - now) * 1000;
}

long backoff_ms(int32_t n, long base_ms, long cap_ms, int64_t retry_after_ms, uint64_t *rng) {
    long wait = 0;
    if (base_ms > 0) {
        wait = base_ms;
        for (int32_t i = 0; i < n && wait < cap_ms; ++i) wait *= 2;
        if (wait > cap_ms) wait = cap_ms;
        /* xorshift64*: a few bits of noise, from state kept per response. */
        uint64_t x = *rng ? *rng : 0x9e3779b97f4a7c15ULL;
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        *rng = x;
        long half = wait / 2;
        wait -= long((x * 0x2545f4914f6cdd1dULL >> 33) % uint64_t(half + 1));
    }
    if (retry_after_ms > wait) wait = retry_after_ms > cap_ms ? cap_ms : long(retry_after_ms);
    return wait;
}

}  // namespace vcurl
