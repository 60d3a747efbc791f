// Transport selection, the mem: transport's payload and fault flags, and
// the libcurl transport's settings.
#include "transport.h"

#include "shared/fake_flag_names.h"
#include "vorn_cache.h"

#if defined(VORN_TOOL_HAVE_CURL)
#include "vorn_curl.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tool {
namespace {

bool read_file(const std::string &path, std::vector<unsigned char> *out, std::string *err) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *err = "cannot open --fake-file '" + path + "': " + std::strerror(errno);
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    if (!ok) *err = "cannot read --fake-file '" + path + "': " + std::strerror(errno);
    std::fclose(f);
    return ok;
}

int select_fake(const Options &opt, Transport *t, std::string *err) {
    int flags = 0;
    if (!opt.fake_flags.empty() && !parse_fake_flags(opt.fake_flags, &flags, err))
        return kExitUsage;
    std::vector<unsigned char> payload;
    if (!opt.fake_file.empty()) {
        if (!read_file(opt.fake_file, &payload, err)) return kExitUsage;
    } else {
        payload = generated_payload(opt.fake_size >= 0 ? size_t(opt.fake_size) : size_t(1) << 20);
    }
    t->backend = vorn_backend_fake_mode(payload.data(), payload.size(), flags);
    if (t->backend.open == nullptr) {
        *err = "cannot build the simulated transport: out of memory";
        return kExitFailed;
    }
    t->fake = true;
    return kExitOk;
}

#if defined(VORN_TOOL_HAVE_CURL)
// The handle keeps at most this many bytes of its URL, and requests what it
// kept: a longer URL would silently name another resource.
constexpr size_t kUrlMax = 4095;

int select_curl(const Options &opt, Transport *t, std::string *err) {
    if (!opt.ca_file.empty()) {
        FILE *f = std::fopen(opt.ca_file.c_str(), "rb");
        if (f == nullptr) {
            *err = "cannot open --ca-file '" + opt.ca_file + "': " + std::strerror(errno);
            return kExitUsage;
        }
        std::fclose(f);
    }
    // The record's zero values are the transport's defaults; the parser has
    // kept every number within int32_t.
    vorn_curl_options o{};
    if (opt.connect_timeout_ms >= 0) o.connect_timeout_ms = int32_t(opt.connect_timeout_ms);
    if (opt.stall_timeout_s >= 0)
        o.stall_timeout_s = opt.stall_timeout_s == 0 ? -1 : int32_t(opt.stall_timeout_s);
    if (opt.total_timeout_ms >= 0) o.total_timeout_ms = int32_t(opt.total_timeout_ms);
    o.no_redirects = opt.no_redirects ? 1 : 0;
    if (opt.max_redirects >= 0) o.max_redirects = int32_t(opt.max_redirects);
    o.insecure = opt.insecure ? 1 : 0;
    o.ca_file = opt.ca_file.empty() ? nullptr : opt.ca_file.c_str();
    o.proxy = opt.proxy.empty() ? nullptr : opt.proxy.c_str();
    o.user_agent = opt.user_agent_set ? opt.user_agent.c_str() : nullptr;
    if (opt.retries >= 0) o.max_retries = opt.retries == 0 ? -1 : int32_t(opt.retries);
    o.no_change_detection = opt.no_change_detection ? 1 : 0;
    o.http_version = opt.http2 == 2   ? VORN_CURL_HTTP_2_PRIOR
                     : opt.http2 == 1 ? VORN_CURL_HTTP_2_TLS
                                      : VORN_CURL_HTTP_1_1;
    t->backend = vorn_backend_curl(&o);
    if (t->backend.open == nullptr) {
        *err =
            "cannot set up the libcurl transport (out of memory, or libcurl failed to "
            "initialise)";
        return kExitFailed;
    }
    t->curl = true;
    return kExitOk;
}
#endif

}  // namespace

UrlKind url_kind(const std::string &url) {
    if (url.compare(0, 4, "mem:") == 0) return UrlKind::kMem;
    if (strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0)
        return UrlKind::kNetwork;
    return UrlKind::kOther;
}

int select_transport(const std::string &url, const Options &opt, Transport *t, std::string *err) {
    int st = select_bare_transport(url, opt, t, err);
    if (st != kExitOk || !t->curl || opt.no_cache_layer) return st;
    vorn_backend layer = make_cache_layer(t->backend, opt);
    if (layer.open == nullptr) {
        *err = "cannot set up the cache layer: out of memory";
        release_transport(t);
        return kExitFailed;
    }
    t->inner = t->backend;
    t->backend = layer;
    t->layer = true;
    return kExitOk;
}

int select_bare_transport(const std::string &url, const Options &opt, Transport *t,
                          std::string *err) {
    const UrlKind kind = url_kind(url);
    if (kind == UrlKind::kMem) return select_fake(opt, t, err);
    const bool network = kind == UrlKind::kNetwork;
    // Name the scheme only: the rest of a URL may hold credentials.
    size_t colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
#if defined(VORN_TOOL_HAVE_CURL)
    if (network) {
        if (url.size() > kUrlMax) {
            *err = "the URL is longer than " + std::to_string(kUrlMax) + " bytes";
            return kExitUsage;
        }
        return select_curl(opt, t, err);
    }
    const char *supported = "mem:, http:// and https:// URLs";
#else
    if (network) {
        *err = "URL scheme '" + scheme +
               ":' is not supported: this vorn was built without the libcurl transport "
               "(only mem: URLs are served)";
        return kExitUsage;
    }
    const char *supported = "mem: URLs";
#endif
    if (scheme.empty() || scheme.size() > 32 || scheme.find('/') != std::string::npos)
        *err = std::string("not a URL with a scheme; only ") + supported + " are supported";
    else
        *err = "URL scheme '" + scheme + ":' is not supported (only " + supported + " are)";
    return kExitUsage;
}

vorn_backend make_cache_layer(const vorn_backend &inner, const Options &opt) {
    vorn_cache_options o{};
    if (opt.cache_budget >= 0) o.budget = opt.cache_budget;
    return vorn_backend_cache(&inner, &o);
}

void release_transport(Transport *t) {
    if (t->layer) {
        vorn_backend_cache_free(&t->backend);
        t->backend = t->inner;
        t->layer = false;
    }
    if (t->fake) vorn_backend_fake_free(&t->backend);
#if defined(VORN_TOOL_HAVE_CURL)
    if (t->curl) vorn_backend_curl_free(&t->backend);
#endif
    t->fake = t->curl = false;
}

bool wire_counts(const Transport &t, WireCounts *out) {
    *out = WireCounts();
#if defined(VORN_TOOL_HAVE_CURL)
    vorn_curl_counts c{};
    if (t.curl && vorn_backend_curl_stats(t.layer ? &t.inner : &t.backend, &c) == 0) {
        out->requests = c.requests;
        out->bytes = c.wire_bytes;
        out->connections = c.connections;
        return true;
    }
#endif
    (void)t;
    return false;
}

bool parse_fake_flags(const std::string &list, int *flags, std::string *err) {
    const char *bad = nullptr;
    size_t bad_len = 0;
    if (!vorn_names::parse_fake_flag_list(list.c_str(), flags, &bad, &bad_len)) {
        *err = "--fake-flags: unknown flag '" + std::string(bad, bad_len) + "'";
        return false;
    }
    return true;
}

std::vector<unsigned char> generated_payload(size_t n) {
    // A 64-bit LCG step of the offset, folded to one byte: cheap, fixed for
    // all time, and without the 256-byte period of a plain i & 0xff.
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = uint64_t(i) * 6364136223846793005ULL + 1442695040888963407ULL;
        out[i] = (unsigned char)(x >> 56);
    }
    return out;
}

}  // namespace tool
