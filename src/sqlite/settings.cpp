// The URI parameters of a database file, and which names are remote.
#include "sqlite_internal.h"

#include "shared/fake_flag_names.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace vsql {

bool is_remote_name(const char *name) {
    return name != nullptr &&
           (strncasecmp(name, "http://", 7) == 0 || strncasecmp(name, "https://", 8) == 0 ||
            strncasecmp(name, "s3://", 5) == 0 || strncmp(name, "mem:", 4) == 0);
}

namespace {

// A byte count parameter: decimal digits only, at most max. Absent: dflt.
bool read_count(const char *name, const char *key, int64_t dflt, int64_t max, int64_t *out,
                char *err, size_t errlen) {
    const char *v = sqlite3_uri_parameter(name, key);
    *out = dflt;
    if (v == nullptr) return true;
    int64_t n = 0;
    bool ok = *v != '\0';
    for (const char *p = v; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9' && n <= (max - (*p - '0')) / 10;
        n = n * 10 + (*p - '0');
    }
    if (!ok) {
        snprintf(err, errlen, "%s must be a number of bytes up to %lld", key, (long long)max);
        return false;
    }
    *out = n;
    return true;
}

}  // namespace

bool read_settings(const char *name, Settings *out, char *err, size_t errlen) {
    Settings s{};
    s.strategy = kDefaultStrategy;
    s.cache_size = kDefaultCacheSize;
    if (const char *v = sqlite3_uri_parameter(name, "strategy")) {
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
    s.cache_layer = sqlite3_uri_boolean(name, "cache_layer", 1) != 0;
    if (!read_count(name, "cache_budget", 0, INT64_MAX, &s.cache_budget, err, errlen)) return false;
    s.report = sqlite3_uri_boolean(name, "report", 0) != 0;
    s.fake_file = sqlite3_uri_parameter(name, "fake_file");
    if (!read_count(name, "fake_size", 0, INT64_MAX, &s.fake_size, err, errlen)) return false;
    if (const char *v = sqlite3_uri_parameter(name, "fake_flags")) {
        const char *bad = nullptr;
        size_t bad_len = 0;
        if (!vorn_names::parse_fake_flag_list(v, &s.fake_flags, &bad, &bad_len)) {
            snprintf(err, errlen, "fake_flags: unknown flag '%.*s'",
                     int(bad_len > 40 ? 40 : bad_len), bad);
            return false;
        }
    }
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
