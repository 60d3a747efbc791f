// A shim over any transport record for the cache layer's tests that gives
// each answer a validator and can slow the link down: every open may wait
// before it answers (a time to first byte), and every read may give at most
// a few bytes after a pause (a server dripping its body). Its responses
// forward every query to the inner ones.
#pragma once

#include "vorn.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vt {

class ShimTransport {
public:
    explicit ShimTransport(const vorn_backend &inner) : inner_(inner) {}
    // From now on, new answers come from b (which must outlive them): a
    // new version of the resource, say.
    void serve_from(const vorn_backend *b) { serving_ = b; }
    ShimTransport(const ShimTransport &) = delete;
    ShimTransport &operator=(const ShimTransport &) = delete;

    vorn_backend backend() {
        vorn_backend b = inner_;
        b.ctx = this;
        b.open = s_open;
        b.read = s_read;
        b.close = s_close;
        b.http_status = [](vorn_response *r) { return R(r)->be->http_status(R(r)->in); };
        b.content_length = [](vorn_response *r) { return R(r)->be->content_length(R(r)->in); };
        b.entity_length = [](vorn_response *r) { return R(r)->be->entity_length(R(r)->in); };
        b.accept_ranges = [](vorn_response *r) { return R(r)->be->accept_ranges(R(r)->in); };
        b.range_start = [](vorn_response *r) { return R(r)->be->range_start(R(r)->in); };
        b.range_end = [](vorn_response *r) { return R(r)->be->range_end(R(r)->in); };
        b.xport = [](vorn_response *r) { return R(r)->be->xport ? R(r)->be->xport(R(r)->in) : 0; };
        b.err_msg = [](vorn_response *r) {
            return R(r)->be->err_msg ? R(r)->be->err_msg(R(r)->in) : nullptr;
        };
        b.bytes_from_wire = nullptr;
        return b;
    }

    // The validator query to give the layer: the version each answer was
    // opened under, as "v<N>" (none while the version is 0).
    static const char *validator(vorn_response *r) {
        return R(r)->etag.empty() ? nullptr : R(r)->etag.c_str();
    }

    std::atomic<int> version{0};
    std::atomic<int> open_delay_ms{0};  // before each open answers
    std::atomic<int> drip_bytes{0};     // at most this many bytes per read (0 = no limit)
    std::atomic<int> drip_ms{0};        // pause before each read
    std::atomic<int> opens{0};
    std::atomic<int> live{0};  // responses not closed yet

private:
    struct Resp {
        ShimTransport *owner;
        const vorn_backend *be;
        vorn_response *in;
        std::string etag;
    };
    static Resp *R(vorn_response *r) { return reinterpret_cast<Resp *>(r); }

    static int s_open(void *ctx, const vorn_request *req, vorn_response **out) {
        auto *self = static_cast<ShimTransport *>(ctx);
        self->opens++;
        const vorn_backend *be = self->serving_.load();
        if (self->open_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(self->open_delay_ms.load()));
        vorn_response *in = nullptr;
        int rc = be->open(be->ctx, req, &in);
        if (!in) return rc;
        int v = self->version;
        self->live++;
        *out = reinterpret_cast<vorn_response *>(
            new Resp{self, be, in, v ? "\"v" + std::to_string(v) + "\"" : std::string()});
        return rc;
    }
    static int s_read(vorn_response *r, void *buf, size_t cap, size_t *out_n) {
        ShimTransport *self = R(r)->owner;
        if (self->drip_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(self->drip_ms.load()));
        if (self->drip_bytes > 0 && cap > (size_t)self->drip_bytes) cap = (size_t)self->drip_bytes;
        return R(r)->be->read(R(r)->in, buf, cap, out_n);
    }
    static void s_close(vorn_response *r) {
        R(r)->owner->live--;
        R(r)->be->close(R(r)->in);
        delete R(r);
    }

    vorn_backend inner_;
    std::atomic<const vorn_backend *> serving_{&inner_};
};

}  // namespace vt
