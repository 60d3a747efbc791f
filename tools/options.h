// Command-line parsing for the vorn tool: the command, its positional
// arguments and every option, checked but not yet applied to anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// Exit statuses shared by every command, one for each kind of failure
// (exit_status.h maps a failed call to its kind). Where curl has a status
// for the same kind, it is curl's. The numbers are stable.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;            // any other failure
constexpr int kExitUsage = 2;             // bad usage or unusable input
constexpr int kExitDns = 6;               // the host name did not resolve
constexpr int kExitRefused = 7;           // the connection was refused
constexpr int kExitTruncated = 18;        // the body ended before the resource did
constexpr int kExitHttp = 22;             // an HTTP status other than 404
constexpr int kExitLocalIo = 23;          // reading or writing a local file failed
constexpr int kExitTimeout = 28;          // a time limit fired
constexpr int kExitNoRanges = 33;         // the server ignores range requests
constexpr int kExitNotFound = 44;         // HTTP 404
constexpr int kExitResourceChanged = 45;  // the resource changed while it was read
constexpr int kExitTls = 60;              // TLS set-up or certificate verification failed

struct Options {
    std::string command;            // "cat", "probe", "replay", "demo"
    std::vector<std::string> args;  // positional arguments after the command

    // Handle settings; -1 (or empty) means "leave the library's default".
    int strategy = -1;  // a VORN_STRATEGY_ value
    int64_t cache_size = -1;
    int64_t bypass = -1;
    int64_t seek_threshold = -1;
    bool require_accept_ranges = false;
    std::vector<std::string> headers;  // "Name: value" lines, never printed
    bool report = false;

    // cat
    int64_t offset = 0;
    int64_t length = -1;       // -1: to the end
    int64_t suffix = -1;       // -r -N: the last N bytes (offset and length unused)
    bool range_given = false;  // -r/--range

    // Output and chatter (cat, replay).
    std::string output;  // -o/--output FILE; "-" = standard output, even a terminal
    std::string trace_out;
    bool silent = false;      // -s: no progress line, no warnings
    bool verbose = false;     // -v: each call, then the reports, on standard error
    int64_t max_time_ms = 0;  // -m: limit on the whole command; 0 = none

    // replay (its --out is -o/--output above)
    bool compare = false;  // run the trace under each compared setting

    // Simulated transport (mem: URLs).
    std::string fake_file;
    int64_t fake_size = -1;  // -1: 1 MiB unless fake_file is set
    std::string fake_flags;  // raw list, parsed by the transport

    // Network transport (http: and https: URLs); -1 (or empty, or false)
    // leaves the transport's default. Proxy and user agent are never printed.
    int64_t connect_timeout_ms = -1;  // >= 1
    int64_t stall_timeout_s = -1;     // 0: never
    int64_t speed_limit = -1;         // bytes/s of the stall rule, >= 1
    int64_t total_timeout_ms = -1;    // 0: no limit
    bool no_redirects = false;
    int64_t max_redirects = -1;  // >= 1
    bool insecure = false;
    int64_t retries = -1;  // >= 0; 0 = none
    bool no_change_detection = false;
    int http2 = 0;  // 1: over TLS, 2: also by prior knowledge
    std::string ca_file;
    std::string proxy;
    bool user_agent_set = false;
    std::string user_agent;  // "" sends none

    // Signed requests, with curl's names: --aws-sigv4 aws:amz:REGION:SERVICE
    // signs http:// and https:// URLs, and s3:// ones always are; -u KEY:SECRET
    // gives the keys (never printed); --s3-endpoint URL the store of s3://
    // names, addressed path-style. A session token goes as a header line,
    // -H 'x-amz-security-token: ...', which is signed with the rest.
    bool aws_sigv4 = false;
    std::string aws_region, aws_service;  // "" = the transport's default
    bool user_given = false;
    std::string user_key, user_secret;
    std::string s3_endpoint;

    // The cache layer the tool puts over http:// and https:// URLs (and
    // that replay --compare runs each setting with and without).
    bool no_cache_layer = false;
    int64_t cache_budget = -1;  // bytes, >= kMinCacheBudget; -1: the layer's default
};

// The smallest --cache-budget: one block of the layer's default size.
constexpr int64_t kMinCacheBudget = 4096;

// The first simulated-transport option given, or nullptr; likewise for the
// network transport's options. Each set only applies to its own URLs.
const char *first_fake_option(const Options &opt);
const char *first_network_option(const Options &opt);
// Likewise for the cache layer's options.
const char *first_cache_layer_option(const Options &opt);

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Parses argv[1..argc). --help (or -h, or the command help) and --version
// anywhere win over everything else. On kError, *err holds one line saying
// what is wrong (never an argument of --header), for usage_error.
ParseResult parse_args(int argc, char **argv, Options *opt, std::string *err);

// Bad usage: prints "vorn: TEXT" and a line pointing at --help to standard
// error, and returns kExitUsage. The help itself is shown only when asked.
int usage_error(const std::string &text);

// An argument as the tool may echo it: a URL's password and the values of
// credential parameters hidden ("xxxxx"), whatever the argument is.
std::string masked(const std::string &arg);

// Prints "vorn: TEXT" to standard error with every URL in TEXT masked, the
// one way the tool writes an error line.
void print_error_line(const std::string &text);

// Plain decimal digits, no sign or blanks, at most INT64_MAX.
bool parse_count(const char *text, int64_t *out);

// As parse_count, with an optional leading '-'.
bool parse_signed(const char *text, int64_t *out);

void print_usage(FILE *to);

// "vorn VERSION" and a line naming the transports this build serves.
void print_version(FILE *to);

}  // namespace tool
