// Argument parsing: one table of options, each with the commands it applies
// to, so that a misplaced option is refused instead of silently ignored.
#include "options.h"

#include "transport.h"
#include "vorn.h"

#include <cstring>

namespace tool {
namespace {

// Which commands an option applies to.
constexpr unsigned kCat = 1, kProbe = 2, kReplay = 4, kDemo = 8;
constexpr unsigned kUrlCommands = kCat | kProbe | kReplay;
constexpr unsigned kAll = kUrlCommands | kDemo;

struct CommandInfo {
    const char *name;
    unsigned bit;
    size_t nargs;      // positional arguments it takes
    const char *args;  // their names, for the error text
};

constexpr CommandInfo kCommands[] = {
    {"cat", kCat, 1, "URL"},
    {"probe", kProbe, 1, "URL"},
    {"replay", kReplay, 2, "TRACE URL"},
    {"demo", kDemo, 0, ""},
};

enum class Opt {
    kStrategy,
    kCacheSize,
    kBypass,
    kSeekThreshold,
    kRequireAcceptRanges,
    kHeader,
    kReport,
    kOffset,
    kLength,
    kOut,
    kCompare,
    kFakeFile,
    kFakeSize,
    kFakeFlags,
    kConnectTimeout,
    kStallTimeout,
    kTimeout,
    kNoRedirects,
    kMaxRedirects,
    kInsecure,
    kCaFile,
    kProxy,
    kUserAgent,
    kRetries,
    kNoChangeDetection,
    kHttp2,
    kHttp2Prior,
    kNoCacheLayer,
    kCacheBudget,
};

struct OptionInfo {
    const char *name;
    Opt id;
    bool takes_value;
    unsigned commands;
};

constexpr OptionInfo kOptions[] = {
    {"--strategy", Opt::kStrategy, true, kAll},
    {"--cache-size", Opt::kCacheSize, true, kAll},
    {"--bypass", Opt::kBypass, true, kAll},
    {"--seek-threshold", Opt::kSeekThreshold, true, kAll},
    {"--require-accept-ranges", Opt::kRequireAcceptRanges, false, kAll},
    {"--header", Opt::kHeader, true, kAll},
    {"--report", Opt::kReport, false, kAll},
    {"--offset", Opt::kOffset, true, kCat},
    {"--length", Opt::kLength, true, kCat},
    {"--out", Opt::kOut, true, kReplay},
    {"--compare", Opt::kCompare, false, kReplay},
    {"--fake-file", Opt::kFakeFile, true, kUrlCommands},
    {"--fake-size", Opt::kFakeSize, true, kUrlCommands},
    {"--fake-flags", Opt::kFakeFlags, true, kUrlCommands},
    {"--connect-timeout", Opt::kConnectTimeout, true, kUrlCommands},
    {"--stall-timeout", Opt::kStallTimeout, true, kUrlCommands},
    {"--timeout", Opt::kTimeout, true, kUrlCommands},
    {"--no-redirects", Opt::kNoRedirects, false, kUrlCommands},
    {"--max-redirects", Opt::kMaxRedirects, true, kUrlCommands},
    {"--insecure", Opt::kInsecure, false, kUrlCommands},
    {"--ca-file", Opt::kCaFile, true, kUrlCommands},
    {"--proxy", Opt::kProxy, true, kUrlCommands},
    {"--user-agent", Opt::kUserAgent, true, kUrlCommands},
    {"--retries", Opt::kRetries, true, kUrlCommands},
    {"--no-change-detection", Opt::kNoChangeDetection, false, kUrlCommands},
    {"--http2", Opt::kHttp2, false, kUrlCommands},
    {"--http2-prior-knowledge", Opt::kHttp2Prior, false, kUrlCommands},
    {"--no-cache-layer", Opt::kNoCacheLayer, false, kUrlCommands},
    {"--cache-budget", Opt::kCacheBudget, true, kUrlCommands},
};

bool is_help(const char *a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; }

bool is_version(const char *a) { return std::strcmp(a, "--version") == 0; }

// "Name: value" with a non-empty name of visible characters before the colon.
bool valid_header(const char *line) {
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr || colon == line) return false;
    for (const char *p = line; p < colon; ++p)
        if (*p <= ' ' || *p == 0x7f) return false;
    for (const char *p = colon; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') return false;
    return true;
}

bool has_control_char(const char *text) {
    for (const char *p = text; *p != '\0'; ++p)
        if ((unsigned char)*p < ' ' || *p == 0x7f) return true;
    return false;
}

// Stores one option's value. The text of a --header, --proxy or
// --user-agent argument never goes into *err.
bool apply(const OptionInfo &o, const char *value, Options *opt, std::string *err) {
    auto count = [&](int64_t *dst) {
        if (parse_count(value, dst)) return true;
        *err = std::string(o.name) + ": '" + value + "' is not a non-negative decimal number";
        return false;
    };
    // The transport takes these as 32-bit numbers.
    auto count32 = [&](int64_t *dst, int64_t min) {
        if (!count(dst)) return false;
        if (*dst >= min && *dst <= INT32_MAX) return true;
        *err = std::string(o.name) + ": '" + value + "' is out of range (" + std::to_string(min) +
               " to " + std::to_string(INT32_MAX) + ")";
        return false;
    };
    switch (o.id) {
    case Opt::kStrategy:
        if (std::strcmp(value, "stream") == 0)
            opt->strategy = VORN_STRATEGY_STREAM;
        else if (std::strcmp(value, "block") == 0)
            opt->strategy = VORN_STRATEGY_BLOCK;
        else {
            *err = std::string("--strategy: '") + value + "' is neither stream nor block";
            return false;
        }
        return true;
    case Opt::kCacheSize: return count(&opt->cache_size);
    case Opt::kBypass: return count(&opt->bypass);
    case Opt::kSeekThreshold: return count(&opt->seek_threshold);
    case Opt::kRequireAcceptRanges: opt->require_accept_ranges = true; return true;
    case Opt::kHeader:
        if (!valid_header(value)) {
            *err = "--header: expected one line of the form 'Name: value'";
            return false;
        }
        opt->headers.emplace_back(value);
        return true;
    case Opt::kReport: opt->report = true; return true;
    case Opt::kOffset: return count(&opt->offset);
    case Opt::kLength: return count(&opt->length);
    case Opt::kOut: opt->out_path = value; return true;
    case Opt::kCompare: opt->compare = true; return true;
    case Opt::kFakeFile: opt->fake_file = value; return true;
    case Opt::kFakeSize: return count(&opt->fake_size);
    case Opt::kFakeFlags: {
        int flags = 0;
        if (!parse_fake_flags(value, &flags, err)) return false;
        opt->fake_flags = value;
        return true;
    }
    case Opt::kConnectTimeout: return count32(&opt->connect_timeout_ms, 1);
    case Opt::kStallTimeout: return count32(&opt->stall_timeout_s, 0);
    case Opt::kTimeout: return count32(&opt->total_timeout_ms, 0);
    case Opt::kNoRedirects: opt->no_redirects = true; return true;
    case Opt::kMaxRedirects: return count32(&opt->max_redirects, 1);
    case Opt::kInsecure: opt->insecure = true; return true;
    case Opt::kRetries: return count32(&opt->retries, 0);
    case Opt::kNoChangeDetection: opt->no_change_detection = true; return true;
    case Opt::kHttp2: opt->http2 = opt->http2 > 1 ? opt->http2 : 1; return true;
    case Opt::kHttp2Prior: opt->http2 = 2; return true;
    case Opt::kNoCacheLayer: opt->no_cache_layer = true; return true;
    case Opt::kCacheBudget:
        if (!count(&opt->cache_budget)) return false;
        if (opt->cache_budget >= kMinCacheBudget) return true;
        *err = std::string("--cache-budget: '") + value + "' is below one block (" +
               std::to_string(kMinCacheBudget) + " bytes)";
        return false;
    case Opt::kCaFile: opt->ca_file = value; return true;
    case Opt::kProxy:
        if (has_control_char(value)) {
            *err = "--proxy: control characters are not allowed in a URL";
            return false;
        }
        opt->proxy = value;
        return true;
    case Opt::kUserAgent:
        if (has_control_char(value)) {
            *err = "--user-agent: control characters are not allowed in a header value";
            return false;
        }
        opt->user_agent_set = true;
        opt->user_agent = value;
        return true;
    }
    return false;
}

}  // namespace

const char *first_fake_option(const Options &opt) {
    return !opt.fake_file.empty()    ? "--fake-file"
           : opt.fake_size >= 0      ? "--fake-size"
           : !opt.fake_flags.empty() ? "--fake-flags"
                                     : nullptr;
}

const char *first_cache_layer_option(const Options &opt) {
    return opt.no_cache_layer      ? "--no-cache-layer"
           : opt.cache_budget >= 0 ? "--cache-budget"
                                   : nullptr;
}

const char *first_network_option(const Options &opt) {
    return opt.connect_timeout_ms >= 0 ? "--connect-timeout"
           : opt.stall_timeout_s >= 0  ? "--stall-timeout"
           : opt.total_timeout_ms >= 0 ? "--timeout"
           : opt.no_redirects          ? "--no-redirects"
           : opt.max_redirects >= 0    ? "--max-redirects"
           : opt.insecure              ? "--insecure"
           : !opt.ca_file.empty()      ? "--ca-file"
           : !opt.proxy.empty()        ? "--proxy"
           : opt.user_agent_set        ? "--user-agent"
           : opt.retries >= 0          ? "--retries"
           : opt.no_change_detection   ? "--no-change-detection"
           : opt.http2 == 1            ? "--http2"
           : opt.http2 == 2            ? "--http2-prior-knowledge"
                                       : nullptr;
}

bool parse_signed(const char *text, int64_t *out) {
    bool neg = text[0] == '-';
    int64_t v = 0;
    if (!parse_count(text + (neg ? 1 : 0), &v)) return false;
    *out = neg ? -v : v;
    return true;
}

bool parse_count(const char *text, int64_t *out) {
    if (text == nullptr || *text == '\0') return false;
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        int d = *p - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

ParseResult parse_args(int argc, char **argv, Options *opt, std::string *err) {
    if (argc < 2) {
        *err = "no command given";
        return ParseResult::kError;
    }
    for (int i = 1; i < argc; ++i)
        if (is_help(argv[i])) return ParseResult::kHelp;
    if (std::strcmp(argv[1], "help") == 0) return ParseResult::kHelp;
    for (int i = 1; i < argc; ++i)
        if (is_version(argv[i])) return ParseResult::kVersion;
    if (std::strcmp(argv[1], "version") == 0) return ParseResult::kVersion;

    const CommandInfo *cmd = nullptr;
    for (const CommandInfo &c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) cmd = &c;
    if (cmd == nullptr) {
        *err = std::string("unknown command '") + argv[1] + "'";
        return ParseResult::kError;
    }
    opt->command = cmd->name;

    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            opt->args.emplace_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        // --name value or --name=value
        const char *eq = std::strchr(a, '=');
        size_t name_len = eq ? size_t(eq - a) : std::strlen(a);
        const OptionInfo *o = nullptr;
        for (const OptionInfo &c : kOptions)
            if (std::strlen(c.name) == name_len && std::strncmp(c.name, a, name_len) == 0) o = &c;
        std::string name(a, name_len);
        if (o == nullptr) {
            *err = "unknown option '" + name + "'";
            return ParseResult::kError;
        }
        if ((o->commands & cmd->bit) == 0) {
            *err = name + " does not apply to " + cmd->name;
            return ParseResult::kError;
        }
        const char *value = nullptr;
        if (o->takes_value) {
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            else {
                *err = name + " needs a value";
                return ParseResult::kError;
            }
        } else if (eq) {
            *err = name + " takes no value";
            return ParseResult::kError;
        }
        // An empty --user-agent means: send none.
        if (value != nullptr && *value == '\0' && o->id != Opt::kUserAgent) {
            *err = name + " needs a value";
            return ParseResult::kError;
        }
        if (!apply(*o, value, opt, err)) return ParseResult::kError;
    }

    if (opt->args.size() != cmd->nargs) {
        *err = cmd->nargs == 0 ? std::string(cmd->name) + " takes no arguments"
                               : std::string(cmd->name) + " needs " + cmd->args;
        return ParseResult::kError;
    }
    if (!opt->fake_file.empty() && opt->fake_size >= 0) {
        *err = "--fake-file and --fake-size exclude each other";
        return ParseResult::kError;
    }
    if (opt->no_redirects && opt->max_redirects >= 0) {
        *err = "--no-redirects and --max-redirects exclude each other";
        return ParseResult::kError;
    }
    if (opt->no_cache_layer && opt->cache_budget >= 0) {
        *err = "--no-cache-layer and --cache-budget exclude each other";
        return ParseResult::kError;
    }
    // Each transport's options apply to its own URLs only; the cache layer's
    // also to replay --compare, which runs mem: traces with and without it.
    if (cmd->bit & kUrlCommands) {
        const UrlKind kind = url_kind(opt->args.back());
        const char *misplaced = nullptr;
        const char *where = " applies to http:// and https:// URLs only";
        if (kind == UrlKind::kMem) {
            misplaced = first_network_option(*opt);
            if (misplaced == nullptr && !opt->compare) {
                misplaced = first_cache_layer_option(*opt);
                where = " applies to http:// and https:// URLs only (and to replay --compare)";
            }
        } else if (kind == UrlKind::kNetwork) {
            misplaced = first_fake_option(*opt);
            where = " applies to mem: URLs only";
        }
        if (misplaced != nullptr) {
            *err = std::string(misplaced) + where;
            return ParseResult::kError;
        }
    }
    // --compare chooses these itself for each run, and writes no bytes out.
    if (opt->compare) {
        const char *clash = opt->strategy >= 0         ? "--strategy"
                            : opt->cache_size >= 0     ? "--cache-size"
                            : opt->seek_threshold >= 0 ? "--seek-threshold"
                            : !opt->out_path.empty()   ? "--out"
                                                       : nullptr;
        if (clash != nullptr) {
            *err = std::string(clash) + " conflicts with --compare, which sets it for each run";
            return ParseResult::kError;
        }
    }
    return ParseResult::kRun;
}

int usage_error(const std::string &text) {
    std::fprintf(stderr, "vorn: %s\nTry 'vorn --help'.\n", text.c_str());
    return kExitUsage;
}

void print_version(FILE *to) {
    std::fprintf(to, "vorn %s\n", VORN_VERSION_STRING);
#if defined(VORN_TOOL_HAVE_CURL)
    std::fputs("transports: mem: (simulated), http:// and https:// (libvorn_curl)\n", to);
#else
    std::fputs("transports: mem: (simulated)\n", to);
#endif
}

void print_usage(FILE *to) {
    std::fputs(
        "usage: vorn COMMAND [OPTIONS] ARGS...\n"
        "       vorn --help | --version\n"
        "\n"
        "Commands:\n"
        "  demo                       tour of honest and faulty simulated servers\n"
        "  cat [OPTIONS] URL          write the resource's bytes to standard output\n"
        "  probe [OPTIONS] URL        show length, range support and what the server said\n"
        "  replay [OPTIONS] TRACE URL perform TRACE's operations, one a line:\n"
        "                               read_at OFFSET LEN | read LEN | seek OFFSET WHENCE\n"
        "                             (WHENCE 0/set, 1/cur, 2/end; blank lines and # comments\n"
        "                             ignored); the last line printed is the JSON report\n"
        "  replay --compare TRACE URL run TRACE on a fresh handle under each of six settings\n"
        "                             (stream mode, seek threshold 64 KiB, 1 MiB, 16 MiB;\n"
        "                             block mode, cache 8 KiB, 64 KiB, 1 MiB) and print a\n"
        "                             table of requests, bytes and wall time per setting;\n"
        "                             then a second table of the same settings each over a\n"
        "                             fresh cache layer (unless --no-cache-layer)\n"
        "Also reading through vorn: the SQLite extension libvorn_sqlite, the libarchive\n"
        "example archive_cat, and the Python package vorn.\n"
        "\n"
        "Options for every command:\n"
        "  --strategy stream|block    one long-lived GET (default), or bounded GETs via a cache\n"
        "  --cache-size N             block cache size in bytes (default 8192, 0 = none)\n"
        "  --bypass N                 block reads wanting more than N skip the cache\n"
        "  --seek-threshold N         forward seeks up to N bytes read and discard (default 1 MiB)\n"
        "  --require-accept-ranges    warn when the length probe sees no Accept-Ranges\n"
        "  --header 'Name: value'     send this header with every request (repeatable)\n"
        "  --report                   cat: print the JSON report to standard error at the end\n"
        "cat:\n"
        "  --offset N                 first byte to write (default 0)\n"
        "  --length N                 bytes to write (default: to the end)\n"
        "replay:\n"
        "  --out FILE                 write every delivered byte, concatenated, to FILE\n"
        "  --compare                  compare settings (above); refuses --strategy,\n"
        "                             --cache-size, --seek-threshold and --out, applies\n"
        "                             the other options to every run; --report prints each\n"
        "                             run's JSON report after the table. Exit status 0 when\n"
        "                             at least one setting completed the trace\n"
        "Simulated transport, for URLs beginning mem:\n"
        "  --fake-file PATH           serve the bytes of a local file\n"
        "  --fake-size N              serve N generated bytes (default 1048576)\n"
        "  --fake-flags LIST          faults, comma-separated, or a number: no_accept_ranges,\n"
        "                             ignore_range_advertised, always_416, trickle,\n"
        "                             wrong_entity_length, short_entity_length, unknown_length,\n"
        "                             truncate, timeout, dns_fail, refused, not_found,\n"
        "                             ignore_range\n"
        "Network transport, for URLs beginning http:// or https://\n"
        "  --connect-timeout MS       limit on setting up a connection (default 10000)\n"
        "  --stall-timeout S          fail a read slower than 1 byte/s for S seconds\n"
        "                             (default 30, 0 = never)\n"
        "  --timeout MS               limit on each open and each read, retries and\n"
        "                             resumes included (default 0 = none)\n"
        "  --no-redirects             return a 3xx answer as it is instead of following it\n"
        "  --max-redirects N          redirects followed per request (default 8)\n"
        "  --insecure                 skip TLS certificate and host name verification\n"
        "                             (verification is on unless this is given)\n"
        "  --ca-file PATH             verify TLS peers against this CA bundle\n"
        "                             (default: the system's)\n"
        "  --proxy URL                send requests through this proxy (default: direct;\n"
        "                             proxy variables of the environment are not read)\n"
        "  --user-agent TEXT          User-Agent to send (default vorn_curl/1.0, '' = none)\n"
        "  --retries N                retries of a request that failed on the wire or was\n"
        "                             answered 408, 429, 500, 502, 503 or 504, and of a body\n"
        "                             that broke off (default 3, 0 = none)\n"
        "  --no-change-detection      do not hold later requests to the validator (ETag or\n"
        "                             Last-Modified) of the first answer\n"
        "  --http2                    HTTP/2 over TLS where the server offers it, else 1.1\n"
        "  --http2-prior-knowledge    also HTTP/2 on http:// without asking first\n"
        "Cache layer, over http:// and https:// URLs unless turned off (replay --compare\n"
        "runs each setting without and with it, for any URL):\n"
        "  --no-cache-layer           read straight from the transport\n"
        "  --cache-budget N           bytes the layer may cache (default 64 MiB, at least\n"
        "                             4096)\n"
        "\n",
        to);
#if defined(VORN_TOOL_HAVE_CURL)
    std::fputs("URLs: mem:NAME (simulated), http://, https://. Numbers are plain decimal.\n", to);
#else
    std::fputs(
        "URLs: mem:NAME (simulated) only: this vorn was built without the libcurl\n"
        "transport. Numbers are plain decimal.\n",
        to);
#endif
    std::fputs(
        "Header values, proxy settings and URL passwords are never printed.\n"
        "Exit status: 0 success, 1 a library call failed, 2 bad usage.\n",
        to);
}

}  // namespace tool
