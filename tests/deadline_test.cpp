// One deadline per call: with a timeout set, each vorn_read, vorn_read_at,
// vorn_seek and vorn_length ends by its limit (plus one transport call
// already under way), whatever the server drips; the calls after it get
// deadlines of their own.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 300;
// What a call may take past its limit: the one read or open in progress
// (20 ms here) and a loaded machine's scheduling.
constexpr int kSlackMs = 1000;
constexpr int kDripMs = 20;  // each read of the slow server waits this long

const std::string &data() {
    static const std::string d = vt::pattern(64 * 1024);
    return d;
}

// Honest answers, one byte per read, each read after kDripMs.
vt::Answer drip(const vorn_request &req) {
    vt::Answer a = vt::honest_answer(data(), req);
    a.read_cap = 1;
    a.read_delay_ms = kDripMs;
    return a;
}

// A whole-resource 200 to every GET, dripped.
vt::Answer drip_200(const vorn_request &req) {
    vt::Answer a = drip(req);
    if (!req.head) {
        a.status = 200;
        a.range_start = a.range_end = -1;
        a.content_length = static_cast<int64_t>(data().size());
        a.body = data();
    }
    return a;
}

// A slow 206 whose body stops after its first byte, so the core reopens
// after each one.
vt::Answer cut_short(const vorn_request &req) {
    vt::Answer a = vt::honest_answer(data(), req);
    if (a.status == 206) a.body.resize(1);
    a.open_delay_ms = kDripMs;
    return a;
}

struct Case {
    const char *name;
    int strategy;
    std::function<vt::Answer(const vorn_request &)> server;
    // Calls made with no limit first (to open a live stream, say).
    std::function<void(vorn_handle *)> before;
    // The call under test; its code and count.
    std::function<int(vorn_handle *, size_t *)> call;
    int rc;
    size_t max_n;       // the count is below this (bytes copied before the limit)
    int64_t from = -1;  // where the call's bytes start; -1: the position before it
};

int read_50(vorn_handle *h, size_t *n) {
    char buf[50];
    return vorn_read(h, buf, sizeof buf, n);
}

TEST(DeadlineTest, EachCallEndsByItsLimit) {
    static char big[20000];
    const Case cases[] = {
        {"stream read of 50 bytes", VORN_STRATEGY_STREAM, drip, nullptr, read_50, VORN_E_TIMEOUT,
         50},
        {"block read filling the 8 KiB block", VORN_STRATEGY_BLOCK, drip, nullptr, read_50,
         VORN_E_TIMEOUT, 1},
        {"block read past the cache", VORN_STRATEGY_BLOCK, drip, nullptr,
         [](vorn_handle *h, size_t *n) { return vorn_read(h, big, sizeof big, n); }, VORN_E_TIMEOUT,
         sizeof big},
        {"read_at in stream mode", VORN_STRATEGY_STREAM, drip, nullptr,
         [](vorn_handle *h, size_t *n) {
             char buf[50];
             return vorn_read_at(h, 1000, buf, sizeof buf, n);
         },
         VORN_E_TIMEOUT, 50, 1000},
        {"forward seek discarding on the live stream", VORN_STRATEGY_STREAM, drip,
         [](vorn_handle *h) {
             char c;
             size_t n;
             ASSERT_EQ(vorn_read(h, &c, 1, &n), VORN_OK);
         },
         [](vorn_handle *h, size_t *n) {
             *n = 0;
             return vorn_seek(h, 5000, SEEK_SET);
         },
         VORN_E_TIMEOUT, 1},
        {"a refused 200 drained", VORN_STRATEGY_STREAM, drip_200, nullptr,
         [](vorn_handle *h, size_t *n) {
             char buf[10];
             return vorn_read_at(h, 1000, buf, sizeof buf, n);
         },
         VORN_E_NO_RANGES, 1},
        {"reopens after bodies cut short", VORN_STRATEGY_STREAM, cut_short, nullptr, read_50,
         VORN_E_TIMEOUT, 50},
        {"length probe and reads in block mode", VORN_STRATEGY_BLOCK, drip,
         [](vorn_handle *h) {
             int64_t len;
             ASSERT_EQ(vorn_length(h, &len), VORN_OK);
         },
         read_50, VORN_E_TIMEOUT, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::ScriptHandle f;
        f.t.responder = c.server;
        ASSERT_EQ(vorn_set_strategy(f.h, c.strategy), VORN_OK);
        if (c.before) c.before(f.h);
        const int64_t pos0 = vorn_position(f.h);
        const uint64_t delivered0 = vorn_stat_bytes_delivered(f.h);
        ASSERT_EQ(vorn_set_timeout_ms(f.h, kLimitMs), VORN_OK);

        size_t n = 12345;
        const Clock::time_point t0 = Clock::now();
        const int rc = c.call(f.h, &n);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();

        EXPECT_EQ(rc, c.rc);
        EXPECT_LT(took, kLimitMs + kSlackMs);
        EXPECT_LT(n, c.max_n);
        EXPECT_EQ(vorn_last_error(f.h), c.rc);
        if (c.rc == VORN_E_TIMEOUT) {
            EXPECT_STREQ(vorn_last_error_msg(f.h), "call timed out");
            // The bytes copied are delivered and the position moved past
            // them; the live stream is gone.
            EXPECT_EQ(vorn_stat_bytes_delivered(f.h) - delivered0, n);
            EXPECT_EQ(vorn_position(f.h), (c.from < 0 ? pos0 : c.from) + static_cast<int64_t>(n));
            EXPECT_EQ(f.t.open_now(), 0);
        }
    }
}

// The limit bounds each call, not the handle's life: calls that each fit
// in it go on succeeding long after the first limit has passed.
TEST(DeadlineTest, EachCallHasADeadlineOfItsOwn) {
    for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
        SCOPED_TRACE(strategy);
        vt::ScriptHandle f;
        f.t.responder = [](const vorn_request &req) {
            vt::Answer a = drip(req);
            a.read_cap = 0;  // each read brings all it is asked for, after one wait
            return a;
        };
        ASSERT_EQ(vorn_set_strategy(f.h, strategy), VORN_OK);
        ASSERT_EQ(vorn_set_cache_size(f.h, 1024), VORN_OK);
        ASSERT_EQ(vorn_set_timeout_ms(f.h, kLimitMs), VORN_OK);
        const Clock::time_point t0 = Clock::now();
        int64_t at = 0;
        while (Clock::now() - t0 < std::chrono::milliseconds(2 * kLimitMs)) {
            vt::Got g = vt::read_n(f.h, 100);
            ASSERT_EQ(g.rc, VORN_OK);
            ASSERT_EQ(g.bytes, data().substr(static_cast<size_t>(at), 100));
            at += 100;
        }
        EXPECT_EQ(vorn_last_error(f.h), VORN_OK);
    }
}

// After a call timed out, the next one starts afresh at the position.
TEST(DeadlineTest, TheNextCallGoesOnFromThePosition) {
    vt::ScriptHandle f;
    f.t.responder = drip;
    ASSERT_EQ(vorn_set_timeout_ms(f.h, kLimitMs), VORN_OK);
    vt::Got first = vt::read_n(f.h, 1000);
    ASSERT_EQ(first.rc, VORN_E_TIMEOUT);
    ASSERT_GT(first.n, 0u);
    EXPECT_EQ(first.bytes, data().substr(0, first.n));
    vt::Got next = vt::read_n(f.h, 3);
    EXPECT_EQ(next.rc, VORN_OK);
    EXPECT_EQ(next.bytes, data().substr(first.n, 3));
    EXPECT_TRUE(f.t.each_closed_once() || f.t.open_now() == 1);
}

}  // namespace
