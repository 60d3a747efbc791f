// vorn probe: ask the length, read one byte at offset 0, and show what the
// handle learned about the server.
#include "commands.h"
#include "session.h"

#include <cstdio>

namespace tool {
namespace {

const char *tristate(int v) {
    return v < 0 ? "unknown" : v == 0 ? "no" : "yes";
}

void print_findings(vorn_handle *h, const Options &opt, int64_t length) {
    if (length >= 0) std::printf("length: %lld\n", (long long)length);
    else std::printf("length: unknown\n");
    std::printf("supports ranges: %s\n", tristate(vorn_supports_ranges(h)));
    int ar = vorn_server_accept_ranges(h);
    std::printf("accept-ranges: %s\n", ar < 0 ? "unknown" : ar == 0 ? "none" : "bytes");
    std::printf("last status: %d\n", vorn_last_http_code(h));
    const char *cr = vorn_last_content_range(h);
    std::printf("content range: %s\n", cr != nullptr ? cr : "none");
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
    std::printf("%s\n", vorn_result_json(h));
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
    if (rc != 0) {
        failure = "vorn_length failed: " + describe_error(h, rc);
        length = -1;
    }
    unsigned char byte;
    size_t n = 0;
    rc = vorn_read_at(h, 0, &byte, 1, &n);
    if (rc != 0 && failure.empty()) failure = "vorn_read_at failed: " + describe_error(h, rc);

    print_findings(h, opt, length >= 0 ? length : known_length(h));
    std::fflush(stdout);
    return failure.empty() ? kExitOk : s.complain(failure, kExitFailed);
}

}  // namespace tool
