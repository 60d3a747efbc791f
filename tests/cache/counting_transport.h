// A shim over any transport record for the cache layer's tests: it counts
// and records every request (safe from many threads), and can hold opens at
// a gate until the test lets them through, so interleavings between
// threads are made by the test and not left to timing.
#pragma once

#include "vorn.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vt {

struct Seen {
    std::string url;
    int head;
    int64_t start, end;
};

class CountingTransport {
public:
    explicit CountingTransport(const vorn_backend &inner) : inner_(inner) {}
    CountingTransport(const CountingTransport &) = delete;
    CountingTransport &operator=(const CountingTransport &) = delete;

    // The record to wrap; ctx is this object, every slot but open the inner one's.
    vorn_backend backend() {
        vorn_backend b = inner_;
        b.ctx = this;
        b.open = s_open;
        return b;
    }

    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_);
        return seen_.size();
    }

    // While closed, every open waits at the gate; waiting() tells how many
    // do. open_gate lets them (and all later ones) through.
    void close_gate() {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
    }
    void open_gate() {
        std::lock_guard<std::mutex> g(m_);
        closed_ = false;
        cv_.notify_all();
    }
    int waiting() {
        std::lock_guard<std::mutex> g(m_);
        return waiting_;
    }

private:
    static int s_open(void *ctx, const vorn_request *req, vorn_response **out) {
        auto *self = static_cast<CountingTransport *>(ctx);
        {
            std::unique_lock<std::mutex> g(self->m_);
            self->seen_.push_back({req->url, req->head, req->start, req->end});
            self->waiting_++;
            self->cv_.wait(g, [self] { return !self->closed_; });
            self->waiting_--;
        }
        return self->inner_.open(self->inner_.ctx, req, out);
    }

    vorn_backend inner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    int waiting_ = 0;
    std::vector<Seen> seen_;
};

}  // namespace vt
