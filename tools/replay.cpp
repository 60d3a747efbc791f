// vorn replay: perform a trace of reads and seeks (see trace.h), one call
// per line, and show what each returned. The whole trace is checked before
// any request. With --compare the trace goes to compare.cpp instead.
#include "commands.h"
#include "session.h"
#include "stack_report.h"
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

    const std::string out_name = "'" + masked(opt.output) + "'";
    FILE *out = nullptr;
    if (!opt.output.empty()) {
        out = std::fopen(opt.output.c_str(), "wb");
        if (out == nullptr)
            return s.complain("cannot create " + out_name + ": " + std::strerror(errno),
                              local_io_failure());
    }
    TraceWriter trace;
    if (!trace.open(opt.trace_out, "vorn replay of " + masked(opt.args[0]), &err)) {
        if (out != nullptr) std::fclose(out);
        return s.complain(err, local_io_failure());
    }
    if (opt.verbose) trace.echo_to(stderr);
    int st = s.open(opt.args[1]);
    vorn_handle *h = s.handle();

    std::vector<unsigned char> buf;
    for (const Op &op : ops) {
        if (st != kExitOk) break;
        std::printf("line %d: %s", op.line, format_op(op).c_str());
        trace.record(op);
        size_t n = 0;
        const char *call = "";
        int rc = perform_op(h, op, &buf, &n, &call);
        if (op.kind != OpKind::kSeek) {
            std::printf(" -> %zu bytes", n);
            // A failed read still delivered its first n bytes.
            if (out != nullptr && n > 0 && std::fwrite(buf.data(), 1, n, out) != n)
                st = s.complain("writing " + out_name + ": " + std::strerror(errno),
                                local_io_failure());
        }
        if (rc != 0)
            std::printf(", failed: %s\n", describe_error(h, rc).c_str());
        else
            std::printf(", position %lld\n", (long long)vorn_position(h));
        if (rc != 0 && st == kExitOk) st = s.fail(call, rc);
    }
    if (out != nullptr && std::fclose(out) != 0 && st == kExitOk)
        st = s.complain("writing " + out_name + ": " + std::strerror(errno), local_io_failure());
    if (!trace.finish(&err) && st == kExitOk) st = s.complain(err, local_io_failure());
    if (h != nullptr) {
        // The transports count a response's bytes as it closes.
        const std::string report = vorn_result_json(h);
        s.close();
        print_stack_counts(stdout, stack_counts(s.transport()));
        std::printf("%s\n", report.c_str());
    }
    return st;
}

}  // namespace tool
