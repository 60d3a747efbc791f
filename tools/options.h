// Command-line parsing for the vorn tool: the command, its positional
// arguments and every option, checked but not yet applied to anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// Exit statuses shared by every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a library call (or writing the output) failed
constexpr int kExitUsage = 2;   // bad usage or unusable input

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
    int64_t length = -1;  // -1: to the end

    // replay
    std::string out_path;
    bool compare = false;  // run the trace under each compared setting

    // Simulated transport (mem: URLs).
    std::string fake_file;
    int64_t fake_size = -1;  // -1: 1 MiB unless fake_file is set
    std::string fake_flags;  // raw list, parsed by the transport

    // Network transport (http: and https: URLs); -1 (or empty, or false)
    // leaves the transport's default. Proxy and user agent are never printed.
    int64_t connect_timeout_ms = -1;  // >= 1
    int64_t stall_timeout_s = -1;     // 0: never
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

// Plain decimal digits, no sign or blanks, at most INT64_MAX.
bool parse_count(const char *text, int64_t *out);

// As parse_count, with an optional leading '-'.
bool parse_signed(const char *text, int64_t *out);

void print_usage(FILE *to);

// "vorn VERSION" and a line naming the transports this build serves.
void print_version(FILE *to);

}  // namespace tool
