// vorn cat: the resource's bytes from --offset for --length (or -r A-B, A-,
// -N; or to the end) on standard output or into -o FILE. With a bounded
// range, no request asks past the last byte wanted (range_cap.h).
#include "commands.h"
#include "progress.h"
#include "range_cap.h"
#include "session.h"
#include "stack_report.h"
#include "trace.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace tool {
namespace {

// The read size: large, so that the transport fills each read straight
// from the wire with few wake-ups; reads of a quarter of this cost about a
// fifth more CPU time per byte over a fast link.
constexpr size_t kChunk = 2 * 1024 * 1024;

// Where the bytes go: standard output, or the file of -o.
class Output {
public:
    ~Output() {
        if (f_ != nullptr && f_ != stdout) std::fclose(f_);
    }
    bool open(const Options &opt, std::string *err) {
        if (opt.output.empty() || opt.output == "-") {
            f_ = stdout;
            // Binary bytes would garble a terminal; -o - says "I know".
            guard_terminal_ = opt.output.empty() && isatty(STDOUT_FILENO) == 1;
            return true;
        }
        name_ = "'" + masked(opt.output) + "'";
        f_ = std::fopen(opt.output.c_str(), "wb");
        if (f_ == nullptr) *err = "cannot create " + name_ + ": " + std::strerror(errno);
        return f_ != nullptr;
    }
    // Whether these bytes may go to the output (false: binary to a terminal).
    bool allows(const unsigned char *p, size_t n) {
        if (!guard_terminal_) return true;
        guard_terminal_ = false;
        return std::memchr(p, '\0', n) == nullptr;
    }
    bool write(const unsigned char *p, size_t n) { return std::fwrite(p, 1, n, f_) == n; }
    bool close() {
        FILE *f = f_;
        f_ = nullptr;
        return f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    }
    std::string failure() const {
        return std::string("writing ") + (name_.empty() ? "standard output" : name_) + ": " +
               std::strerror(errno);
    }

private:
    FILE *f_ = nullptr;
    bool guard_terminal_ = false;
    std::string name_;
};

}  // namespace

int run_cat(const Options &opt) {
    // Declared before the session, so they outlive its handle.
    struct OwnedTransport {
        Transport t;
        ~OwnedTransport() { release_transport(&t); }
    } owned;
    Transport &transport = owned.t;
    const std::string &url = opt.args[0];
    const int64_t last = opt.length > 0 && opt.offset <= INT64_MAX - opt.length
                             ? opt.offset + opt.length - 1
                             : INT64_MAX;
    std::string err;
    int st = select_transport(url, opt, &transport, &err);
    Session s("cat", opt);
    if (st != kExitOk) return s.complain(err, st);
    Output output;
    if (!output.open(opt, &err)) return s.complain(err, local_io_failure());
    TraceWriter trace;
    if (!trace.open(opt.trace_out, "vorn cat " + masked(url), &err))
        return s.complain(err, local_io_failure());
    if (opt.verbose) trace.echo_to(stderr);
    RangeCap cap(transport.backend, last);
    st = opt.length > 0 ? s.open_on(cap.backend(), url) : s.open_on_stack(transport.stack, url);
    if (st != kExitOk) return st;
    vorn_handle *h = s.handle();

    // -r -N: the last N bytes, or all of a shorter resource.
    int64_t offset = opt.offset, length = opt.length;
    st = kExitOk;
    int rc = 0;
    if (opt.suffix > 0) {
        int64_t total = -1;
        rc = vorn_length(h, &total);
        if (rc != 0)
            st = s.fail("vorn_length", rc);
        else {
            length = total < opt.suffix ? total : opt.suffix;
            offset = total - length;
        }
    }
    if (st == kExitOk) {
        trace.record(Op{OpKind::kSeek, 0, offset, 0, 0});
        rc = vorn_seek(h, offset, 0);
        if (rc != 0) st = s.fail("vorn_seek", rc);
    }

    std::vector<unsigned char> buf(kChunk);
    int64_t written = 0;
    bool ended = false;  // a read returned no bytes
    {
        Progress progress(!opt.silent && isatty(STDERR_FILENO) == 1);
        if (length >= 0) progress.set_total(length);
        while (st == kExitOk && (length < 0 || written < length)) {
            size_t want = kChunk;
            if (length >= 0 && uint64_t(length - written) < want) want = size_t(length - written);
            size_t n = 0;
            trace.record(Op{OpKind::kRead, 0, 0, int64_t(want), 0});
            rc = vorn_read(h, buf.data(), want, &n);
            if (n > 0 && !output.allows(buf.data(), n)) {
                progress.stop();
                st = s.complain(
                    "the output is binary and standard output is a terminal; nothing written",
                    FailureKind{kExitLocalIo,
                                "use -o FILE to save it, or -o - to write it to the terminal "
                                "anyway"});
                break;
            }
            // Bytes delivered before a failure are still the resource's.
            if (n > 0 && !output.write(buf.data(), n)) {
                progress.stop();
                st = s.complain(output.failure(), local_io_failure());
                break;
            }
            if (written == 0 && length < 0) {
                int64_t len = known_length(h);
                if (len >= 0) progress.set_total(len > offset ? len - offset : 0);
            }
            written += int64_t(n);
            progress.update(written);
            if (rc != 0) {
                progress.stop();
                st = s.fail("vorn_read", rc);
            } else if (n == 0) {
                ended = true;
            }
            if (ended) break;
        }
        if (st == kExitOk) progress.finish(written);
    }
    if (!output.close() && st == kExitOk) st = s.complain(output.failure(), local_io_failure());
    if (!trace.finish(&err) && st == kExitOk) st = s.complain(err, local_io_failure());

    // A body that stopped before the known end is not a complete copy,
    // although every read succeeded.
    if (st == kExitOk && ended) {
        int64_t len = known_length(h);
        int64_t pos = vorn_position(h);
        if (len >= 0 && pos < len)
            st = s.complain("the body ended early, at byte " + std::to_string(pos) + " of " +
                                std::to_string(len),
                            truncated_failure());
    }
    if (opt.report || opt.verbose) {
        // The transports count a response's bytes as it closes.
        const std::string report = vorn_result_json(h);
        s.close();
        print_stack_counts(stderr, stack_counts(transport));
        std::fprintf(stderr, "%s\n", report.c_str());
    }
    return st;
}

}  // namespace tool
