// vorn replay: perform a trace of reads and seeks (see trace.h), one call
// per line, and show what each returned. The whole trace is checked before
// any request. With --compare the trace goes to compare.cpp instead.
#include "commands.h"
#include "session.h"
#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tool {

int run_replay(const Options &opt) {
    if (opt.compare) return run_compare(opt);
    Session s("replay", opt);
    std::vector<Op> ops;
    std::string err;
    if (!load_trace(opt.args[0], &ops, &err)) return s.complain(err, kExitUsage);

    FILE *out = nullptr;
    if (!opt.out_path.empty()) {
        out = std::fopen(opt.out_path.c_str(), "wb");
        if (out == nullptr)
            return s.complain("cannot create '" + opt.out_path + "': " + std::strerror(errno),
                              kExitUsage);
    }
    int st = s.open(opt.args[1]);
    vorn_handle *h = s.handle();

    std::vector<unsigned char> buf;
    for (const Op &op : ops) {
        if (st != kExitOk) break;
        std::printf("line %d: ", op.line);
        if (op.kind == OpKind::kSeek)
            std::printf("seek %lld %s", (long long)op.offset, whence_name(op.whence));
        else if (op.kind == OpKind::kRead)
            std::printf("read %lld", (long long)op.len);
        else
            std::printf("read_at %lld %lld", (long long)op.offset, (long long)op.len);
        size_t n = 0;
        const char *call = "";
        int rc = perform_op(h, op, &buf, &n, &call);
        if (op.kind != OpKind::kSeek) {
            std::printf(" -> %zu bytes", n);
            // A failed read still delivered its first n bytes.
            if (out != nullptr && n > 0 && std::fwrite(buf.data(), 1, n, out) != n)
                st = s.complain("writing '" + opt.out_path + "': " + std::strerror(errno),
                                kExitFailed);
        }
        if (rc != 0)
            std::printf(", failed: %s\n", describe_error(h, rc).c_str());
        else
            std::printf(", position %lld\n", (long long)vorn_position(h));
        if (rc != 0 && st == kExitOk) st = s.fail(call, rc);
    }
    if (out != nullptr && std::fclose(out) != 0 && st == kExitOk)
        st = s.complain("writing '" + opt.out_path + "': " + std::strerror(errno), kExitFailed);
    if (h != nullptr) std::printf("%s\n", vorn_result_json(h));
    return st;
}

}  // namespace tool
