/*
 * The two time limits, held by the transport itself rather than by
 * libcurl, so that they bound what the caller waits for: one open, or one
 * read, with every retry, resume, redirect and back-off inside it.
 *
 *   total   each open and each read ends by its deadline, total_timeout_ms
 *           after the call began;
 *   stall   a response fails once its calls have waited stall_timeout_s
 *           seconds in which fewer than stall_timeout_s * low_speed_limit
 *           bytes (header lines and body) arrived: less than
 *           low_speed_limit bytes/s (1 unless set) for that long. The
 *           window belongs to the response, not to one call: it runs on
 *           from read to read, and through the pieces and resumed requests
 *           that bring its body, and moves on each time that many bytes
 *           are in. Only time spent waiting counts: while the caller is
 *           away between calls, the bytes that come count, the time does
 *           not (the transfer may be held for a reader that is not there).
 *           Each attempt of an open starts it again.
 *
 *   bytes    ....x.x.x.x.x.x.x.x.x.x.x.x.x...............x.....
 *   reads    |--|--|--|--|--|--|--|--|--|--|--|--|--|--|--|--|
 *   window   |--S--|--S--|--S--|--S--|--S--|--S--|--S--|
 *            (moved each time S bytes came)          ^ fails here: S
 *                                                      seconds, < S bytes
 */
#include "curl_internal.h"

#include <time.h>

namespace vcurl {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void limits_start(call_limits *k, int64_t now, long total_ms) {
    k->deadline_ms = total_ms > 0 ? now + total_ms : 0;
    k->waiting_since_ms = -1;
}

void stall_restart(call_limits *k, int64_t progress) {
    k->window_waited_ms = 0;
    k->window_progress = progress;
    k->waiting_since_ms = -1;
}

void wait_ends(call_limits *k, int64_t now) {
    if (k->waiting_since_ms >= 0 && now > k->waiting_since_ms)
        k->window_waited_ms += now - k->waiting_since_ms;
    k->waiting_since_ms = -1;
}

limit_hit check_limits(call_limits *k, int64_t now, int64_t progress, long stall_s, long rate,
                       int64_t *wait_ms) {
    wait_ends(k, now);
    k->waiting_since_ms = now;
    int64_t wait = 1000;
    if (k->deadline_ms > 0) {
        if (now >= k->deadline_ms) return limit_hit::total;
        if (k->deadline_ms - now < wait) wait = k->deadline_ms - now;
    }
    if (stall_s > 0) {
        if (progress - k->window_progress >= int64_t(stall_s) * (rate > 0 ? rate : 1)) {
            k->window_waited_ms = 0;
            k->window_progress = progress;
        } else if (k->window_waited_ms >= int64_t(stall_s) * 1000) {
            return limit_hit::stall;
        }
        const int64_t due = int64_t(stall_s) * 1000 - k->window_waited_ms;
        if (due < wait) wait = due;
    }
    *wait_ms = wait > 0 ? wait : 0;
    return limit_hit::none;
}

long wait_within(const call_limits *k, int64_t now, long wait_ms) {
    if (k->deadline_ms <= 0) return wait_ms;
    if (now + wait_ms >= k->deadline_ms) return -1;
    return wait_ms;
}

}  // namespace vcurl
