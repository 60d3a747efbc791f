// GDAL's configuration options, read into the settings of the process's one
// stack when it is first needed, and the stack itself.
#include "gdal_internal.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>

namespace vgdal {
namespace {

const char *option(const char *key) {
    const char *v = CPLGetConfigOption(key, nullptr);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// A decimal number of seconds (GDAL writes "30" or "0.5") in milliseconds.
bool seconds_ms(const char *key, int64_t min_ms, int32_t *out, std::string *err) {
    const char *v = option(key);
    if (v == nullptr) return true;
    char *end = nullptr;
    errno = 0;
    double s = strtod(v, &end);
    if (errno != 0 || end == v || *end != '\0' || !(s * 1000 >= double(min_ms)) ||
        s * 1000 > double(INT32_MAX)) {
        *err = std::string(key) + " must be a number of seconds";
        return false;
    }
    *out = int32_t(s * 1000);
    return true;
}

bool integer(const char *key, int64_t min, int64_t max, int64_t *out, std::string *err) {
    const char *v = option(key);
    if (v == nullptr) return true;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < min || n > max) {
        *err = std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
               std::to_string(max);
        return false;
    }
    *out = n;
    return true;
}

// GDAL_HTTP_HEADERS: lines split at CR LF when the value has one, else at
// commas outside double quotes (a backslash takes the next character as it
// is; the quotes themselves are dropped).
std::vector<std::string> header_lines(const char *v) {
    std::vector<std::string> lines;
    std::string cur;
    if (strstr(v, "\r\n") != nullptr) {
        for (const char *p = v; *p; ++p) {
            if (p[0] == '\r' && p[1] == '\n') {
                lines.push_back(cur);
                cur.clear();
                ++p;
            } else {
                cur += *p;
            }
        }
    } else {
        bool quoted = false;
        for (const char *p = v; *p; ++p) {
            if (*p == '\\' && p[1] != '\0') {
                cur += *++p;
            } else if (*p == '"') {
                quoted = !quoted;
            } else if (*p == ',' && !quoted) {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += *p;
            }
        }
    }
    lines.push_back(cur);
    std::vector<std::string> kept;
    for (std::string &l : lines) {
        size_t a = l.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        kept.push_back(l.substr(a));
    }
    return kept;
}

// The largest power of two at most n (the layer's blocks are powers of two).
int32_t power_of_two_below(int64_t n) {
    int64_t p = 512;
    while (p * 2 <= n && p * 2 <= (16 << 20)) p *= 2;
    return int32_t(p);
}

// GDAL's AWS_* options, as /vsis3/ reads them, into the keys and the store
// of s3:// URLs: AWS_S3_ENDPOINT is a host[:port] (a URL is taken too),
// reached over https unless AWS_HTTPS=NO, with the bucket in the host name
// unless AWS_VIRTUAL_HOSTING=FALSE. GDAL's options fall back to the process
// environment by GDAL's own rule; no credentials file is read.
void read_s3(Config &c) {
    auto keep = [](std::string *dst, const char *key) {
        if (const char *v = option(key)) *dst = v;
    };
    keep(&c.s3_key_id, "AWS_ACCESS_KEY_ID");
    keep(&c.s3_secret, "AWS_SECRET_ACCESS_KEY");
    keep(&c.s3_token, "AWS_SESSION_TOKEN");
    keep(&c.s3_region, "AWS_DEFAULT_REGION");
    keep(&c.s3_region, "AWS_REGION");  // GDAL prefers it to the above
    if (const char *v = option("AWS_S3_ENDPOINT")) {
        const bool https = CPLTestBool(CPLGetConfigOption("AWS_HTTPS", "YES"));
        c.s3_endpoint =
            strstr(v, "://") != nullptr ? v : std::string(https ? "https://" : "http://") + v;
    }
    c.stack.s3.path_style = CPLTestBool(CPLGetConfigOption("AWS_VIRTUAL_HOSTING", "TRUE")) ? 0 : 1;
}

// GDAL's HTTP options, as /vsicurl/ reads them, into libvorn_curl's.
bool read_network(Config &c, std::string *err) {
    vorn_curl_options &net = c.stack.network;
    if (!seconds_ms("GDAL_HTTP_TIMEOUT", 1, &net.total_timeout_ms, err) ||
        !seconds_ms("GDAL_HTTP_CONNECTTIMEOUT", 1, &net.connect_timeout_ms, err) ||
        !seconds_ms("GDAL_HTTP_RETRY_DELAY", 0, &net.retry_delay_ms, err))
        return false;
    if (option("GDAL_HTTP_RETRY_DELAY") != nullptr && net.retry_delay_ms == 0)
        net.retry_delay_ms = -1;  // 0 s: no wait (0 is the transport's default)
    int64_t n = -1;
    if (!integer("GDAL_HTTP_MAX_RETRY", 0, 1000, &n, err)) return false;
    if (n >= 0) net.max_retries = n == 0 ? -1 : int32_t(n);
    if (const char *v = option("GDAL_HTTP_USERAGENT")) c.user_agent = v;
    if (const char *v = option("GDAL_HTTP_PROXY")) c.proxy = v;
    if (const char *v = option("CURL_CA_BUNDLE")) c.ca_file = v;
    net.insecure = CPLTestBool(CPLGetConfigOption("GDAL_HTTP_UNSAFESSL", "NO")) ? 1 : 0;
    if (const char *v = option("GDAL_HTTP_VERSION")) {
        if (strcmp(v, "1.0") == 0 || strcmp(v, "1.1") == 0) {
            net.http_version = VORN_CURL_HTTP_1_1;
        } else if (strcmp(v, "2") == 0 || strcasecmp(v, "2TLS") == 0) {
            net.http_version = VORN_CURL_HTTP_2_TLS;
        } else if (strcasecmp(v, "2PRIOR_KNOWLEDGE") == 0) {
            net.http_version = VORN_CURL_HTTP_2_PRIOR;
        } else {
            *err = "GDAL_HTTP_VERSION must be 1.0, 1.1, 2, 2TLS or 2PRIOR_KNOWLEDGE";
            return false;
        }
    }
    if (const char *v = option("GDAL_HTTP_HEADERS")) {
        c.headers = header_lines(v);
        for (const std::string &h : c.headers) {
            if (h.find(':') == std::string::npos || h.find_first_of("\r\n") != std::string::npos) {
                *err = "GDAL_HTTP_HEADERS must hold 'Name: value' lines";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool read_config(Config *out, std::string *err) {
    Config c{};
    if (!read_network(c, err)) return false;
    read_s3(c);
    // /vsicurl/'s chunk of 16 KiB holds the header of most datasets.
    int64_t n = 16384;
    if (!integer("CPL_VSIL_CURL_CHUNK_SIZE", 1024, 10 << 20, &n, err)) return false;
    c.stack.cache.block_size = power_of_two_below(n);
    // GDAL jumps about (tiles, pages, a zip's directory): bounded reads of
    // whole layer blocks, no stream that reads on to reach the next offset.
    c.stack.strategy = VORN_STACK_STRATEGY_BLOCK;
    c.stack.block_cache_size = c.stack.cache.block_size;
    n = 0;
    if (!integer("CPL_VSIL_CURL_CACHE_SIZE", 0, INT64_MAX, &n, err)) return false;
    if (n > 0) c.stack.cache.budget = n;
    n = 300;
    if (!integer("VSIVORN_STAT_TTL", 0, 86400 * 365, &n, err)) return false;
    c.stat_ttl_ms = n * 1000;
    c.parallel = 8;
    c.split_size = 256 << 10;
    if (const char *v = option("VSIVORN_FAKE_FILE")) c.fake_file = v;
    if (const char *v = option("VSIVORN_TRACE")) c.trace_path = v;
    *out = c;
    return true;
}

vorn_stack_options stack_options(const Config &c) {
    auto text = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    vorn_stack_options o = c.stack;
    o.network.user_agent = text(c.user_agent);
    o.network.proxy = text(c.proxy);
    o.network.ca_file = text(c.ca_file);
    o.fake_file = text(c.fake_file);
    o.s3.access_key_id = text(c.s3_key_id);
    o.s3.secret_key = text(c.s3_secret);
    o.s3.session_token = text(c.s3_token);
    o.s3.region = text(c.s3_region);
    o.s3.endpoint = text(c.s3_endpoint);
    return o;
}

namespace {

// The stack and its settings live as long as the process: GDAL may still
// close files while the program's static objects are being destroyed.
std::mutex g_lock;
vorn_stack *g_stack = nullptr;
Config *g_config = nullptr;

// GDAL_HTTP_HEADERS's lines as vorn_stack_open takes them.
std::vector<const char *> header_pointers() {
    std::vector<const char *> lines;
    for (const std::string &line : g_config->headers) lines.push_back(line.c_str());
    return lines;
}

}  // namespace

vorn_stack *the_stack() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_stack != nullptr) return g_stack;
    std::string err;
    Config c;
    if (!read_config(&c, &err)) {
        CPLError(CE_Failure, CPLE_IllegalArg, "%s: %s", kName, err.c_str());
        return nullptr;
    }
    if (g_config == nullptr) g_config = new (std::nothrow) Config;
    if (g_config == nullptr) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory", kName);
        return nullptr;
    }
    *g_config = c;
    vorn_stack_options o = stack_options(*g_config);
    char msg[256] = "";
    g_stack = vorn_stack_new(&o, msg, sizeof msg);
    if (g_stack == nullptr) CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", kName, msg);
    return g_stack;
}

const Config &the_config() {
    static const Config none{};
    return g_config != nullptr ? *g_config : none;
}

void prefetch(const std::string &url, const vorn_cache_range *range) {
    const std::vector<const char *> headers = header_pointers();
    // A failure shows again in the read that follows, with vorn's text.
    (void)vorn_stack_prefetch(g_stack, url.c_str(), headers.data(), int(headers.size()), range, 1);
}

int open_handle(const std::string &url, vorn_handle **h, char *err, size_t errlen) {
    *h = nullptr;
    vorn_stack *s = the_stack();
    if (s == nullptr) {
        snprintf(err, errlen, "the transport stack could not be built");
        return VORN_E_INVALID_ARG;
    }
    const std::vector<const char *> headers = header_pointers();
    return vorn_stack_open(s, url.c_str(), headers.data(), int(headers.size()), h, err, errlen);
}

}  // namespace vgdal
