// Argument parsing: one table of options, each with the commands it applies
// to, so that a misplaced option is refused instead of silently ignored.
#include "options.h"

#include "transport.h"
#include "shared/url_mask.h"
#include "vorn.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

namespace tool {
namespace {

// Which commands an option applies to.
constexpr unsigned kCat = 1, kProbe = 2, kReplay = 4, kDemo = 8;
// Each command is one bit, so a set of commands is an OR of bits: the three URL commands make 7,
// and adding demo makes 15. parse_args ANDs an option's set with the bit of the command in use,
// and zero means the option is refused.
constexpr unsigned kUrlCommands = kCat | kProbe | kReplay;
constexpr unsigned kAll = kUrlCommands | kDemo;

struct CommandInfo {
    const char *name;
    unsigned bit;
    // parse_args demands exactly this many. Its error text only has words for none, one and two,
    // so a command taking three needs new wording there.
    size_t nargs;      // positional arguments it takes
    const char *args;  // their names, for the error text
};

// main dispatches on these names by string comparison and runs the demo for a name it doesn't
// test, so a new row needs a branch there too.
constexpr CommandInfo kCommands[] = {
    {"cat", kCat, 1, "URL"},
    {"probe", kProbe, 1, "URL"},
    {"replay", kReplay, 2, "TRACE URL"},
    {"demo", kDemo, 0, ""},
};

// Identifies what an option does, not how it is spelled: --output and --out share kOutput, and
// --stall-timeout and --speed-time share kStallTimeout. Checks by id therefore cover both
// spellings at once.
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
    kRange,
    kOutput,
    kTraceOut,
    kSilent,
    kVerbose,
    kMaxTime,
    kCompare,
    kFakeFile,
    kFakeSize,
    kFakeFlags,
    kConnectTimeout,
    kStallTimeout,
    kSpeedLimit,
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
    kAwsSigv4,
    kUser,
    kS3Endpoint,
};

// One row per spelling; a new option is one row here and one case in apply.
struct OptionInfo {
    const char *name;
    char short_name;  // '\0': none
    Opt id;
    // split_args relies on this to decide whether the next argument belongs to the option. When it
    // is true, apply receives a non-null value; when false, it receives nullptr.
    bool takes_value;
    unsigned commands;
};

// Names and short letters must stay unique, since the lookups in split_args keep the last matching
// row. Two rows may share an id and still differ in their commands: --out is replay's alone, while
// --output also works for cat.
constexpr OptionInfo kOptions[] = {
    {"--strategy", 0, Opt::kStrategy, true, kAll},
    {"--cache-size", 0, Opt::kCacheSize, true, kAll},
    {"--bypass", 0, Opt::kBypass, true, kAll},
    {"--seek-threshold", 0, Opt::kSeekThreshold, true, kAll},
    {"--require-accept-ranges", 0, Opt::kRequireAcceptRanges, false, kAll},
    {"--header", 'H', Opt::kHeader, true, kAll},
    {"--report", 0, Opt::kReport, false, kAll},
    {"--offset", 0, Opt::kOffset, true, kCat},
    {"--length", 0, Opt::kLength, true, kCat},
    {"--range", 'r', Opt::kRange, true, kCat},
    {"--output", 'o', Opt::kOutput, true, kCat | kReplay},
    {"--out", 0, Opt::kOutput, true, kReplay},
    {"--trace-out", 0, Opt::kTraceOut, true, kCat | kReplay},
    {"--silent", 's', Opt::kSilent, false, kAll},
    {"--verbose", 'v', Opt::kVerbose, false, kAll},
    {"--max-time", 'm', Opt::kMaxTime, true, kAll},
    {"--compare", 0, Opt::kCompare, false, kReplay},
    {"--fake-file", 0, Opt::kFakeFile, true, kUrlCommands},
    {"--fake-size", 0, Opt::kFakeSize, true, kUrlCommands},
    {"--fake-flags", 0, Opt::kFakeFlags, true, kUrlCommands},
    {"--connect-timeout", 0, Opt::kConnectTimeout, true, kUrlCommands},
    {"--stall-timeout", 0, Opt::kStallTimeout, true, kUrlCommands},
    {"--speed-time", 0, Opt::kStallTimeout, true, kUrlCommands},
    {"--speed-limit", 0, Opt::kSpeedLimit, true, kUrlCommands},
    {"--timeout", 0, Opt::kTimeout, true, kUrlCommands},
    {"--no-redirects", 0, Opt::kNoRedirects, false, kUrlCommands},
    {"--max-redirects", 0, Opt::kMaxRedirects, true, kUrlCommands},
    {"--insecure", 'k', Opt::kInsecure, false, kUrlCommands},
    {"--ca-file", 0, Opt::kCaFile, true, kUrlCommands},
    {"--proxy", 0, Opt::kProxy, true, kUrlCommands},
    {"--user-agent", 0, Opt::kUserAgent, true, kUrlCommands},
    {"--retries", 0, Opt::kRetries, true, kUrlCommands},
    {"--no-change-detection", 0, Opt::kNoChangeDetection, false, kUrlCommands},
    {"--http2", 0, Opt::kHttp2, false, kUrlCommands},
    {"--http2-prior-knowledge", 0, Opt::kHttp2Prior, false, kUrlCommands},
    {"--no-cache-layer", 0, Opt::kNoCacheLayer, false, kUrlCommands},
    {"--cache-budget", 0, Opt::kCacheBudget, true, kUrlCommands},
    {"--aws-sigv4", 0, Opt::kAwsSigv4, true, kUrlCommands},
    {"--user", 'u', Opt::kUser, true, kUrlCommands},
    {"--s3-endpoint", 0, Opt::kS3Endpoint, true, kUrlCommands},
};

// Matches a whole argument only, so -h inside a cluster such as -sh is not help; split_args
// reports it as an unknown option.
bool is_help(const char *a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; }

bool is_version(const char *a) { return std::strcmp(a, "--version") == 0; }

// "Name: value" with a non-empty name of visible characters before the colon.
bool valid_header(const char *line) {
    // The first colon ends the name, so the value may hold more of them. Spaces are refused in the
    // name, which rules out 'Name : value' as well as a leading blank.
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr || colon == line) return false;
    for (const char *p = line; p < colon; ++p)
        if (*p <= ' ' || *p == 0x7f) return false;
    // A CR or LF in the value would end the header line and let the rest be sent as a further
    // header. An empty value, as in 'Name:', passes.
    for (const char *p = colon; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') return false;
    return true;
}

bool has_control_char(const char *text) {
    // The cast keeps bytes of 0x80 and up, such as those of UTF-8 text, from comparing as negative
    // and so being taken for control characters where char is signed. Tab counts as a control
    // character here.
    for (const char *p = text; *p != '\0'; ++p)
        if ((unsigned char)*p < ' ' || *p == 0x7f) return true;
    return false;
}

// Edit distance with transpositions ("cta" is one from "cat"), for "did you
// mean" hints.
size_t edit_distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
    // row and column stand for the empty prefix, whose distance to a prefix of length n is n
    // insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of deleting from a, inserting from b, and replacing; the last costs
            // nothing when the two characters are equal, because the comparison adds 0.
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbouring characters swapped cost one step instead of two replacements. For
            // "cta" and "cat" at i = j = 3, the swap gives d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The candidate nearest to word, when it is near enough to be a typo.
template <typename Names>
const char *nearest(const std::string &word, const Names &names) {
    const char *best = nullptr;
    size_t best_d = SIZE_MAX;
    for (const char *n : names) {
        size_t d = edit_distance(word, n);
        // The strict comparison keeps the earlier name on a tie, so table order decides between
        // equally near candidates.
        if (d < best_d) best_d = d, best = n;
    }
    // The allowed distance grows with the word: 1 for up to seven characters, 2 from eight on.
    // "prob" is one edit from "probe" and gets the hint, while a word two edits from every command
    // name gets none unless it is that long. With no candidates, best_d stays at SIZE_MAX and the
    // result is nullptr.
    size_t limit = std::max<size_t>(1, std::min<size_t>(2, word.size() / 4));
    return best_d <= limit ? best : nullptr;
}

std::string suggestion(const std::string &word, const std::vector<const char *> &names) {
    const char *n = nearest(word, names);
    return n != nullptr ? std::string("; did you mean ") + n + "?" : std::string();
}

// -m/--max-time: seconds with up to three decimals, as milliseconds.
bool parse_seconds(const char *text, int64_t *ms) {
    const char *dot = std::strchr(text, '.');
    std::string whole(text, dot ? size_t(dot - text) : std::strlen(text));
    int64_t s = 0;
    // Both sides of the dot must be plain digits, so ".5" is refused because its whole part is
    // empty. The cap of 2147483 seconds also keeps the multiplication by 1000 far from overflow.
    if (!parse_count(whole.c_str(), &s) || s > INT32_MAX / 1000) return false;
    int64_t frac = 0;
    if (dot != nullptr) {
        size_t n = std::strlen(dot + 1);
        if (n == 0 || n > 3 || !parse_count(dot + 1, &frac)) return false;
        // Scales the fraction to thousandths by its number of digits: "2.5" has frac 5 and n 1, so
        // two rounds make it 500 and the result is 2500 ms. "2.05" needs one round and gives 2050
        // ms.
        for (size_t i = n; i < 3; ++i) frac *= 10;
    }
    *ms = s * 1000 + frac;
    return true;
}

// -r/--range: A-B, A- or -N.
bool parse_range(const char *text, Options *opt, std::string *err) {
    // Splits at the first dash. A further dash stays in the second part, where parse_count refuses
    // it, so "1-2-3" is an error.
    const char *dash = std::strchr(text, '-');
    std::string first = dash ? std::string(text, size_t(dash - text)) : std::string(text);
    std::string second = dash ? std::string(dash + 1) : std::string();
    int64_t a = 0, b = 0;
    const std::string quoted = "'" + masked(text) + "'";
    // Tested before the general form check, which would also refuse a list but with a less helpful
    // message.
    if (std::strchr(text, ',') != nullptr) {
        *err = "-r/--range: " + quoted + ": one range only (A-B, A- or -N)";
        return false;
    }
    // This condition also does the parsing: a and b are filled in as it is evaluated, and an empty
    // side leaves its 0 in place. "-" alone fails because both sides are empty.
    if (dash == nullptr || (first.empty() && second.empty()) ||
        (!first.empty() && !parse_count(first.c_str(), &a)) ||
        (!second.empty() && !parse_count(second.c_str(), &b))) {
        *err = "-r/--range: " + quoted + " is not A-B, A- or -N (decimal byte offsets)";
        return false;
    }
    // Recorded apart from the offset and length, so that parse_args can refuse --offset or
    // --length next to -r wherever they stand on the command line.
    opt->range_given = true;
    if (first.empty()) {  // the last b bytes
        if (b == 0) {
            *err = "-r/--range: " + quoted + " asks for no bytes";
            return false;
        }
        // "-500" sets only the suffix length to 500; turning it into an offset needs the
        // resource's length, which isn't known during parsing.
        opt->suffix = b;
        return true;
    }
    // For "100-" only the offset is set and the length is left alone, which means reading to the
    // end.
    opt->offset = a;
    if (second.empty()) return true;
    if (b < a) {
        *err = "-r/--range: " + quoted + " ends before it starts";
        return false;
    }
    // Both ends are inclusive, so "0-99" is 99 - 0 + 1 = 100 bytes. Only 0 to INT64_MAX makes the
    // difference INT64_MAX, where adding 1 would overflow; the length is capped there instead.
    opt->length = b - a == INT64_MAX ? INT64_MAX : b - a + 1;
    return true;
}

// curl's --aws-sigv4 "aws:amz[:REGION[:SERVICE]]": the region and service,
// "" where not given.
bool parse_aws_sigv4(const char *value, Options *opt) {
    std::vector<std::string> parts;
    // Each round adds the text up to the next colon and then moves p onto that colon, so the
    // loop's ++p starts the next part just after it. "aws:amz:eu-west-1:s3" gives four parts, and
    // a trailing colon gives an empty last one.
    for (const char *p = value;; ++p) {
        const char *colon = std::strchr(p, ':');
        parts.emplace_back(p, colon ? size_t(colon - p) : std::strlen(p));
        if (colon == nullptr) break;
        p = colon;
    }
    // Region and service must be non-empty and made of lower-case letters, digits and dashes. This
    // refuses "aws:amz:" as well, whose third part is empty; to leave the region out, the colon
    // has to go too.
    auto plain = [](const std::string &s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        });
    };
    if (parts.size() < 2 || parts.size() > 4 || parts[0] != "aws" || parts[1] != "amz")
        return false;
    for (size_t i = 2; i < parts.size(); ++i)
        if (!plain(parts[i])) return false;
    // Nothing in opt changes until every part has passed, so a refused value leaves the signing
    // fields as they were.
    opt->aws_sigv4 = true;
    opt->aws_region = parts.size() > 2 ? parts[2] : "";
    opt->aws_service = parts.size() > 3 ? parts[3] : "";
    return true;
}

// Stores one option's value. The text of a --header, --proxy, --user-agent
// or --user argument never goes into *err; other values are masked.
bool apply(const OptionInfo &o, const std::string &name, const char *value, Options *opt,
           std::string *err) {
    // Null for flags, which take no value. Everything below that reads value without a test
    // depends on split_args having supplied one for each option whose row says takes_value.
    const std::string quoted = value != nullptr ? "'" + masked(value) + "'" : std::string();
    auto count = [&](int64_t *dst) {
        // parse_count writes only on success, so after a refused number the field still holds its
        // earlier value.
        if (parse_count(value, dst)) return true;
        *err = name + ": " + quoted + " is not a non-negative decimal number";
        return false;
    };
    // The transport takes these as 32-bit numbers.
    auto count32 = [&](int64_t *dst, int64_t min) {
        // The number is stored before its range is checked, so an out-of-range value is already in
        // *dst when this returns false. That does no harm as long as the caller gives up on the
        // options at the first error, as parse_args does.
        if (!count(dst)) return false;
        if (*dst >= min && *dst <= INT32_MAX) return true;
        *err = name + ": " + quoted + " is out of range (" + std::to_string(min) + " to " +
               std::to_string(INT32_MAX) + ")";
        return false;
    };
    // Options are applied in command-line order, so a repeated single-valued option keeps its last
    // value, while each --header adds to the list.
    switch (o.id) {
    case Opt::kStrategy:
        if (std::strcmp(value, "stream") == 0)
            opt->strategy = VORN_STRATEGY_STREAM;
        else if (std::strcmp(value, "block") == 0)
            opt->strategy = VORN_STRATEGY_BLOCK;
        else {
            *err = name + ": " + quoted + " is neither stream nor block";
            return false;
        }
        return true;
    case Opt::kCacheSize: return count(&opt->cache_size);
    case Opt::kBypass: return count(&opt->bypass);
    case Opt::kSeekThreshold: return count(&opt->seek_threshold);
    case Opt::kRequireAcceptRanges: opt->require_accept_ranges = true; return true;
    case Opt::kHeader:
        if (!valid_header(value)) {
            *err = name + ": expected one line of the form 'Name: value'";
            return false;
        }
        opt->headers.emplace_back(value);
        return true;
    case Opt::kReport: opt->report = true; return true;
    case Opt::kOffset: return count(&opt->offset);
    case Opt::kLength: return count(&opt->length);
    case Opt::kRange: return parse_range(value, opt, err);
    case Opt::kOutput: opt->output = value; return true;
    case Opt::kTraceOut: opt->trace_out = value; return true;
    case Opt::kSilent: opt->silent = true; return true;
    case Opt::kVerbose: opt->verbose = true; return true;
    case Opt::kMaxTime:
        if (parse_seconds(value, &opt->max_time_ms)) return true;
        *err = name + ": " + quoted + " is not a number of seconds (such as 30 or 2.5)";
        return false;
    case Opt::kCompare: opt->compare = true; return true;
    case Opt::kFakeFile: opt->fake_file = value; return true;
    case Opt::kFakeSize: return count(&opt->fake_size);
    case Opt::kFakeFlags: {
        // Parsed here only to reject a bad list early, with the message parse_fake_flags puts in
        // *err. The number is dropped and the text is what gets stored.
        int flags = 0;
        if (!parse_fake_flags(value, &flags, err)) return false;
        opt->fake_flags = value;
        return true;
    }
    // The minimum tells which limits can be switched off: the stall time, the total time and the
    // retries accept 0, while the connect timeout, the rate and the redirect count start at 1.
    case Opt::kConnectTimeout: return count32(&opt->connect_timeout_ms, 1);
    case Opt::kStallTimeout: return count32(&opt->stall_timeout_s, 0);
    case Opt::kSpeedLimit: return count32(&opt->speed_limit, 1);
    case Opt::kTimeout: return count32(&opt->total_timeout_ms, 0);
    case Opt::kNoRedirects: opt->no_redirects = true; return true;
    case Opt::kMaxRedirects: return count32(&opt->max_redirects, 1);
    case Opt::kInsecure: opt->insecure = true; return true;
    case Opt::kRetries: return count32(&opt->retries, 0);
    case Opt::kNoChangeDetection: opt->no_change_detection = true; return true;
    // 1 stands for --http2 and 2 for prior knowledge. Taking the larger makes the order
    // irrelevant: --http2 after --http2-prior-knowledge leaves 2 in place.
    case Opt::kHttp2: opt->http2 = opt->http2 > 1 ? opt->http2 : 1; return true;
    case Opt::kHttp2Prior: opt->http2 = 2; return true;
    case Opt::kNoCacheLayer: opt->no_cache_layer = true; return true;
    case Opt::kCacheBudget:
        if (!count(&opt->cache_budget)) return false;
        if (opt->cache_budget >= kMinCacheBudget) return true;
        *err = name + ": " + quoted + " is below one block (" + std::to_string(kMinCacheBudget) +
               " bytes)";
        return false;
    case Opt::kAwsSigv4:
        if (parse_aws_sigv4(value, opt)) return true;
        *err =
            name + ": " + quoted + " is not aws:amz:REGION:SERVICE (such as aws:amz:eu-west-1:s3)";
        return false;
    case Opt::kUser: {
        // Split at the first colon, so the key can't contain one but the secret can: "id:a:b"
        // gives key "id" and secret "a:b". An empty key or an empty secret is refused.
        const char *colon = std::strchr(value, ':');
        if (colon == nullptr || colon == value || colon[1] == '\0' || has_control_char(value)) {
            *err = name + ": expected KEY:SECRET, the access key id and the secret key";
            return false;
        }
        opt->user_given = true;
        opt->user_key.assign(value, size_t(colon - value));
        opt->user_secret = colon + 1;
        return true;
    }
    case Opt::kS3Endpoint:
        if (url_kind(value) != UrlKind::kNetwork || std::strncmp(value, "s3:", 3) == 0 ||
            has_control_char(value)) {
            *err = name + ": " + quoted + " is not an http:// or https:// URL";
            return false;
        }
        opt->s3_endpoint = value;
        return true;
    case Opt::kCaFile: opt->ca_file = value; return true;
    case Opt::kProxy:
        if (has_control_char(value)) {
            *err = name + ": control characters are not allowed in a URL";
            return false;
        }
        opt->proxy = value;
        return true;
    case Opt::kUserAgent:
        if (has_control_char(value)) {
            *err = name + ": control characters are not allowed in a header value";
            return false;
        }
        // An empty text is a valid choice that means sending no User-Agent, so the string alone
        // can't show whether the option was given; this flag does.
        opt->user_agent_set = true;
        opt->user_agent = value;
        return true;
    }
    // Every enumerator returns inside the switch, so only an id without a case gets here. It would
    // fail with *err left empty, so a new option needs its case above.
    return false;
}

// What is wrong with the signing options for url, or nullptr.
const char *signing_problem(const Options &opt, const std::string &url) {
    const bool s3 = vorn_stack_url_kind(url.c_str()) == VORN_STACK_URL_S3;
    if (s3 && !opt.user_given)
        return "s3:// URLs need -u KEY:SECRET, the access key id and the secret key";
    if (opt.aws_sigv4 && !opt.user_given) return "--aws-sigv4 needs -u KEY:SECRET";
    if (!s3 && opt.user_given && !opt.aws_sigv4)
        return "-u/--user gives the keys of --aws-sigv4 and of s3:// URLs (a user and "
               "password for HTTP go in the URL)";
    if (!s3 && !opt.s3_endpoint.empty()) return "--s3-endpoint applies to s3:// URLs only";
    return nullptr;
}

// One option as given on the command line, before it is applied.
struct Given {
    // Points into kOptions, which lives as long as the program.
    const OptionInfo *info;
    std::string name;  // as spelled: "--output", "-o"
    // Points into argv and is not copied, so it stays valid while argv does. It is nullptr for a
    // flag, and "" when the command line gave an empty value, as in --output=.
    const char *value;
};

// Splits argv into options and positional arguments. Long options take
// "--name value" or "--name=value"; short ones "-o FILE" or "-oFILE", and
// flags cluster ("-sk").
bool split_args(int argc, char **argv, std::vector<Given> *given, std::vector<std::string> *pos,
                std::string *err) {
    std::vector<const char *> long_names;
    for (const OptionInfo &c : kOptions) long_names.push_back(c.name);
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // A lone "-" counts as a positional argument, and so does an empty string. After "--"
        // everything does, which lets an argument begin with a dash.
        if (options_done || a[0] != '-' || a[1] == '\0') {
            pos->emplace_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        // Captures i by reference: taking the following argument moves the outer loop past it, so
        // it isn't read again as an option. That argument is taken whatever it looks like, which
        // is what makes "-r -500" and "-o -" work.
        auto take_value = [&](const std::string &name, const char *attached, const char **out) {
            if (attached != nullptr)
                *out = attached;
            else if (i + 1 < argc)
                *out = argv[++i];
            else {
                *err = name + " needs a value";
                return false;
            }
            return true;
        };
        if (a[1] == '-') {
            // The first '=' ends the name, so the value may contain others, as URLs with a query
            // do. Names must match in full; shortened long options are not accepted.
            const char *eq = std::strchr(a, '=');
            std::string name(a, eq ? size_t(eq - a) : std::strlen(a));
            const OptionInfo *o = nullptr;
            for (const OptionInfo &c : kOptions)
                if (name == c.name) o = &c;
            if (o == nullptr) {
                *err = "unknown option '" + masked(name) + "'" + suggestion(name, long_names);
                return false;
            }
            const char *value = nullptr;
            if (o->takes_value) {
                // With "--name=" the attached value is an empty string, not nullptr, so the next
                // argument is not consumed. parse_args later decides whether empty is allowed.
                if (!take_value(name, eq ? eq + 1 : nullptr, &value)) return false;
            } else if (eq) {
                *err = name + " takes no value";
                return false;
            }
            given->push_back({o, name, value});
            continue;
        }
        // Walks a cluster letter by letter. "-sk" records two flags; "-sofile" records -s and then
        // -o with the value "file", because the first option that takes a value uses up the rest
        // of the argument.
        for (const char *p = a + 1; *p != '\0'; ++p) {
            const OptionInfo *o = nullptr;
            for (const OptionInfo &c : kOptions)
                if (c.short_name != '\0' && c.short_name == *p) o = &c;
            std::string name = std::string("-") + *p;
            if (o == nullptr) {
                // A lone dash and a long name ("-offset") is a long option
                // missing a dash more often than a cluster of short ones.
                std::string as_long = std::string("-") + a;
                // Only an unknown first letter leads to this hint. For "-length", 'l' is no short
                // option, so "--length" is looked up and suggested. In "-sx" the failure is at the
                // second letter, and the message names only "-x".
                const char *n = nearest(as_long, long_names);
                *err = "unknown option '" + masked(p == a + 1 ? std::string(a) : name) + "'" +
                       (n != nullptr && p == a + 1 ? std::string("; did you mean ") + n + "?"
                                                   : std::string());
                return false;
            }
            if (!o->takes_value) {
                given->push_back({o, name, nullptr});
                continue;
            }
            const char *value = nullptr;
            // Text after the letter is the value; when the letter is last, as in "-so out", the
            // next argument is.
            if (!take_value(name, p[1] != '\0' ? p + 1 : nullptr, &value)) return false;
            given->push_back({o, name, value});
            break;
        }
    }
    return true;
}

// host[:port][/path] without a scheme: what a user copying from a browser's
// address bar types. Not guessed: the user is told. A name without a port
// or a path ("data.bin") is more likely a local file, and is not taken for
// a host; nor is anything that exists as a local path.
bool looks_like_bare_host(const std::string &arg) {
    if (arg.empty() || arg[0] == '/' || arg[0] == '.' || arg.find("://") != std::string::npos)
        return false;
    // Touches the file system, so the answer for the same text can depend on the working
    // directory.
    struct stat st;
    if (::stat(arg.c_str(), &st) == 0) return false;
    const size_t slash = arg.find('/');
    std::string host = arg.substr(0, slash);
    // Drops "user:password@" before the port is looked for, since the colon in it would otherwise
    // be a candidate. The last '@' counts, so one inside the password does no harm.
    size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    bool port = false;
    size_t colon = host.rfind(':');
    // In "[::1]" the last colon lies inside the brackets and a ']' follows it, so it is not a port
    // separator. In "[::1]:80" nothing closes after it, and 80 is taken as the port.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        int64_t n = 0;
        // What follows the colon must be a number up to 65535, so "name:tag" and "host:" are not
        // hosts.
        if (!parse_count(host.c_str() + colon + 1, &n) || n > 65535) return false;
        host = host.substr(0, colon);
        port = true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;  // IPv6
    if (host == "localhost") return true;
    // A name needs a dot unless it is localhost, so a relative path such as "data/file.bin" is not
    // mistaken for a host called "data".
    if (host.empty() || host.find('.') == std::string::npos) return false;
    for (char c : host)
        if (!std::isalnum((unsigned char)c) && c != '.' && c != '-') return false;
    // "example.com/f" and "example.com:8080" pass here, while "example.com" alone does not.
    return port || slash != std::string::npos;
}

}  // namespace

// Returns the spelling to show in an error, or nullptr when none was given. A fake size counts as
// given from 0 up, so its unset value must be negative.
const char *first_fake_option(const Options &opt) {
    return !opt.fake_file.empty()    ? "--fake-file"
           : opt.fake_size >= 0      ? "--fake-size"
           : !opt.fake_flags.empty() ? "--fake-flags"
                                     : nullptr;
}

// Used for mem: URLs outside replay --compare, where these options are refused.
const char *first_cache_layer_option(const Options &opt) {
    return opt.no_cache_layer      ? "--no-cache-layer"
           : opt.cache_budget >= 0 ? "--cache-budget"
                                   : nullptr;
}

// Works from the stored fields and not from the command line, so it names the option in this
// order, not the order typed, and --speed-time is reported as --stall-timeout. Numeric fields are
// unset while negative: --retries 0 counts as given. A new network option has to be added here
// too, or mem: URLs will accept it without a word.
const char *first_network_option(const Options &opt) {
    return opt.connect_timeout_ms >= 0 ? "--connect-timeout"
           : opt.stall_timeout_s >= 0  ? "--stall-timeout"
           : opt.speed_limit >= 0      ? "--speed-limit"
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
           : opt.aws_sigv4             ? "--aws-sigv4"
           : opt.user_given            ? "--user"
           : !opt.s3_endpoint.empty()  ? "--s3-endpoint"
                                       : nullptr;
}

std::string masked(const std::string &arg) {
    // Masking can lengthen the text, hence the room to spare. The 64 bytes also mean the buffer is
    // never empty, even for an empty argument.
    std::vector<char> out(arg.size() * 2 + 64);
    size_t n = mask_url(arg.c_str(), out.data(), out.size());
    // As with snprintf, a result that reaches the buffer's size is the full length without the
    // terminator, so the second call with n + 1 bytes has room for everything.
    if (n >= out.size()) {
        out.resize(n + 1);
        mask_url(arg.c_str(), out.data(), out.size());
    }
    return out.data();
}

// Masks the finished line as a whole, in addition to the values that callers have already passed
// through masked, so text from other sources is covered as well.
void print_error_line(const std::string &text) {
    std::vector<char> out(text.size() * 2 + 64);
    size_t n = mask_text(text.c_str(), out.data(), out.size());
    if (n >= out.size()) {
        out.resize(n + 1);
        mask_text(text.c_str(), out.data(), out.size());
    }
    std::fprintf(stderr, "vorn: %s\n", out.data());
}

// Accepts one optional minus in front of what parse_count accepts: "-5" is -5, while "-", "--5"
// and "+5" are refused. Unlike parse_count it reads text[0] at once, so text must not be null.
bool parse_signed(const char *text, int64_t *out) {
    bool neg = text[0] == '-';
    int64_t v = 0;
    // Because the magnitude is parsed first, the range is symmetric: the lowest result is
    // -INT64_MAX, and INT64_MIN itself is refused. Negating v therefore can't overflow.
    if (!parse_count(text + (neg ? 1 : 0), &v)) return false;
    *out = neg ? -v : v;
    return true;
}

// Digits only: no sign, blanks, hex prefix or unit suffix, and leading zeros don't mean octal, so
// "010" is 10. *out is written only on success, which lets callers pass a field that holds a
// default.
bool parse_count(const char *text, int64_t *out) {
    if (text == nullptr || *text == '\0') return false;
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        int d = *p - '0';
        // Tests v * 10 + d against INT64_MAX without computing it. With v at 922337203685477580, a
        // next digit of 7 gives exactly INT64_MAX and passes; with 8 the bound drops to
        // 922337203685477579 and the number is refused.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Works in stages: help and version, splitting, finding the command, applying the options, then
// the checks that need several of them together. The first problem ends parsing with one message
// in *err, and opt may then be partly filled, so it is of use only after kRun.
ParseResult parse_args(int argc, char **argv, Options *opt, std::string *err) {
    // Looks at the raw arguments before anything is split, so help works on a command line that is
    // otherwise wrong. It also wins where --help stands as another option's value or after "--".
    for (int i = 1; i < argc; ++i)
        if (is_help(argv[i])) return ParseResult::kHelp;
    for (int i = 1; i < argc; ++i)
        if (is_version(argv[i])) return ParseResult::kVersion;

    // Options may precede the command, so they are collected first; whether each one applies can't
    // be judged until the command is known.
    std::vector<Given> given;
    std::vector<std::string> pos;
    if (!split_args(argc, argv, &given, &pos, err)) return ParseResult::kError;
    if (pos.empty()) {
        *err = "no command given";
        return ParseResult::kError;
    }
    if (pos[0] == "help") return ParseResult::kHelp;
    if (pos[0] == "version") return ParseResult::kVersion;

    const CommandInfo *cmd = nullptr;
    for (const CommandInfo &c : kCommands)
        if (pos[0] == c.name) cmd = &c;
    if (cmd == nullptr) {
        std::vector<const char *> names;
        for (const CommandInfo &c : kCommands) names.push_back(c.name);
        *err = "unknown command '" + masked(pos[0]) + "'";
        // A URL or a host in first place means the command was left out, so the message shows the
        // right order instead of looking for a similar command name.
        if (url_kind(pos[0]) != UrlKind::kOther || looks_like_bare_host(pos[0]))
            *err += "; the command comes first: vorn cat URL";
        else
            *err += suggestion(pos[0], names);
        return ParseResult::kError;
    }
    opt->command = cmd->name;
    opt->args.assign(pos.begin() + 1, pos.end());

    // Runs in the order given and stops at the first option that doesn't fit the command, has an
    // empty value or is refused by apply.
    for (const Given &g : given) {
        if ((g.info->commands & cmd->bit) == 0) {
            *err = g.name + " does not apply to " + cmd->name;
            // Only --out can get here with cat, because the --output row, which has the same id,
            // lists cat among its commands.
            if (g.info->id == Opt::kOutput && cmd->bit == kCat) *err += "; did you mean --output?";
            return ParseResult::kError;
        }
        // An empty --user-agent means: send none.
        if (g.value != nullptr && *g.value == '\0' && g.info->id != Opt::kUserAgent) {
            *err = g.name + " needs a value";
            return ParseResult::kError;
        }
        if (!apply(*g.info, g.name, g.value, opt, err)) return ParseResult::kError;
    }

    // Comes after the options, so a bad option is reported ahead of a missing argument. Once both
    // count checks pass, args holds exactly nargs entries.
    if (opt->args.size() < cmd->nargs) {
        *err = std::string(cmd->name) + " needs " + cmd->args;
        return ParseResult::kError;
    }
    if (opt->args.size() > cmd->nargs) {
        // Names the first surplus argument: in "cat URL extra" nargs is 1, so args[1], "extra", is
        // shown.
        const std::string extra = "'" + masked(opt->args[cmd->nargs]) + "'";
        *err = cmd->nargs == 0 ? std::string(cmd->name) + " takes no arguments, but got " + extra
                               : std::string(cmd->name) + " takes " +
                                     (cmd->nargs == 1 ? "one argument" : "two arguments") + " (" +
                                     cmd->args + "); unexpected " + extra;
        return ParseResult::kError;
    }
    // Has to wait until every option is applied: -r may come after --offset, and a check inside
    // the loop above would depend on the order.
    for (const Given &g : given)
        if (opt->range_given && (g.info->id == Opt::kOffset || g.info->id == Opt::kLength)) {
            *err = "-r/--range and " + g.name + " exclude each other";
            return ParseResult::kError;
        }
    if (!opt->fake_file.empty() && opt->fake_size >= 0) {
        *err = "--fake-file and --fake-size exclude each other";
        return ParseResult::kError;
    }
    // A redirect limit counts as given from 0 up, as in first_network_option, and the cache budget
    // below follows the same rule.
    if (opt->no_redirects && opt->max_redirects >= 0) {
        *err = "--no-redirects and --max-redirects exclude each other";
        return ParseResult::kError;
    }
    if (opt->no_cache_layer && opt->cache_budget >= 0) {
        *err = "--no-cache-layer and --cache-budget exclude each other";
        return ParseResult::kError;
    }
    if (opt->silent && opt->verbose) {
        *err = "-s/--silent and -v/--verbose exclude each other";
        return ParseResult::kError;
    }
    // Each transport's options apply to its own URLs only; the cache layer's
    // also to replay --compare, which runs mem: traces with and without it.
    if (cmd->bit & kUrlCommands) {
        // The URL is the last argument of each of these commands: the only one of cat and probe,
        // and the second of replay, after the trace. The count checks above guarantee there is
        // one.
        const std::string &url = opt->args.back();
        const UrlKind kind = url_kind(url);
        // Only the bare-host shape is stopped here. Other text of no known kind goes on, with just
        // the signing check still to pass.
        if (kind == UrlKind::kOther && looks_like_bare_host(url)) {
            *err = "'" + masked(url) + "' has no scheme; did you mean http://" + masked(url) + "?";
            return ParseResult::kError;
        }
        const char *misplaced = nullptr;
        const char *where = " applies to http://, https:// and s3:// URLs only";
        if (kind == UrlKind::kMem) {
            // Network options come first because nothing excuses them on a mem: URL. Cache layer
            // options are looked at only when none was found and --compare is off, and they bring
            // their own wording, which mentions the exception.
            misplaced = first_network_option(*opt);
            if (misplaced == nullptr && !opt->compare) {
                misplaced = first_cache_layer_option(*opt);
                where =
                    " applies to http://, https:// and s3:// URLs only (and to replay --compare)";
            }
        } else if (kind == UrlKind::kNetwork) {
            misplaced = first_fake_option(*opt);
            where = " applies to mem: URLs only";
        }
        if (misplaced != nullptr) {
            *err = std::string(misplaced) + where;
            return ParseResult::kError;
        }
        // For a mem: URL the signing options have already been refused above as network options,
        // so these messages concern network URLs and text of no known kind.
        if (const char *problem = signing_problem(*opt, url)) {
            *err = problem;
            return ParseResult::kError;
        }
    }
    // --compare chooses these itself for each run, and writes no bytes out.
    if (opt->compare)
        for (const Given &g : given)
            if (g.info->id == Opt::kStrategy || g.info->id == Opt::kCacheSize ||
                g.info->id == Opt::kSeekThreshold || g.info->id == Opt::kOutput ||
                g.info->id == Opt::kTraceOut) {
                *err = g.name + " conflicts with --compare, which sets it for each run";
                return ParseResult::kError;
            }
    // From here on opt is consistent: the command is one from the table, it has its arguments, and
    // no two options given exclude each other.
    return ParseResult::kRun;
}

// Returns the exit status, so that a caller can report the error and leave in a single return
// statement.
int usage_error(const std::string &text) {
    print_error_line(text);
    std::fputs("Try 'vorn --help'.\n", stderr);
    return kExitUsage;
}

void print_version(FILE *to) {
    std::fprintf(to, "vorn %s\n", VORN_VERSION_STRING);
#if defined(VORN_TOOL_HAVE_CURL)
    // The list follows the build: the same macro that adds the HTTP line here picks the URL
    // paragraph in print_usage.
    std::fputs("transports: mem: (simulated), http:// and https:// (libvorn_curl)\n", to);
#else
    std::fputs("transports: mem: (simulated)\n", to);
#endif
}

void print_usage(FILE *to) {
    // The defaults and limits quoted in this text are plain literals, not taken from the constants
    // that set them, so a changed default has to be changed here by hand. The same goes for a new
    // row in kOptions, which does not appear in the help by itself.
    std::fputs(
        "usage: vorn [OPTIONS] COMMAND [OPTIONS] ARGS...\n"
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
        "Options may come before or after the command; short ones as in curl.\n"
        "\n"
        "Options for every command:\n"
        "  --strategy stream|block    one long-lived GET (default), or bounded GETs via a cache\n"
        "  --cache-size N             block cache size in bytes (default 8192, 0 = none)\n"
        "  --bypass N                 block reads wanting more than N skip the cache\n"
        "  --seek-threshold N         forward seeks up to N bytes read and discard (default 1 MiB)\n"
        "  --require-accept-ranges    warn when the length probe sees no Accept-Ranges\n"
        "  -H, --header 'Name: value' send this header with every request (repeatable)\n"
        "  --report                   print what reached the server (layer:, wire:) and the\n"
        "                             handle's JSON report (cat: to standard error)\n"
        "  -m, --max-time S           limit on the whole command, in seconds (2.5 allowed)\n"
        "  -s, --silent               no progress line\n"
        "  -v, --verbose              each call made (\"* read 262144\"), then --report's lines,\n"
        "                             on standard error\n"
        "cat:\n"
        "  --offset N                 first byte to write (default 0)\n"
        "  --length N                 bytes to write (default: to the end)\n"
        "  -r, --range A-B|A-|-N      bytes A to B, A to the end, or the last N\n"
        "  -o, --output FILE          write to FILE instead of standard output; '-o -' writes\n"
        "                             to standard output even when it is a terminal\n"
        "  --trace-out FILE           record the calls made as a trace for replay\n"
        "replay:\n"
        "  -o, --output FILE          write every delivered byte, concatenated, to FILE\n"
        "                             (also --out FILE)\n"
        "  --trace-out FILE           record the calls made as a trace for replay\n"
        "  --compare                  compare settings (above); refuses --strategy,\n"
        "                             --cache-size, --seek-threshold, --output and\n"
        "                             --trace-out, applies the other options to every run;\n"
        "                             --report prints each run's JSON report after the table.\n"
        "                             Exit status 0 when at least one setting completed\n"
        "Simulated transport, for URLs beginning mem:\n"
        "  --fake-file PATH           serve the bytes of a local file\n"
        "  --fake-size N              serve N generated bytes (default 1048576)\n"
        "  --fake-flags LIST          faults, comma-separated, or a number: no_accept_ranges,\n"
        "                             ignore_range_advertised, always_416, trickle,\n"
        "                             wrong_entity_length, short_entity_length, unknown_length,\n"
        "                             truncate, timeout, dns_fail, refused, not_found,\n"
        "                             ignore_range\n"
        "Network transport, for URLs beginning http://, https:// or s3://\n"
        "  --connect-timeout MS       limit on setting up a connection (default 10000)\n"
        "  --speed-limit B            the stall rule's rate, in bytes/s (default 1)\n"
        "  --stall-timeout S          fail a read slower than that rate for S seconds\n"
        "                             (default 30, 0 = never); --speed-time S is the same\n"
        "  --timeout MS               limit on each open and each read, retries and\n"
        "                             resumes included (default 0 = none)\n"
        "  --no-redirects             return a 3xx answer as it is instead of following it\n"
        "  --max-redirects N          redirects followed per request (default 8)\n"
        "  -k, --insecure             skip TLS certificate and host name verification\n"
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
        "  --aws-sigv4 aws:amz:REGION:SERVICE\n"
        "                             sign every request (AWS Signature Version 4; s3://\n"
        "                             URLs always are), region default us-east-1\n"
        "  -u, --user KEY:SECRET      the access key id and secret key to sign with; a\n"
        "                             session token goes as -H 'x-amz-security-token: ...'\n"
        "  --s3-endpoint URL          the store of s3://BUCKET/KEY URLs, as URL/BUCKET/KEY\n"
        "                             (default: AWS, as https://BUCKET.s3.REGION.amazonaws.com)\n"
        "Cache layer, over http:// and https:// URLs unless turned off (replay --compare\n"
        "runs each setting without and with it, for any URL):\n"
        "  --no-cache-layer           read straight from the transport\n"
        "  --cache-budget N           bytes the layer may cache (default 64 MiB, at least\n"
        "                             4096)\n"
        "\n",
        to);
#if defined(VORN_TOOL_HAVE_CURL)
    // Split off from the text before and after because a preprocessor choice can't stand portably
    // inside the arguments of a call that may be a macro; each branch is a complete call.
    std::fputs(
        "URLs: mem:NAME (simulated), http://, https://, s3://BUCKET/KEY. Numbers are plain\n"
        "decimal.\n",
        to);
#else
    std::fputs(
        "URLs: mem:NAME (simulated) only: this vorn was built without the libcurl\n"
        "transport. Numbers are plain decimal.\n",
        to);
#endif
    // These numbers are written out by hand and have to agree with the kExit* values that the
    // commands return.
    std::fputs(
        "Header values, proxy settings and URL passwords are never printed.\n"
        "\n"
        "Exit status:\n"
        "   0  success                    22  another HTTP status (401, 403, 5xx, ...)\n"
        "   1  any other failure          23  reading or writing a local file failed\n"
        "   2  bad usage or input         28  a time limit fired\n"
        "   6  host name did not resolve  33  the server ignores ranges\n"
        "   7  connection refused         44  not found (HTTP 404)\n"
        "  18  body ended early           45  the resource changed while read\n"
        "                                 60  TLS failed (certificate, handshake)\n",
        to);
}

}  // namespace tool
