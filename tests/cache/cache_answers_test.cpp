// What the layer makes of answers that change under it, stop short or come
// too slowly: a validator other than the blocks' fails the read and drops
// them, a 206 capped below the block is continued, and every call ends by
// its time limit however slowly the server drips.
#include "script_transport.h"
#include "shim_transport.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSize = 300000;

const std::string &v1() {
    static const std::string d = vt::pattern(kSize, 21);
    return d;
}
const std::string &v2() {
    static const std::string d = vt::pattern(kSize, 22);  // same length, other bytes
    return d;
}

struct Opened {
    int rc;
    vorn_response *resp;
};
Opened open_range(const vorn_backend &b, int64_t start, int64_t end, const char *url = "mem:v") {
    vorn_request req{url, 0, start, end, nullptr, 0};
    vorn_response *resp = nullptr;
    int rc = b.open(b.ctx, &req, &resp);
    return {rc, resp};
}
// Reads a response to its end (or a failure): the bytes, and the last code.
std::string read_all(const vorn_backend &b, vorn_response *resp, int *rc) {
    std::string out;
    char buf[7000];
    for (;;) {
        size_t n = 0;
        *rc = b.read(resp, buf, sizeof buf, &n);
        if (*rc != 0 || n == 0) return out;
        out.append(buf, n);
    }
}

class Versions : public ::testing::Test {
protected:
    void SetUp() override {
        f1 = vorn_backend_fake(v1().data(), v1().size());
        f2 = vorn_backend_fake(v2().data(), v2().size());
        shim = new vt::ShimTransport(f1);
        shim->version = 1;
        inner = shim->backend();
        vorn_cache_options o{};
        o.validator = vt::ShimTransport::validator;
        layer = vorn_backend_cache(&inner, &o);
        ASSERT_NE(layer.open, nullptr);
    }
    void TearDown() override {
        vorn_backend_cache_free(&layer);
        delete shim;
        vorn_backend_fake_free(&f1);
        vorn_backend_fake_free(&f2);
    }
    void change() {
        shim->serve_from(&f2);
        shim->version = 2;
    }
    vorn_backend f1{}, f2{}, inner{}, layer{};
    vt::ShimTransport *shim = nullptr;
};

// Blocks of version 1 are cached; the server then answers version 2 (same
// length). A bounded read needing new blocks fails "resource changed" and
// drops the old ones; the next read gives version 2 only.
TEST_F(Versions, AnotherValidatorDropsTheBlocksAndFailsTheRead) {
    Opened o = open_range(layer, 0, 9999);
    ASSERT_EQ(o.rc, 0);
    int rc = 0;
    EXPECT_EQ(read_all(layer, o.resp, &rc), v1().substr(0, 10000));
    layer.close(o.resp);
    change();
    // Half cached, half not: never old and new bytes together.
    o = open_range(layer, 8192, 20000);
    EXPECT_NE(o.rc, 0);
    ASSERT_NE(o.resp, nullptr);
    EXPECT_STREQ(layer.err_msg(o.resp), "resource changed");
    layer.close(o.resp);
    vorn_cache_counts c;
    ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
    EXPECT_GT(c.dropped, 0u);
    o = open_range(layer, 0, 20000);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(read_all(layer, o.resp, &rc), v2().substr(0, 20001));
    layer.close(o.resp);

    // Through the core, a stream of version 2 over cached blocks of it,
    // then version 3 comes (the old bytes again): the read that needs a
    // new window fails, no byte of version 3 given with version 2's.
    shim->serve_from(&f1);
    shim->version = 3;
    vorn_handle *h = vorn_open(&layer, "mem:v");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, 1), 0);
    std::string got(60000, '\0');
    size_t n = 0;
    rc = vorn_read(h, &got[0], got.size(), &n);
    EXPECT_NE(rc, 0);
    EXPECT_STREQ(vorn_last_error_msg(h), "resource changed");
    EXPECT_LE(n, 20480u);  // the blocks of version 2 cached
    EXPECT_EQ(got.substr(0, n), v2().substr(0, n));
    vorn_close(h);
}

// A stream over cached blocks whose next window comes from another
// version: its body ends there, with nothing of the new version, and the
// next open (the core's, to go on) fails "resource changed".
TEST_F(Versions, AStreamMeetingAnotherVersionFails) {
    Opened o = open_range(layer, 0, 99);
    ASSERT_EQ(o.rc, 0);
    layer.close(o.resp);
    change();
    o = open_range(layer, 0, -1);
    ASSERT_EQ(o.rc, 0);
    int rc = 0;
    std::string got = read_all(layer, o.resp, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_LE(got.size(), 4096u);
    EXPECT_EQ(got, v1().substr(0, got.size()));
    layer.close(o.resp);
    o = open_range(layer, (int64_t)got.size(), -1);
    EXPECT_NE(o.rc, 0);
    ASSERT_NE(o.resp, nullptr);
    EXPECT_STREQ(layer.err_msg(o.resp), "resource changed");
    layer.close(o.resp);
}

// A server that caps every 206 below the block (1000 and 4095 bytes): the
// layer keeps each piece and asks for the rest, through the core in both
// modes and for a bounded read straight on its record.
TEST(ShortAnswers, CappedPartialAnswersAreContinued) {
    const std::string data = vt::pattern(50000, 9);
    for (int64_t cap : {1000, 4095}) {
        SCOPED_TRACE("206s of at most " + std::to_string(cap) + " bytes");
        vt::ScriptTransport t;
        t.responder = [&data, cap](const vorn_request &req) {
            vt::Answer a = vt::honest_answer(data, req);
            if (a.status == 206 && a.range_end - a.range_start + 1 > cap) {
                a.range_end = a.range_start + cap - 1;
                a.content_length = cap;
                a.body.resize((size_t)cap);
            }
            return a;
        };
        vorn_backend inner = t.backend();
        vorn_backend layer = vorn_backend_cache(&inner, nullptr);
        ASSERT_NE(layer.open, nullptr);
        vorn_request req{"mem:c", 0, 5000, 23999, nullptr, 0};
        vorn_response *resp = nullptr;
        ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
        EXPECT_EQ(layer.range_end(resp), 23999);
        int rc = 0;
        EXPECT_EQ(read_all(layer, resp, &rc), data.substr(5000, 19000));
        layer.close(resp);
        for (int strategy : {0, 1}) {
            vorn_handle *h = vorn_open(&layer, "mem:c");
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(vorn_set_strategy(h, strategy), 0);
            std::string got(data.size(), '\0');
            size_t total = 0, n = 0;
            while (total < got.size() &&
                   (rc = vorn_read(h, &got[total], got.size() - total, &n)) == 0 && n > 0)
                total += n;
            EXPECT_EQ(rc, 0) << vorn_last_error_msg(h);
            EXPECT_EQ(total, data.size());
            EXPECT_TRUE(got == data) << "strategy " << strategy;
            vorn_close(h);
        }
        vorn_backend_cache_free(&layer);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// A server dripping one byte per 100 ms: with call_timeout_ms of 500, each
// open and read of the layer's ends by the limit plus one second, having
// failed as a time-out; a second request waiting for the first one's fetch
// ends by its own limit too.
TEST(CallLimit, EveryCallEndsByItsLimit) {
    vorn_backend fake = vorn_backend_fake(v1().data(), v1().size());
    vt::ShimTransport shim(fake);
    shim.drip_bytes = 1;
    shim.drip_ms = 100;
    vorn_backend inner = shim.backend();
    vorn_cache_options o{};
    o.call_timeout_ms = 500;
    vorn_backend layer = vorn_backend_cache(&inner, &o);
    ASSERT_NE(layer.open, nullptr);
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(500 + 1000);

    auto t0 = clock::now();
    Opened b = open_range(layer, 0, 99);
    EXPECT_LT(clock::now() - t0, limit);
    ASSERT_NE(b.rc, 0);
    ASSERT_NE(b.resp, nullptr);
    EXPECT_EQ(layer.xport(b.resp), VORN_XPORT_TIMEOUT);
    layer.close(b.resp);

    // A stream: its open answers at once (the headers come quickly), each
    // read then runs out waiting for the block.
    t0 = clock::now();
    Opened s = open_range(layer, 200000, -1);
    ASSERT_EQ(s.rc, 0);
    char buf[100];
    for (int i = 0; i < 2; i++) {
        size_t n = 0;
        auto r0 = clock::now();
        EXPECT_NE(layer.read(s.resp, buf, sizeof buf, &n), 0);
        EXPECT_LT(clock::now() - r0, limit);
    }
    // Meanwhile a bounded read of the same block waits for the stream's
    // window, and no longer than its limit.
    std::thread other([&] {
        auto r0 = clock::now();
        Opened w = open_range(layer, 200000, 200010);
        EXPECT_NE(w.rc, 0);
        if (w.resp) layer.close(w.resp);
        EXPECT_LT(clock::now() - r0, limit);
    });
    other.join();
    layer.close(s.resp);

    // A stream whose first answer comes after the limit: its open fails in
    // time, and the late answer is closed, not left behind.
    shim.drip_ms = 0;
    shim.open_delay_ms = 1200;
    t0 = clock::now();
    Opened late = open_range(layer, 0, -1, "mem:late");  // its length not known yet
    EXPECT_NE(late.rc, 0);
    if (late.resp) {
        EXPECT_EQ(layer.xport(late.resp), VORN_XPORT_TIMEOUT);
        layer.close(late.resp);
    }
    EXPECT_LT(clock::now() - t0, limit + std::chrono::milliseconds(1200));
    vorn_backend_cache_free(&layer);
    EXPECT_EQ(shim.live, 0);
    vorn_backend_fake_free(&fake);
}

}  // namespace
