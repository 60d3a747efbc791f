// A programmable transport for tests: each open takes the next scripted
// answer (or asks a responder), and every call the core makes is logged in
// order, so tests can assert call order, request shapes and that every
// response is closed exactly once.
#pragma once

#include "poison.h"
#include "vorn.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vt {

struct Answer {
    // A failed open: return nonzero, and store a response only if asked.
    bool fail = false;
    bool store_response = false;
    int xport = 0;
    bool has_err = false;  // err_msg returns err (else NULL)
    std::string err;

    int status = 206;
    int64_t content_length = -1;
    int64_t entity_length = -1;
    int accept_ranges = 1;
    int64_t range_start = -1;
    int64_t range_end = -1;
    std::string body;
    // A large body made on the fly instead of body: bytes [gen_from,
    // gen_from + gen_size) of pattern(.., gen_seed). -1: use body.
    int64_t gen_size = -1;
    int64_t gen_from = 0;
    unsigned gen_seed = 0;
    int64_t fail_read_after = -1;  // a read fails once this many body bytes are out
    size_t read_cap = 0;           // at most this many bytes per read (0 = no cap)
    // A slow server: each read (each open) first waits this long.
    int read_delay_ms = 0;
    int open_delay_ms = 0;
};

// The honest answer of a server holding data: 206 for a satisfiable range,
// 416 past the end, 200 for the whole resource (start < 0), 200 with no
// body for a probe.
Answer honest_answer(const std::string &data, const vorn_request &req);

// A byte pattern where the byte at offset i is a function of i.
std::string pattern(size_t n, unsigned seed = 0);
char pattern_byte(uint64_t i, unsigned seed = 0);

// One vorn_read of len bytes into a buffer of kPoisonByte, with the count
// at kPoisonN: the code, the count and the bytes placed (cut to the count
// when it fits).
struct Got {
    int rc;
    size_t n;
    std::string bytes;
};
Got read_n(vorn_handle *h, size_t len);
// What a read that succeeded with these bytes gives, to compare a Got with.
Got got_ok(const std::string &bytes);
bool operator==(const Got &a, const Got &b);
void PrintTo(const Got &g, std::ostream *os);

// A 206 for data's bytes from start to its end, of a resource of total
// bytes.
Answer ranged(const std::string &data, int64_t start, int64_t total);

// The honest answer of a server holding data to a request for several
// ranges: a 206 bringing their bytes one after the other, from the first
// byte asked to the last, or a 416 when one lies past the end.
Answer honest_ranges(const std::string &data, const std::vector<vorn_range> &ranges);

struct Request {
    std::string url;
    int head;
    int64_t start, end;
    const char *const *headers;
    int nheaders;
};

class ScriptTransport {
public:
    ScriptTransport();
    ScriptTransport(const ScriptTransport &) = delete;
    ScriptTransport &operator=(const ScriptTransport &) = delete;

    // The record to hand to vorn_open; ctx is this object.
    vorn_backend backend();

    // Scripted answers are used first, in order; then the responder.
    void push(const Answer &a) { script_.push_back(a); }
    // responder = honest_answer over data, ranges_responder = honest_ranges
    void serve(const std::string &data);
    std::function<Answer(const vorn_request &)> responder;

    // The open for several ranges (vorn_open_ranges_fn, ctx this object):
    // it holds the transport to the shape's rules (VORN_E_INVALID_ARG, no
    // response, for ranges out of order, empty or touching, or more than
    // max_ranges when set) and answers with ranges_responder, a failed open
    // when there is none. Each request's ranges are kept in range_requests
    // and its open logged as "open_ranges#id n=N".
    static int open_ranges(void *ctx, const vorn_request *req, const vorn_range *ranges, int n,
                           vorn_response **out);
    std::function<Answer(const vorn_request &, const std::vector<vorn_range> &)> ranges_responder;
    std::vector<std::vector<vorn_range>> range_requests;
    int max_ranges = 0;

    // Every call in order, e.g. "open#1 head=0 start=0 end=-1", "http_status#1",
    // "read#1 cap=100", "close#1". Failed opens without a response log "open#0".
    std::vector<std::string> log;
    // The names of the calls made on response id, in order ("http_status", ...).
    std::vector<std::string> ops_on(int id) const;
    std::vector<Request> requests;
    std::recursive_mutex mu;  // held by every slot

    int opened() const { return static_cast<int>(responses_.size()); }
    int open_now() const;           // responses not yet closed
    bool each_closed_once() const;  // every response closed exactly once
    int reads() const;              // read calls made

    struct Resp;
    int handle_open(const vorn_request *req, vorn_response **out);
    int handle_open_ranges(const vorn_request *req, const vorn_range *ranges, int n,
                           vorn_response **out);

private:
    std::vector<Answer> script_;
    size_t next_ = 0;
    std::vector<Resp *> responses_;

public:
    ~ScriptTransport();
    Resp *resp(int id) { return responses_[id - 1]; }
};

// A handle opened on a script transport of its own (or on a given record),
// closed when the fixture goes.
struct ScriptHandle {
    ScriptTransport t;
    vorn_handle *h = nullptr;
    ScriptHandle() {
        vorn_backend b = t.backend();
        h = vorn_open(&b, "mem:x");
    }
    explicit ScriptHandle(vorn_backend b) { h = vorn_open(&b, "mem:x"); }
    explicit ScriptHandle(const std::string &url) {
        vorn_backend b = t.backend();
        h = vorn_open(&b, url.c_str());
    }
    ScriptHandle(const ScriptHandle &) = delete;
    ScriptHandle &operator=(const ScriptHandle &) = delete;
    ~ScriptHandle() { vorn_close(h); }
    void close() {
        vorn_close(h);
        h = nullptr;
    }
};

}  // namespace vt
