/*
 * Turns a failure into an exit status paired with advice on what to do next. The library's error
 * code decides first; where one code covers several causes, the HTTP status or words found in the
 * handle's last message narrow it down. Those word tests run in a fixed order, since one message
 * can match several of them. Two fixed results stand apart, so that commands can also report
 * failures that no library call returned.
 */
#include "exit_status.h"

#include <strings.h>

#include <cstring>

namespace tool {
namespace {

// Finds word anywhere in text, ignoring case. strncasecmp stops at the terminating NUL, so a word
// longer than what is left is a mismatch, not an overrun; an empty text matches nothing.
bool mentions(const char *text, const char *word) {
    for (const char *p = text; *p != '\0'; ++p)
        if (strncasecmp(p, word, std::strlen(word)) == 0) return true;
    return false;
}

// libcurl's texts for failed TLS set-up and verification.
bool is_tls_text(const char *msg) {
    return mentions(msg, "SSL") || mentions(msg, "TLS") || mentions(msg, "certificate");
}

// Which limit a time-out text names, and how to raise it.
std::string timeout_step(const char *msg, const Options &opt) {
    // Tested first, so a stall is never blamed on the connection even if its text also mentions
    // one.
    if (mentions(msg, "too slow"))
        return "the stall rule fired (slower than --speed-limit bytes/s, default 1, for "
               "--speed-time seconds, default 30); raise --speed-time, or lower --speed-limit";
    // Matches inside longer words too: "Failed to connect" and "Connection timed out" both land
    // here, while "Operation timed out" goes on to the tests below.
    if (mentions(msg, "Connection timed out") || mentions(msg, "connect"))
        return "setting up the connection took longer than --connect-timeout (default "
               "10000 ms); raise it, or check that the host is reachable";
    if (opt.total_timeout_ms > 0)
        return "one call took longer than --timeout " + std::to_string(opt.total_timeout_ms) +
               " ms; raise it, or set -m/--max-time for the whole command instead";
    return "a time limit fired; see --timeout, --connect-timeout and --speed-time";
}

}  // namespace

FailureKind classify_failure(const vorn_handle *h, int code, const Options &opt) {
    // The stored message counts only if it belongs to this code. Otherwise it is empty, no word
    // test matches, and a time-out or transport failure gets its general answer.
    const char *msg = vorn_last_error(h) == code ? vorn_last_error_msg(h) : "";
    const int http = vorn_last_http_code(h);
    switch (code) {
    case VORN_E_NOT_FOUND:
        return {kExitNotFound, "the server has no resource at this URL; check its path"};
    case VORN_E_HTTP:
    case VORN_E_RANGE_NOT_SATISFIABLE:
        // Both codes share this branch, so the status tells them apart: 403 gets the credentials
        // advice, while 500 is quoted back as "HTTP 500".
        if (http == 401 || http == 403)
            return {kExitHttp,
                    "the server wants credentials: send them with -H/--header "
                    "'Authorization: ...' (or put them in the URL)"};
        return {kExitHttp, "the server answered HTTP " + std::to_string(http) +
                               "; check the URL, and the headers sent with -H"};
    case VORN_E_DNS:
        return {kExitDns, "the host name did not resolve; check its spelling and your resolver"};
    case VORN_E_REFUSED:
        return {kExitRefused,
                "nothing accepts connections at that host and port; check the port, and "
                "that the server is running"};
    case VORN_E_TIMEOUT: return {kExitTimeout, timeout_step(msg, opt)};
    case VORN_E_NO_RANGES:
        return {kExitNoRanges,
                "the server sends the whole resource instead of a range: reading from the "
                "start works (vorn cat URL), seeks and offsets do not"};
    case VORN_E_TRUNCATED: return truncated_failure();
    case VORN_E_LENGTH_UNKNOWN:
        return {kExitFailed,
                "the server does not say how long the resource is: the last N bytes (-r -N) "
                "and seeks from the end need that; -r A- and reading from the start work"};
    case VORN_E_TRANSPORT:
        if (mentions(msg, "resource changed"))
            return {kExitResourceChanged,
                    "the resource changed on the server while it was read; read it again "
                    "from the start"};
        // Comes before the TLS test, so a handshake that timed out, whose text may name SSL as
        // well, gets time-out advice rather than a hint about certificates.
        if (mentions(msg, "timed out") || mentions(msg, "too slow"))
            return {kExitTimeout, timeout_step(msg, opt)};
        if (is_tls_text(msg))
            return {kExitTls,
                    "TLS failed: give the server's CA with --ca-file PATH, or skip "
                    "verification with -k/--insecure (unsafe)"};
        // No known words in the message: the general status, with no advice to add.
        return {kExitFailed, ""};
    default: return {kExitFailed, ""};
    }
}

// Shared by VORN_E_TRUNCATED and by run_cat, which finds a short body itself by comparing position
// and known length after reads that all succeeded; both end with the same status.
FailureKind truncated_failure() {
    return {kExitTruncated,
            "the body ended before the resource did; try again, or raise --retries"};
}

// Holds only the advice; the caller supplies the message naming the file and the system's reason.
FailureKind local_io_failure() {
    return {kExitLocalIo, "check the path, its directory's permissions and the free space"};
}

}  // namespace tool
