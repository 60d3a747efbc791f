// vorn probe: ask the length, read one byte at offset 0, and show what the
// handle learned about the server, each fact named by the answer it comes
// from: the probe, or the last answer (the GET for byte 0, when it got one).
#include "commands.h"
#include "session.h"
#include "stack_report.h"

#include <cstdio>
#include <string>

namespace tool {
namespace {

const char *tristate(int v) { return v < 0 ? "unknown" : v == 0 ? "no" : "yes"; }

// What the handle shows of the last answer it had, at one moment.
struct Answer {
    int status;         // 0: none yet
    int accept_ranges;  // -1: none yet
    std::string content_range;

    static Answer of(vorn_handle *h) {
        const char *cr = vorn_last_content_range(h);
        return {vorn_last_http_code(h), vorn_server_accept_ranges(h), cr != nullptr ? cr : "none"};
    }
    void print(const char *which) const {
        if (status == 0) {
            std::printf("%s: no answer\n", which);
            return;
        }
        std::printf("%s status: %d\n", which, status);
        std::printf("%s accept-ranges: %s\n", which,
                    accept_ranges < 0    ? "unknown"
                    : accept_ranges == 0 ? "none"
                                         : "bytes");
        std::printf("%s content range: %s\n", which, content_range.c_str());
    }
};

void print_findings(vorn_handle *h, const Options &opt, int64_t probed_length,
                    const Answer &probe) {
    int64_t length = probed_length >= 0 ? probed_length : known_length(h);
    if (length < 0)
        std::printf("length: unknown\n");
    else
        std::printf("length: %lld (from the %s)\n", (long long)length,
                    probed_length >= 0 ? "probe" : "last answer");
    std::printf("supports ranges: %s\n", tristate(vorn_supports_ranges(h)));
    probe.print("probe");
    Answer::of(h).print("last answer");
    // Header names only: the values may be credentials.
    if (!opt.headers.empty()) {
        std::printf("headers sent:");
        for (const std::string &line : opt.headers)
            std::printf(" %.*s", int(line.find(':')), line.c_str());
        std::printf("\n");
    }
    int nw = vorn_warning_count(h);
    std::printf("warnings: %d\n", nw);
    for (int i = 0; i < nw; ++i) std::printf("warning: %s\n", vorn_warning(h, i));
}

}  // namespace

// Both steps are made even when the first fails (a server may answer GETs
// but not probes), and what was learned is printed on failure too; the
// first failure decides the exit status and the error line.
int run_probe(const Options &opt) {
    Session s("probe", opt);
    int st = s.open(opt.args[0]);
    if (st != kExitOk) return st;
    vorn_handle *h = s.handle();

    std::string failure;
    int64_t length = -1;
    int rc = vorn_length(h, &length);
    FailureKind failure_kind{kExitOk, ""};
    if (rc != 0) {
        failure = "vorn_length failed: " + describe_error(h, rc);
        failure_kind = classify_failure(h, rc, opt);
        length = -1;
    }
    // A fresh handle has had no answer but the probe's.
    const Answer probe = Answer::of(h);
    unsigned char byte;
    size_t n = 0;
    rc = vorn_read_at(h, 0, &byte, 1, &n);
    if (rc != 0 && failure.empty()) {
        failure = "vorn_read_at failed: " + describe_error(h, rc);
        failure_kind = classify_failure(h, rc, opt);
    }

    print_findings(h, opt, length, probe);
    // The transports count a response's bytes as it closes.
    const std::string report = vorn_result_json(h);
    s.close();
    print_stack_counts(stdout, stack_counts(s.transport()));
    std::printf("%s\n", report.c_str());
    std::fflush(stdout);
    return failure.empty() ? kExitOk : s.complain(failure, failure_kind);
}

}  // namespace tool
