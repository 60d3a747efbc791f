#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tool {

// The handle goes first because it works through the transport's backend. After open_on alone no
// flag in transport_ is set, so the release does nothing to the caller's transport.
Session::~Session() {
    vorn_close(h_);
    release_transport(&transport_);
}

void Session::close() {
    vorn_close(h_);
    h_ = nullptr;
}

int Session::open(const std::string &url) {
    std::string err;
    int st = select_transport(url, opt_, &transport_, &err);
    if (st != kExitOk) return complain(err, st);
    return open_on_stack(transport_.stack, url);
}

void Session::collect_headers() {
    vorn_close(h_);
    h_ = nullptr;
    header_ptrs_.clear();
    for (const std::string &line : opt_.headers) header_ptrs_.push_back(line.c_str());
}

int Session::open_on_stack(vorn_stack *stack, const std::string &url) {
    collect_headers();
    char err[512] = "";
    int rc =
        vorn_stack_open(stack, url.c_str(), header_ptrs_.empty() ? nullptr : header_ptrs_.data(),
                        int(header_ptrs_.size()), &h_, err, sizeof err);
    if (rc != VORN_OK) return complain(err, rc == VORN_E_INVALID_ARG ? kExitUsage : kExitFailed);
    return configure();
}

int Session::open_on(const vorn_backend &backend, const std::string &url) {
    collect_headers();
    h_ = vorn_open_with_headers(&backend, url.c_str(),
                                header_ptrs_.empty() ? nullptr : header_ptrs_.data(),
                                int(header_ptrs_.size()));
    if (h_ == nullptr) return complain("vorn_open_with_headers failed (no handle)", kExitFailed);
    return configure();
}

// Settings go in this order because a default bypass follows a new cache
// size; a bypass given explicitly must come after it.
int Session::configure() {
    int rc;
    if (opt_.strategy >= 0 && (rc = vorn_set_strategy(h_, opt_.strategy)) != 0)
        return fail("vorn_set_strategy", rc);
    if (opt_.cache_size >= 0 && (rc = vorn_set_cache_size(h_, size_t(opt_.cache_size))) != 0)
        return fail("vorn_set_cache_size", rc);
    if (opt_.bypass >= 0 && (rc = vorn_set_large_read_bypass(h_, size_t(opt_.bypass))) != 0)
        return fail("vorn_set_large_read_bypass", rc);
    if (opt_.seek_threshold >= 0 && (rc = vorn_set_seek_threshold(h_, opt_.seek_threshold)) != 0)
        return fail("vorn_set_seek_threshold", rc);
    if (opt_.require_accept_ranges && (rc = vorn_set_require_accept_ranges(h_, 1)) != 0)
        return fail("vorn_set_require_accept_ranges", rc);
    // --timeout bounds each call on the handle too, block fills and drains
    // included, whichever record the handle was opened on.
    if (opt_.total_timeout_ms > 0 &&
        (rc = vorn_set_timeout_ms(h_, int(opt_.total_timeout_ms))) != 0)
        return fail("vorn_set_timeout_ms", rc);
    return kExitOk;
}

int Session::fail(const char *call, int code) const {
    return complain(std::string(call) + " failed: " + describe_error(h_, code),
                    classify_failure(h_, code, opt_));
}

int Session::complain(const std::string &text, int status) const {
    print_error_line(std::string(command_) + ": " + text);
    return status;
}

int Session::complain(const std::string &text, const FailureKind &kind) const {
    complain(text, kind.status);
    if (!kind.next_step.empty()) print_error_line(std::string(command_) + ": " + kind.next_step);
    return kind.status;
}

std::string describe_error(const vorn_handle *h, int code) {
    std::string out = vorn_strerror(code);
    // Argument errors are not recorded, so the record may be an older one.
    const char *msg = vorn_last_error(h) == code ? vorn_last_error_msg(h) : vorn_strerror(code);
    return out + " (" + msg + ")";
}

int64_t known_length(vorn_handle *h) {
    const char *json = vorn_result_json(h);
    // The first match wins, and strtoll stops after the digits: "length":1000, gives 1000.
    const char *key = std::strstr(json, "\"length\":");
    if (key == nullptr) return -1;
    return std::strtoll(key + std::strlen("\"length\":"), nullptr, 10);
}

}  // namespace tool
