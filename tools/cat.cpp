// vorn cat: the resource's bytes from --offset for --length (or to the end)
// on standard output. With --length, no request asks past the last byte
// wanted (range_cap.h).
#include "commands.h"
#include "progress.h"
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
    st = opt.length > 0 ? s.open_on(cap.backend(), opt.args[0])
                        : s.open_on_stack(transport.stack, opt.args[0]);
    if (st != kExitOk) return st;
    vorn_handle *h = s.handle();

    st = kExitOk;
    int rc = vorn_seek(h, opt.offset, 0);
    if (rc != 0) st = s.fail("vorn_seek", rc);

    std::vector<unsigned char> buf(kChunk);
    int64_t written = 0;
    bool ended = false;  // a read returned no bytes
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
                progress.stop();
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
