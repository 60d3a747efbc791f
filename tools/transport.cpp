// The tool's options as a transport stack's, and the fake flags' names.
#include "transport.h"

#include "session.h"
#include "shared/fake_flag_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {
namespace {

// Only which 0 looks at the options; 1 and 2 override --no-cache-layer so that a comparison gets
// the layering it asked for.
int32_t layer_setting(const Options &opt, int which) {
    if (which == 0) return opt.no_cache_layer ? VORN_STACK_LAYER_OFF : VORN_STACK_LAYER_AUTO;
    return which == 1 ? VORN_STACK_LAYER_OFF : VORN_STACK_LAYER_ON;
}

// which: 0 as the options ask, 1 never layered, 2 layered over everything.
int build(const std::string &url, const Options &opt, int which, Transport *t, std::string *err) {
    // *t must not still own a stack, because the pointer is overwritten below. After any failure t
    // holds no new stack, so the caller has nothing to release.
    int flags = 0;
    if (!opt.fake_flags.empty() && !parse_fake_flags(opt.fake_flags, &flags, err))
        return kExitUsage;
    // Opens the file only to find out early whether it can be read, giving a usage error that
    // names the option. A mem: URL skips the test, as it makes no use of the file.
    if (!opt.ca_file.empty() && url_kind(url) == UrlKind::kNetwork) {
        FILE *f = std::fopen(opt.ca_file.c_str(), "rb");
        if (f == nullptr) {
            *err = "cannot open --ca-file '" + masked(opt.ca_file) + "': " + std::strerror(errno);
            return kExitUsage;
        }
        std::fclose(f);
    }
    // The record's zero values are the defaults; the parser has kept every
    // number within int32_t.
    vorn_stack_options s{};
    // A reference into s, so each setting made through o is already part of the record given to
    // vorn_stack_new.
    vorn_curl_options &o = s.network;
    // A negative option means it was not given, and the field then keeps its zero, the default.
    if (opt.connect_timeout_ms >= 0) o.connect_timeout_ms = int32_t(opt.connect_timeout_ms);
    // Zero in the record already stands for the default, so an explicit 0 from the user is passed
    // as -1: not given leaves 0, 0 becomes -1, and 30 stays 30. The retries below follow the same
    // rule.
    if (opt.stall_timeout_s >= 0)
        o.stall_timeout_s = opt.stall_timeout_s == 0 ? -1 : int32_t(opt.stall_timeout_s);
    if (opt.speed_limit >= 0) o.low_speed_limit = int32_t(opt.speed_limit);
    if (opt.total_timeout_ms >= 0) o.total_timeout_ms = int32_t(opt.total_timeout_ms);
    o.no_redirects = opt.no_redirects ? 1 : 0;
    if (opt.max_redirects >= 0) o.max_redirects = int32_t(opt.max_redirects);
    o.insecure = opt.insecure ? 1 : 0;
    o.ca_file = opt.ca_file.empty() ? nullptr : opt.ca_file.c_str();
    o.proxy = opt.proxy.empty() ? nullptr : opt.proxy.c_str();
    // Tested by its own flag and not by emptiness, so an empty user agent given on purpose is
    // still passed on.
    o.user_agent = opt.user_agent_set ? opt.user_agent.c_str() : nullptr;
    if (opt.retries >= 0) o.max_retries = opt.retries == 0 ? -1 : int32_t(opt.retries);
    o.no_change_detection = opt.no_change_detection ? 1 : 0;
    o.http_version = opt.http2 == 2   ? VORN_CURL_HTTP_2_PRIOR
                     : opt.http2 == 1 ? VORN_CURL_HTTP_2_TLS
                                      : VORN_CURL_HTTP_1_1;
    // The stack copies the keys; neither is ever printed.
    vorn_curl_sigv4 keys{};
    // keys is declared outside this block because o.sigv4 may point to it, and it has to be alive
    // when vorn_stack_new reads the record.
    if (opt.user_given) {
        keys.access_key_id = opt.user_key.c_str();
        keys.secret_key = opt.user_secret.c_str();
        keys.region = opt.aws_region.empty() ? nullptr : opt.aws_region.c_str();
        keys.service = opt.aws_service.empty() ? nullptr : opt.aws_service.c_str();
        keys.endpoint = opt.s3_endpoint.empty() ? nullptr : opt.s3_endpoint.c_str();
        // Giving an endpoint also switches to path-style addressing.
        keys.path_style = opt.s3_endpoint.empty() ? 0 : 1;
        s.s3 = keys;
        // s.s3 gets the keys whenever they were given; the network options get them only when
        // opt.aws_sigv4 asks for it.
        if (opt.aws_sigv4) o.sigv4 = &keys;
    }
    s.layer = layer_setting(opt, which);
    if (opt.cache_budget >= 0) s.cache.budget = opt.cache_budget;
    s.fake_file = opt.fake_file.empty() ? nullptr : opt.fake_file.c_str();
    s.fake_size = opt.fake_size;
    s.fake_flags = flags;

    char line[512] = "";
    t->stack = vorn_stack_new(&s, line, sizeof line);
    if (t->stack == nullptr) {
        *err = line;
        return kExitFailed;
    }
    const vorn_backend *b = vorn_stack_backend(t->stack, url.c_str(), line, sizeof line);
    if (b == nullptr) {
        // The same refusal from vorn_stack_open carries its code: what the
        // caller got wrong is VORN_E_INVALID_ARG.
        vorn_handle *h = nullptr;
        // Called only for its code, on a URL already refused, with line filled again for the
        // message.
        int rc = vorn_stack_open(t->stack, url.c_str(), nullptr, 0, &h, line, sizeof line);
        // Handles have to be closed before release_transport frees the stack under them.
        vorn_close(h);
        *err = line;
        release_transport(t);
        return rc == VORN_E_INVALID_ARG ? kExitUsage : kExitFailed;
    }
    // Copies the record, but the stack must still outlive the handles opened on it.
    t->backend = *b;
    return kExitOk;
}

}  // namespace

UrlKind url_kind(const std::string &url) {
    switch (vorn_stack_url_kind(url.c_str())) {
    case VORN_STACK_URL_MEM: return UrlKind::kMem;
    case VORN_STACK_URL_HTTP:
    case VORN_STACK_URL_S3: return UrlKind::kNetwork;
    default: return UrlKind::kOther;
    }
}

int select_transport(const std::string &url, const Options &opt, Transport *t, std::string *err) {
    return build(url, opt, 0, t, err);
}

int select_compare_transport(const std::string &url, const Options &opt, bool layered, Transport *t,
                             std::string *err) {
    return build(url, opt, layered ? 2 : 1, t, err);
}

// The reset leaves neither a pointer to the freed stack nor its backend record in *t.
void release_transport(Transport *t) {
    vorn_stack_free(t->stack);
    *t = Transport();
}

vorn_stack_counts stack_counts(const Transport &t) {
    vorn_stack_counts c{};
    // A failed call may have left c partly filled, so it is zeroed again; callers then see
    // has_layer and has_wire as 0.
    if (t.stack == nullptr || vorn_stack_stats(t.stack, &c) != VORN_OK) c = vorn_stack_counts{};
    return c;
}

bool wire_counts(const Transport &t, WireCounts *out) {
    *out = WireCounts();
    const vorn_stack_counts c = stack_counts(t);
    if (!c.has_wire) return false;
    out->requests = c.wire.requests;
    out->bytes = c.wire.wire_bytes;
    out->connections = c.wire.connections;
    return true;
}

bool parse_fake_flags(const std::string &list, int *flags, std::string *err) {
    const char *bad = nullptr;
    size_t bad_len = 0;
    // On failure bad and bad_len mark the unknown name, which is copied by length so that the
    // message shows that name alone.
    if (!vorn_names::parse_fake_flag_list(list.c_str(), flags, &bad, &bad_len)) {
        *err = "--fake-flags: unknown flag '" + std::string(bad, bad_len) + "'";
        return false;
    }
    return true;
}

bool generated_payload(size_t n, std::vector<unsigned char> *out, std::string *err) {
    // Read through a stack's simulated transport, which makes the bytes.
    out->assign(n, 0);
    vorn_stack_options o{};
    o.layer = VORN_STACK_LAYER_OFF;
    o.fake_size = int64_t(n);
    char line[512] = "";
    vorn_stack *s = vorn_stack_new(&o, line, sizeof line);
    vorn_handle *h = nullptr;
    // A stack that could not be made becomes an error code here, so both failures share the
    // reporting and cleanup below.
    int rc = s == nullptr ? VORN_E_OOM
                          : vorn_stack_open(s, "mem:payload", nullptr, 0, &h, line, sizeof line);
    size_t got = 0;
    // One read may return less than asked, so each continues where the last stopped: with n 10, a
    // read of 6 is followed by a request for 4 at offset 6.
    while (rc == VORN_OK && got < n) {
        size_t k = 0;
        rc = vorn_read(h, out->data() + got, n - got, &k);
        // Success with no bytes is the end of the data; without this break the loop would never
        // finish.
        if (rc == VORN_OK && k == 0) break;
        got += k;
    }
    // Once a handle exists the error is described from it; before that, line holds the only
    // message.
    if (rc != VORN_OK)
        *err = h != nullptr ? describe_error(h, rc) : std::string(line);
    else if (got < n)
        *err = "the generated payload ended early";
    // The handle goes first, since it reads through the stack.
    vorn_close(h);
    vorn_stack_free(s);
    return rc == VORN_OK && got == n;
}

}  // namespace tool
