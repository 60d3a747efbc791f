// The URI parameters of a database file, and which names are remote.
#include "sqlite_internal.h"

#include "shared/fake_flag_names.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace vsql {

// Sorts database names into those served here and those of foreign schemes, and turns a name's URI
// parameters into a Settings. read_settings fills a local copy, hands it to read_network for the
// transport options and header lines, and stores it in *out only once the checks have passed. A
// bad value ends the reading with a message in err. The strings in Settings are pointers into the
// name, not copies, so the name must outlive them. It must also be a name SQLite passed to xOpen,
// because sqlite3_uri_parameter reads beyond its first terminator.
bool is_remote_name(const char *name) {
    return name != nullptr &&
           (strncasecmp(name, "http://", 7) == 0 || strncasecmp(name, "https://", 8) == 0 ||
            strncasecmp(name, "s3://", 5) == 0 || strncmp(name, "mem:", 4) == 0);
}

bool is_foreign_url(const char *name, size_t *len) {
    if (name == nullptr || is_remote_name(name)) return false;
    size_t n = 0;
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    // A scheme starts with a letter, so "/tmp/a", ":memory:" and an empty name leave here as not
    // foreign.
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
    while (scheme_char(name[n])) ++n;
    if (strncmp(name + n, "://", 3) != 0) return false;
    *len = n;
    return true;
}

namespace {

// A number parameter: decimal digits only, min to max. Absent: dflt. The
// digits are checked before each step, so no value overflows on the way.
bool read_number(const char *name, const char *key, int64_t dflt, int64_t min, int64_t max,
                 const char *unit, int64_t *out, char *err, size_t errlen) {
    const char *v = sqlite3_uri_parameter(name, key);
    *out = dflt;
    // The default is returned without a range check: the timeouts pass 0 here with a min of 1, and
    // 0 must survive when the parameter is absent.
    if (v == nullptr) return true;
    int64_t n = 0;
    // A key given with an empty value is an error, not the default.
    bool ok = *v != '\0';
    for (const char *p = v; ok && *p; ++p) {
        // With max 2147483647 and n = 214748364, a digit 7 passes since (max - 7) / 10 is
        // 214748364, while an 8 fails since (max - 8) / 10 is 214748363. A sign or a space fails
        // the digit test.
        ok = *p >= '0' && *p <= '9' && n <= (max - (*p - '0')) / 10;
        if (ok) n = n * 10 + (*p - '0');
    }
    if (!ok || n < min) {
        snprintf(err, errlen, "%s must be a number of %s from %lld to %lld", key, unit,
                 (long long)min, (long long)max);
        return false;
    }
    *out = n;
    return true;
}

bool read_count(const char *name, const char *key, int64_t dflt, int64_t max, int64_t *out,
                char *err, size_t errlen) {
    return read_number(name, key, dflt, 0, max, "bytes", out, err, errlen);
}

// The same for an int32_t field of libvorn_curl's options, left as it is
// (the transport's default) when the parameter is absent.
bool read_int32(const char *name, const char *key, int64_t min, const char *unit, int32_t *field,
                char *err, size_t errlen) {
    int64_t n = 0;
    if (!read_number(name, key, *field, min, INT32_MAX, unit, &n, err, errlen)) return false;
    *field = int32_t(n);
    return true;
}

// The network parameters, into libvorn_curl's options and the header list.
bool read_network(const char *name, Settings *s, char *err, size_t errlen) {
    vorn_curl_options &o = s->network;
    o.ca_file = sqlite3_uri_parameter(name, "ca_file");
    o.proxy = sqlite3_uri_parameter(name, "proxy");
    o.insecure = sqlite3_uri_boolean(name, "insecure", 0) != 0;
    // The chain stops at the first bad value, so err keeps the message about that one.
    if (!read_int32(name, "timeout", 1, "milliseconds", &o.total_timeout_ms, err, errlen) ||
        !read_int32(name, "connect_timeout", 1, "milliseconds", &o.connect_timeout_ms, err,
                    errlen) ||
        !read_int32(name, "stall_timeout", 1, "seconds", &o.stall_timeout_s, err, errlen))
        return false;
    // retries=0 is none at all; the transport reads 0 as its default.
    int32_t retries = -2;
    if (!read_int32(name, "retries", 0, "retries", &retries, err, errlen)) return false;
    // -2 can only mean absent, since parsed values start at 0. So retries=3 stores 3, retries=0
    // stores -1, and no parameter leaves the field at its initial 0.
    if (retries != -2) o.max_retries = retries == 0 ? -1 : retries;
    if (const char *v = sqlite3_uri_parameter(name, "http_version")) {
        if (strcmp(v, "1.1") == 0) {
            o.http_version = VORN_CURL_HTTP_1_1;
        } else if (strcmp(v, "2") == 0) {
            o.http_version = VORN_CURL_HTTP_2_TLS;
        } else if (strcmp(v, "2-prior") == 0) {
            o.http_version = VORN_CURL_HTTP_2_PRIOR;
        } else {
            snprintf(err, errlen, "http_version must be 1.1, 2 or 2-prior, not '%.40s'", v);
            return false;
        }
    }
    // header= may be given more than once: every one is sent.
    const char *key = nullptr;
    // Walks the keys by index because sqlite3_uri_parameter would return only the first header.
    for (int i = 0; (key = sqlite3_uri_key(name, i)) != nullptr; ++i) {
        if (strcmp(key, "header") != 0) continue;
        // SQLite lays parameters out as key, terminator, value, terminator, so the value starts
        // one byte after the key's end.
        const char *line = key + strlen(key) + 1;
        if (s->nheaders == kMaxHeaders) {
            snprintf(err, errlen, "at most %d header parameters", kMaxHeaders);
            return false;
        }
        // A CR or LF would end the line early and let the rest pass as a further header.
        if (strchr(line, ':') == nullptr || strpbrk(line, "\r\n") != nullptr) {
            // The name only: a header's value may be a secret.
            snprintf(err, errlen, "header must be one 'Name: value' line (header %d)",
                     s->nheaders + 1);
            return false;
        }
        s->headers[s->nheaders++] = line;
    }
    return true;
}

}  // namespace

bool read_settings(const char *name, Settings *out, char *err, size_t errlen) {
    // Zeroing first matters: read_network adds to nheaders and uses the current timeout fields as
    // defaults.
    Settings s{};
    s.strategy = kDefaultStrategy;
    s.cache_size = kDefaultCacheSize;
    if (const char *v = sqlite3_uri_parameter(name, "strategy")) {
        // The comparison is case-sensitive: "Block" is refused.
        if (strcmp(v, "block") == 0) {
            s.strategy = 0;
        } else if (strcmp(v, "stream") == 0) {
            s.strategy = 1;
        } else {
            snprintf(err, errlen, "strategy must be block or stream, not '%.40s'", v);
            return false;
        }
    }
    if (!read_count(name, "cache_size", kDefaultCacheSize, INT32_MAX, &s.cache_size, err, errlen))
        return false;
    // Unlike the numbers, a boolean that SQLite does not recognise falls back to the default given
    // here and does not fail the open.
    s.cache_layer = sqlite3_uri_boolean(name, "cache_layer", 1) != 0;
    if (!read_count(name, "cache_budget", 0, INT64_MAX, &s.cache_budget, err, errlen)) return false;
    s.report = sqlite3_uri_boolean(name, "report", 0) != 0;
    s.fake_file = sqlite3_uri_parameter(name, "fake_file");
    if (!read_count(name, "fake_size", 0, INT64_MAX, &s.fake_size, err, errlen)) return false;
    if (const char *v = sqlite3_uri_parameter(name, "fake_flags")) {
        const char *bad = nullptr;
        size_t bad_len = 0;
        if (!vorn_names::parse_fake_flag_list(v, &s.fake_flags, &bad, &bad_len)) {
            // The offending flag is printed by length, cut to 40 bytes so that a long list cannot
            // crowd out the message.
            snprintf(err, errlen, "fake_flags: unknown flag '%.*s'",
                     int(bad_len > 40 ? 40 : bad_len), bad);
            return false;
        }
    }
    if (!read_network(name, &s, err, errlen)) return false;
    s.trace = sqlite3_uri_parameter(name, "trace");
    s.s3_key_id = sqlite3_uri_parameter(name, "s3_key_id");
    s.s3_secret = sqlite3_uri_parameter(name, "s3_secret");
    s.s3_token = sqlite3_uri_parameter(name, "s3_token");
    s.s3_region = sqlite3_uri_parameter(name, "s3_region");
    s.s3_endpoint = sqlite3_uri_parameter(name, "s3_endpoint");
    s.s3_path_style = sqlite3_uri_boolean(name, "s3_path_style", 0) != 0;
    s.s3_env = sqlite3_uri_boolean(name, "s3_env", 0) != 0;
    *out = s;
    return true;
}

}  // namespace vsql
