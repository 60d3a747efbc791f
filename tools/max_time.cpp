/*
 * Limits the process's run time with a one-shot real-time timer: arm_max_time composes the
 * message, installs on_alarm and starts the timer, and the handler prints that message and exits.
 */
#include "max_time.h"

#include "options.h"
#include "progress.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace tool {
namespace {

// Composed before the clock starts: the handler only writes it.
char g_line[256];
size_t g_line_len = 0;

void on_alarm(int) {
    end_progress_line_from_signal();
    ssize_t ignored = write(STDERR_FILENO, g_line, g_line_len);
    (void)ignored;
    // _exit is async-signal-safe and, unlike exit, runs no atexit handlers and flushes no stdio
    // buffers.
    _exit(kExitTimeout);
}

}  // namespace

void arm_max_time(int64_t ms, const char *command) {
    if (ms <= 0) return;
    int n = std::snprintf(g_line, sizeof g_line,
                          "vorn: %s: -m/--max-time of %lld.%03lld s reached; raise it to give "
                          "the command longer\n",
                          command, (long long)(ms / 1000), (long long)(ms % 1000));
    // snprintf returns the untruncated length, so 300 is clamped to 255.
    g_line_len = n < 0 ? 0 : size_t(n) < sizeof g_line ? size_t(n) : sizeof g_line - 1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    itimerval t{};
    t.it_value.tv_sec = time_t(ms / 1000);
    t.it_value.tv_usec = suseconds_t(ms % 1000 * 1000);
    setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace tool
