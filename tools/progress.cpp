#include "progress.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace tool {
namespace {

// Progress is shown once the output is this long (or known to become so).
constexpr int64_t kProgressMin = int64_t(4) << 20;
// Redraw interval, and the time before a rate is worth showing.
constexpr double kRedrawS = 0.25;
constexpr double kRateAfterS = 0.5;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Whether a progress line is open on standard error. A signal that ends the
// process ends the line first; only write(2) is used in the handler.
volatile sig_atomic_t g_line_open = 0;
struct sigaction g_old[sizeof kSignals / sizeof kSignals[0]];

void end_line_and_die(int sig) {
    end_progress_line_from_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

void end_progress_line_from_signal() {
    if (g_line_open) {
        ssize_t ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        g_line_open = 0;
    }
}

std::string format_mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
    return buf;
}

std::string format_duration(double seconds) {
    long s = seconds < 0 ? 0 : long(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string progress_line(int64_t done, int64_t total, double elapsed_s, bool final) {
    std::string line = "vorn: cat: ";
    if (total > 0) {
        std::string of = format_mib(done);
        line += of.substr(0, of.size() - 4) + " of " + format_mib(total);
        line += " (" + std::to_string(int(double(done) * 100 / double(total))) + "%)";
    } else {
        line += format_mib(done);
    }
    if (elapsed_s <= 0 || (!final && elapsed_s < kRateAfterS)) return line;
    double rate = double(done) / elapsed_s;
    char buf[32];
    std::snprintf(buf, sizeof buf, ", %.1f MiB/s", rate / (1 << 20));
    line += buf;
    if (final)
        line += ", done in " + format_duration(elapsed_s);
    else if (total > 0 && rate > 0 && done <= total)
        line += ", " + format_duration(double(total - done) / rate) + " left";
    return line;
}

Progress::Progress(bool enabled) : enabled_(enabled), start_s_(now_s()) {
    if (!enabled_) return;
    struct sigaction sa {};
    sa.sa_handler = end_line_and_die;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &sa, &g_old[i]);
}

Progress::~Progress() {
    end_line();
    if (!enabled_) return;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_old[i], nullptr);
}

void Progress::update(int64_t done) {
    if (!enabled_) return;
    // A total above the threshold shows progress from the first call; an unknown total (-1) waits
    // until done reaches it.
    if (done < kProgressMin && !(total_ > kProgressMin)) return;
    double t = now_s();
    if (last_draw_s_ >= 0 && t - last_draw_s_ < kRedrawS) return;
    last_draw_s_ = t;
    draw(done, false);
}

void Progress::finish(int64_t done) {
    if (!shown_) return;
    draw(done, true);
    end_line();
}

void Progress::draw(int64_t done, bool final) {
    std::string line = progress_line(done, total_, now_s() - start_s_, final);
    // Blank out what a longer earlier line left behind.
    size_t pad = line.size() < drawn_ ? drawn_ - line.size() : 0;
    // The padding is an empty string printed at width pad: going from 50 characters to 46 adds
    // four blanks.
    std::fprintf(stderr, "\r%s%*s", line.c_str(), int(pad), "");
    drawn_ = line.size();
    std::fflush(stderr);
    shown_ = true;
    g_line_open = 1;
}

void Progress::end_line() {
    // Testing the flag lets finish() and then the destructor both call this with one newline
    // printed.
    if (!g_line_open) return;
    g_line_open = 0;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace tool
