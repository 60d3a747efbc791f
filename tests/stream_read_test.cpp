// Stream-mode reads: the entry checks, one open-ended GET kept live across
// reads, short reads and bodies that end early, reads at and past the end,
// ranges the server ignores, and failures part-way through a body.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vt::kPoisonN;

using Fx = vt::ScriptHandle;

using vt::ranged;

// Honest answers whose reads give at most cap bytes.
void serve_capped(vt::ScriptTransport &t, const std::string &data, size_t cap) {
    t.responder = [data, cap](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(data, req);
        a.read_cap = cap;
        return a;
    };
}

TEST(StreamReadTest, ArgumentChecks) {
    Fx f;
    f.t.serve(vt::pattern(100));
    char buf[10];
    size_t n = kPoisonN;
    EXPECT_EQ(vorn_read(nullptr, buf, sizeof buf, &n), VORN_E_INVALID_ARG);
    EXPECT_EQ(n, kPoisonN);
    EXPECT_EQ(vorn_read(f.h, nullptr, 10, &n), VORN_E_INVALID_ARG);
    EXPECT_EQ(n, kPoisonN);
    EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, nullptr), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_read(f.h, nullptr, 0, &n), VORN_OK);
    EXPECT_EQ(n, 0u);
    n = kPoisonN;
    EXPECT_EQ(vorn_read(f.h, buf, 0, &n), VORN_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vorn_last_error(f.h), VORN_OK);
    EXPECT_EQ(vorn_position(f.h), 0);
    EXPECT_TRUE(f.t.log.empty());
}

// Short reads are looped over within one call: a read of 500 returns 500
// whatever the transport gives per call.
TEST(StreamReadTest, ShortReadsServedInFull) {
    const std::string data = vt::pattern(1000, 1);
    const struct {
        size_t cap;
        int reads;
    } rows[] = {{1, 500}, {3, 167}, {499, 2}, {0, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cap);
        Fx f;
        serve_capped(f.t, data, r.cap);
        std::vector<char> buf(500);
        size_t n = kPoisonN;
        ASSERT_EQ(vorn_read(f.h, buf.data(), buf.size(), &n), VORN_OK);
        EXPECT_EQ(n, 500u);
        EXPECT_EQ(0, memcmp(buf.data(), data.data(), 500));
        EXPECT_EQ(f.t.reads(), r.reads);
        EXPECT_EQ(vorn_stat_bytes_fetched(f.h), 500u);
        EXPECT_EQ(vorn_stat_bytes_delivered(f.h), 500u);
        EXPECT_EQ(vorn_position(f.h), 500);
    }
    // The simulated transport's one byte per read, through the whole body.
    vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), VORN_FAKE_TRICKLE);
    {
        Fx f(b);
        std::vector<char> buf(1200);
        size_t n = kPoisonN;
        ASSERT_EQ(vorn_read(f.h, buf.data(), buf.size(), &n), VORN_OK);
        EXPECT_EQ(n, 1000u);
        EXPECT_EQ(0, memcmp(buf.data(), data.data(), 1000));
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
    }
    vorn_backend_fake_free(&b);
}

// With the length known, a read is cut to it, whatever the body would give,
// and the next read stops at the entry with no request and no read, leaving
// the live stream open.
TEST(StreamReadTest, ReadsAtAndPastKnownEnd) {
    const std::string data = vt::pattern(1000, 2);
    {
        Fx f;
        f.t.serve(data);
        int64_t len = 0;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        ASSERT_EQ(vorn_seek(f.h, 900, 0), VORN_OK);
        char buf[200];
        size_t n = kPoisonN;
        ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(0, memcmp(buf, data.data() + 900, 100));
        EXPECT_EQ(vorn_position(f.h), 1000);
        ASSERT_EQ(f.t.requests.size(), 2u);
        EXPECT_EQ(f.t.requests[1].start, 900);
        EXPECT_EQ(f.t.requests[1].end, -1);
        std::vector<std::string> reads;
        for (const std::string &e : f.t.log)
            if (e.compare(0, 7, "read#2 ") == 0) reads.push_back(e);
        EXPECT_EQ(reads, (std::vector<std::string>{"read#2 cap=100"}));

        const size_t calls = f.t.log.size();
        n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(f.t.log.size(), calls);
        EXPECT_EQ(f.t.open_now(), 1);
        EXPECT_EQ(vorn_eof(f.h), 1);
    }
    for (int64_t pos : {1000, 5000}) {
        SCOPED_TRACE(pos);
        Fx f;
        f.t.serve(data);
        int64_t len = 0;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        ASSERT_EQ(vorn_seek(f.h, pos, 0), VORN_OK);
        char buf[10];
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        EXPECT_EQ(vorn_stat_reopens(f.h), 0u);
        EXPECT_EQ(vorn_position(f.h), pos);
    }
}

// Past an unknown end the live stream's open meets a 416: it reads as the
// end (0 bytes with 0, the 416 on record) and leaves no live stream. When
// the 416 stated the entity length, the next read ends at the entry;
// otherwise it asks again.
TEST(StreamReadTest, PastUnknownEnd) {
    for (int64_t el : {int64_t{1000}, int64_t{-1}}) {
        SCOPED_TRACE(el);
        Fx f;
        vt::Answer a;
        a.status = 416;
        a.content_length = 0;
        a.entity_length = el;
        f.t.responder = [a](const vorn_request &) { return a; };
        ASSERT_EQ(vorn_seek(f.h, 5000, 0), VORN_OK);
        char buf[10];
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_last_error(f.h), VORN_E_RANGE_NOT_SATISFIABLE);
        EXPECT_STREQ(vorn_last_error_msg(f.h), "HTTP 416");
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        EXPECT_EQ(vorn_stat_reopens(f.h), 1u);
        EXPECT_EQ(vorn_position(f.h), 5000);
        EXPECT_EQ(f.t.open_now(), 0);
        EXPECT_EQ(f.t.reads(), 0);

        n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        if (el >= 0) {
            EXPECT_EQ(vorn_stat_requests(f.h), 1u);
            EXPECT_EQ(vorn_eof(f.h), 1);
        } else {
            EXPECT_EQ(vorn_stat_requests(f.h), 2u);
            EXPECT_EQ(vorn_stat_reopens(f.h), 2u);
        }
        EXPECT_EQ(n, 0u);
        f.close();
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// A body that ends before the resource does is replaced by a new request at
// the position, within the same read; a new one that brings nothing ends
// the read with 8 and the bytes that came, and a failing one with its code.
// The pass that ended on an empty read is followed by one more.
TEST(StreamReadTest, BodyEndsEarly) {
    const std::string data = vt::pattern(1000, 4);
    vt::Answer cut = ranged(data, 0, 1000);
    cut.body.resize(600);
    vt::Answer rest = ranged(data, 600, 1000);
    vt::Answer empty = rest;
    empty.body.clear();
    vt::Answer gone;
    gone.status = 404;
    const struct {
        const char *what;
        vt::Answer second;
        int rc;
        size_t n;
        const char *msg;
    } rows[] = {
        {"the rest comes", rest, VORN_OK, 1000, "ok"},
        {"nothing comes", empty, VORN_E_TRUNCATED, 600, "truncated"},
        {"the new request fails", gone, VORN_E_NOT_FOUND, 600, "HTTP 404"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Fx f;
        f.t.push(cut);
        f.t.push(r.second);
        std::vector<char> buf(1000);
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf.data(), buf.size(), &n), r.rc);
        EXPECT_EQ(n, r.n);
        EXPECT_EQ(0, memcmp(buf.data(), data.data(), r.n));
        EXPECT_STREQ(vorn_last_error_msg(f.h), r.msg);
        const std::vector<std::string> first = f.t.ops_on(1);
        EXPECT_EQ(std::vector<std::string>(first.end() - 4, first.end()),
                  (std::vector<std::string>{"read", "read", "read", "close"}));
        ASSERT_EQ(f.t.requests.size(), 2u);
        EXPECT_EQ(f.t.requests[1].start, 600);
        EXPECT_EQ(f.t.requests[1].end, -1);
        EXPECT_EQ(vorn_position(f.h), static_cast<int64_t>(r.n));
        EXPECT_EQ(vorn_eof(f.h), r.n == 1000 ? 1 : 0);
        EXPECT_EQ(vorn_stat_bytes_delivered(f.h), r.n);
        EXPECT_EQ(vorn_stat_reopens(f.h), 2u);
        f.close();
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// A server that ignores the range and sends the whole resource: from
// position 0 its answer is the live stream; further in the read fails with
// 5, the body is drained into bytes_fetched only, and no stream stays live,
// so the next read asks again. Range support becomes 0 either way.
TEST(StreamReadTest, IgnoredRange) {
    const std::string data = vt::pattern(1000, 5);
    const struct {
        int flags;
        int64_t pos;
    } rows[] = {
        {VORN_FAKE_IGNORE_RANGE_ADVERTISED, 0},
        {VORN_FAKE_IGNORE_RANGE_ADVERTISED, 100},
        {VORN_FAKE_IGNORE_RANGE | VORN_FAKE_NO_ACCEPT_RANGES, 0},
        {VORN_FAKE_IGNORE_RANGE | VORN_FAKE_NO_ACCEPT_RANGES, 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("flags " + std::to_string(r.flags) + " pos " + std::to_string(r.pos));
        vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), r.flags);
        {
            Fx f(b);
            ASSERT_EQ(vorn_seek(f.h, r.pos, 0), VORN_OK);
            if (r.pos == 0) {
                for (int i = 0; i < 10; i++) {
                    char buf[100];
                    size_t n = kPoisonN;
                    ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
                    ASSERT_EQ(n, sizeof buf);
                    EXPECT_EQ(0, memcmp(buf, data.data() + 100 * i, sizeof buf));
                }
                EXPECT_EQ(vorn_eof(f.h), 1);
                EXPECT_EQ(vorn_supports_ranges(f.h), 0);
                EXPECT_EQ(vorn_stat_requests(f.h), 1u);
                EXPECT_EQ(vorn_stat_bytes_fetched(f.h), 1000u);
            }
            for (uint64_t i = 1; r.pos != 0 && i <= 2; i++) {
                char buf[100];
                size_t n = kPoisonN;
                EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_E_NO_RANGES);
                EXPECT_EQ(n, 0u);
                EXPECT_STREQ(vorn_last_error_msg(f.h), "ranged GET returned 200 with full entity");
                EXPECT_EQ(vorn_supports_ranges(f.h), 0);
                EXPECT_EQ(vorn_position(f.h), r.pos);
                EXPECT_EQ(vorn_stat_requests(f.h), i);
                EXPECT_EQ(vorn_stat_reopens(f.h), i);
                EXPECT_EQ(vorn_stat_bytes_fetched(f.h), 1000 * i);
                EXPECT_EQ(vorn_stat_bytes_delivered(f.h), 0u);
            }
        }
        vorn_backend_fake_free(&b);
    }
}

// A read that fails part-way through a body, once: the bytes received before
// the failure are returned with 1, the failed stream is dropped, and the
// next read opens a new one at the byte after them.
namespace onefail {
int (*inner)(vorn_response *, void *, size_t, size_t *);
uint64_t out;
uint64_t at;
bool fired;
int read(vorn_response *r, void *buf, size_t cap, size_t *out_n) {
    if (!fired) {
        if (out >= at) {
            fired = true;
            *out_n = 777;  // to be ignored
            return -1;
        }
        cap = std::min<uint64_t>(cap, at - out);
    }
    int rc = inner(r, buf, cap, out_n);
    if (rc == 0) out += *out_n;
    return rc;
}
}  // namespace onefail

TEST(StreamReadTest, ReadFailsPartWay) {
    const std::string data = vt::pattern(1000, 6);
    const struct {
        uint64_t at;
        size_t cap;
    } rows[] = {{300, 0}, {300, 128}, {0, 0}, {999, 7}};
    for (const auto &r : rows) {
        SCOPED_TRACE("fail at " + std::to_string(r.at) + " cap " + std::to_string(r.cap));
        vt::ScriptTransport t;
        t.responder = [&](const vorn_request &req) {
            vt::Answer a = ranged(data, req.start, 1000);
            a.read_cap = r.cap;
            return a;
        };
        vorn_backend b = t.backend();
        onefail::inner = b.read;
        onefail::out = 0;
        onefail::at = r.at;
        onefail::fired = false;
        b.read = onefail::read;
        vorn_handle *h = vorn_open(&b, "mem:x");

        std::vector<char> buf(1000, 0);
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(h, buf.data(), buf.size(), &n), VORN_E_TRANSPORT);
        EXPECT_EQ(n, r.at);
        EXPECT_EQ(0, memcmp(buf.data(), data.data(), r.at));
        EXPECT_STREQ(vorn_last_error_msg(h), "stream read failed");
        EXPECT_EQ(vorn_position(h), static_cast<int64_t>(r.at));
        EXPECT_EQ(vorn_stat_bytes_delivered(h), r.at);
        EXPECT_EQ(vorn_stat_bytes_fetched(h), r.at);
        EXPECT_EQ(t.open_now(), 0);

        n = kPoisonN;
        EXPECT_EQ(vorn_read(h, buf.data(), buf.size(), &n), VORN_OK);
        EXPECT_EQ(n, 1000 - r.at);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + r.at, 1000 - r.at));
        EXPECT_EQ(vorn_position(h), 1000);
        EXPECT_EQ(vorn_stat_bytes_delivered(h), 1000u);
        EXPECT_EQ(vorn_stat_requests(h), 2u);
        EXPECT_EQ(vorn_stat_reopens(h), 2u);
        ASSERT_EQ(t.requests.size(), 2u);
        EXPECT_EQ(t.requests[1].start, static_cast<int64_t>(r.at));
        EXPECT_EQ(vorn_last_error(h), VORN_E_TRANSPORT);  // the record stays
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// A read that fails by the transport's own time limit is a time-out, in the
// transport's words, in either mode; any other kind stays a transport
// failure of the read.
TEST(StreamReadTest, ReadFailureKeepsATimeOutKind) {
    const std::string data = vt::pattern(1000, 6);
    const struct {
        int xport;
        bool has_err;
        int code;
        const char *text;
    } rows[] = {
        {VORN_XPORT_TIMEOUT, true, VORN_E_TIMEOUT, "too slow: 10 bytes/s"},
        {VORN_XPORT_TIMEOUT, false, VORN_E_TIMEOUT, "stream read timed out"},
        {VORN_XPORT_REFUSED, true, VORN_E_TRANSPORT, "stream read failed"},
        {0, true, VORN_E_TRANSPORT, "stream read failed"},
    };
    for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(strategy) + " kind " + std::to_string(r.xport) + " " +
                         r.text);
            vt::ScriptTransport t;
            t.responder = [&](const vorn_request &req) {
                vt::Answer a = ranged(data, req.start, 1000);
                a.fail_read_after = 300;
                a.xport = r.xport;
                a.has_err = r.has_err;
                a.err = "too slow: 10 bytes/s";
                return a;
            };
            vorn_backend b = t.backend();
            vorn_handle *h = vorn_open(&b, "mem:x");
            ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
            ASSERT_EQ(vorn_set_large_read_bypass(h, 100), VORN_OK);
            std::vector<char> buf(1000, 0);
            size_t n = kPoisonN;
            EXPECT_EQ(vorn_read(h, buf.data(), buf.size(), &n), r.code);
            EXPECT_EQ(n, 300u);
            EXPECT_EQ(vorn_last_error(h), r.code);
            EXPECT_STREQ(vorn_last_error_msg(h), r.text);
            vorn_close(h);
            EXPECT_TRUE(t.each_closed_once());
        }
    }
}

// Strategy 2 takes the same paths as strategy 1: one scenario of reads,
// failures and seeks gives the same calls, results and counters under both.
// Neither touches the cache counters.
struct Trace {
    std::vector<std::string> log;
    std::vector<std::string> steps;
};

Trace run_stream_scenario(int strategy) {
    Trace out;
    vt::ScriptTransport t;
    const std::string data = vt::pattern(5000, 7);
    vt::Answer busy;
    busy.status = 503;
    t.push(busy);
    serve_capped(t, data, 333);
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    EXPECT_EQ(vorn_set_strategy(h, strategy), VORN_OK);

    std::vector<char> buf(6000);
    auto step = [&](const char *what, int rc, size_t n) {
        std::string s = std::string(what) + " rc=" + std::to_string(rc) +
                        " n=" + std::to_string(n) + " pos=" + std::to_string(vorn_position(h)) +
                        " err=" + std::to_string(vorn_last_error(h)) + " " +
                        vorn_last_error_msg(h) +
                        " ranges=" + std::to_string(vorn_supports_ranges(h));
        if (n <= buf.size())
            s += " data=" + std::to_string(std::hash<std::string>()(std::string(buf.data(), n)));
        out.steps.push_back(s);
    };
    auto read = [&](size_t len) {
        size_t n = kPoisonN;
        int rc = vorn_read(h, buf.data(), len, &n);
        step("read", rc, n);
    };
    read(100);  // 503
    read(100);
    read(250);
    step("seek", vorn_seek(h, 1000, 0), 0);  // forward skip on the live stream
    read(10);
    step("seek", vorn_seek(h, 200, 0), 0);  // backward: reopens
    read(6000);                             // runs to the end of the body
    read(10);                               // at the end: no request
    int64_t len = 0;
    step("length", vorn_length(h, &len), static_cast<size_t>(len));
    step("seek", vorn_seek(h, -100, 2), 0);
    read(100);
    out.steps.push_back("stats " + std::to_string(vorn_stat_requests(h)) + " " +
                        std::to_string(vorn_stat_bytes_fetched(h)) + " " +
                        std::to_string(vorn_stat_bytes_delivered(h)) + " " +
                        std::to_string(vorn_stat_bytes_discarded(h)) + " " +
                        std::to_string(vorn_stat_reopens(h)));
    EXPECT_EQ(vorn_stat_cache_hits(h), 0u);
    EXPECT_EQ(vorn_stat_cache_misses(h), 0u);
    vorn_close(h);
    EXPECT_TRUE(t.each_closed_once());
    out.log = t.log;
    return out;
}

TEST(StreamReadTest, StrategyTwoAsOne) {
    Trace one = run_stream_scenario(1);
    Trace two = run_stream_scenario(2);
    EXPECT_EQ(one.steps, two.steps);
    EXPECT_EQ(one.log, two.log);
    // The scenario did what it was meant to: the 503, three openings, a skip
    // of 650; fetched 100 + 250 + 650 + 10 + 4800 + 100, delivered all but
    // the skip.
    ASSERT_EQ(one.steps.size(), 12u);
    EXPECT_EQ(one.steps[0].compare(0, 17, "read rc=3 n=0 pos"), 0) << one.steps[0];
    EXPECT_EQ(one.steps.back(), "stats 4 5910 5260 650 4");
}

}  // namespace
