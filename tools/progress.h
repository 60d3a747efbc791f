// Progress of a long copy on standard error, for a person watching a
// terminal: one line rewritten in place with the bytes written, the share of
// the total, the rate and the time left. Nothing is shown unless standard
// error is a terminal. The line is always ended: when the copy is done, when
// it fails, and when a signal (interrupt, hang-up, termination, a closed
// pipe) ends the process in the middle.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

class Progress {
public:
    // enabled: standard error is a terminal (the caller decides, so that
    // tests can tell).
    explicit Progress(bool enabled);
    ~Progress();  // ends the line
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void set_total(int64_t total) { total_ = total; }
    // Redraws at most a few times a second, once the copy is long enough
    // to be worth watching.
    void update(int64_t done);
    // The last figures and the end of the line, once anything was shown.
    void finish(int64_t done);
    // Ends the line as it stands, before an error message is printed.
    void stop() { end_line(); }

private:
    void draw(int64_t done, bool final);
    void end_line();

    bool enabled_;
    bool shown_ = false;
    size_t drawn_ = 0;  // length of the line on the screen
    int64_t total_ = -1;
    double start_s_;
    double last_draw_s_ = -1;
};

// Ends an open progress line from a signal handler (write(2) only), before
// the handler prints a line of its own.
void end_progress_line_from_signal();

// "12.5 MiB" style figures, and "1:05" / "1:02:03" durations.
std::string format_mib(int64_t bytes);
std::string format_duration(double seconds);

// The text of one progress line (without the leading carriage return):
// done and total bytes (total < 0: unknown), seconds elapsed, and whether
// the copy is over. The rate and time left appear once they mean something.
std::string progress_line(int64_t done, int64_t total, double elapsed_s, bool final);

}  // namespace tool
