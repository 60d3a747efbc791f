// vorn cat: the resource's bytes from --offset for --length (or to the end)
// on standard output. With --length, no request asks past the last byte
// wanted (range_cap.h).
#include "commands.h"
#include "range_cap.h"
#include "session.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace tool {
namespace {

constexpr size_t kChunk = 256 * 1024;
// Progress is shown on a terminal once the output is this long.
constexpr int64_t kProgressMin = int64_t(4) << 20;
constexpr int64_t kProgressStep = int64_t(1) << 20;

// A "written N MiB [of M MiB]" line on standard error, rewritten in place.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    ~Progress() {
        if (shown_) std::fputc('\n', stderr);
    }
    // The last figure, once progress has been shown at all.
    void finish(int64_t done) {
        if (!shown_) return;
        next_ = 0;
        update(done);
    }
    void set_total(int64_t total) { total_ = total; }
    void update(int64_t done) {
        if (!enabled_ || done < next_) return;
        if (done < kProgressMin && !(total_ > kProgressMin)) return;
        next_ = done + kProgressStep;
        shown_ = true;
        double mib = double(done) / (1 << 20);
        if (total_ > 0)
            std::fprintf(stderr, "\rvorn: cat: %.1f of %.1f MiB (%d%%)", mib,
                         double(total_) / (1 << 20), int(done * 100 / total_));
        else
            std::fprintf(stderr, "\rvorn: cat: %.1f MiB", mib);
        std::fflush(stderr);
    }

private:
    bool enabled_;
    bool shown_ = false;
    int64_t total_ = -1;
    int64_t next_ = 0;
};

}  // namespace

int run_cat(const Options &opt) {
    // Declared before the session, so they outlive its handle.
    struct OwnedTransport {
        Transport t;
        ~OwnedTransport() { release_transport(&t); }
    } owned;
    Transport &transport = owned.t;
    const int64_t last = opt.length > 0 && opt.offset <= INT64_MAX - opt.length
                             ? opt.offset + opt.length - 1
                             : INT64_MAX;
    std::string err;
    int st = select_transport(opt.args[0], opt, &transport, &err);
    Session s("cat", opt);
    if (st != kExitOk) return s.complain(err, st);
    RangeCap cap(transport.backend, last);
    st = s.open_on(opt.length > 0 ? cap.backend() : transport.backend, opt.args[0]);
    if (st != kExitOk) return st;
    vorn_handle *h = s.handle();

    st = kExitOk;
    int rc = vorn_seek(h, opt.offset, 0);
    if (rc != 0) st = s.fail("vorn_seek", rc);

    std::vector<unsigned char> buf(kChunk);
    int64_t written = 0;
    bool ended = false;   // a read returned no bytes
    {
        Progress progress(isatty(STDERR_FILENO) == 1);
        if (opt.length >= 0) progress.set_total(opt.length);
        while (st == kExitOk && (opt.length < 0 || written < opt.length)) {
            size_t want = kChunk;
            if (opt.length >= 0 && uint64_t(opt.length - written) < want)
                want = size_t(opt.length - written);
            size_t n = 0;
            rc = vorn_read(h, buf.data(), want, &n);
            // Bytes delivered before a failure are still the resource's.
            if (n > 0 && std::fwrite(buf.data(), 1, n, stdout) != n) {
                st = s.complain(std::string("writing standard output: ") + std::strerror(errno),
                                kExitFailed);
                break;
            }
            if (written == 0 && opt.length < 0) {
                int64_t len = known_length(h);
                if (len >= 0) progress.set_total(len > opt.offset ? len - opt.offset : 0);
            }
            written += int64_t(n);
            progress.update(written);
            if (rc != 0) st = s.fail("vorn_read", rc);
            else if (n == 0) ended = true;
            if (ended) break;
        }
        progress.finish(written);
    }
    if (std::fflush(stdout) != 0 && st == kExitOk)
        st = s.complain(std::string("writing standard output: ") + std::strerror(errno),
                        kExitFailed);

    // A body that stopped before the known end is not a complete copy,
    // although every read succeeded.
    if (st == kExitOk && ended) {
        int64_t len = known_length(h);
        int64_t pos = vorn_position(h);
        if (len >= 0 && pos < len)
            st = s.complain("the body ended early, at byte " + std::to_string(pos) + " of " +
                                std::to_string(len),
                            kExitFailed);
    }
    if (opt.report) std::fprintf(stderr, "%s\n", vorn_result_json(h));
    return st;
}

}  // namespace tool
