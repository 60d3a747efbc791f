// Reads the layer sizes by its reader, over the programmable transport: a
// stream's first window asks for exactly the bytes its reader wants, the
// blocks at its ends are kept partly, and a later lookup serves from them
// only the bytes they hold.
#include "layer_counts.h"
#include "script_transport.h"
#include "wire_log.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSize = 100000;  // 24 whole blocks of 4096 and one of 1696
constexpr int64_t kBlock = 4096;

using Reqs = std::vector<std::string>;

struct Range {
    int64_t start, len;
};

class Partial : public ::testing::Test {
protected:
    void SetUp() override {
        data = vt::pattern(kSize, 11);
        t.serve(data);
        inner = t.backend();
        vorn_cache_options o{};
        layer = vorn_backend_cache(&inner, &o);
        ASSERT_NE(layer.open, nullptr);
        // The length is known before the reads below, as after a handle's
        // first read.
        ASSERT_EQ(bounded(0, 1), data.substr(0, 1));
        new_requests();
    }
    void TearDown() override {
        vorn_backend_cache_free(&layer);
        EXPECT_TRUE(t.each_closed_once());
        EXPECT_EQ(t.open_now(), 0);
    }
    // What the core's stream read of len bytes at start gives: an
    // open-ended GET read for those bytes only, then closed.
    std::string streamed(int64_t start, int64_t len) {
        vorn_request req{"mem:p", 0, start, -1, nullptr, 0};
        vorn_response *resp = nullptr;
        std::string out;
        if (layer.open(layer.ctx, &req, &resp) != 0) {
            if (resp) layer.close(resp);
            return "(open failed)";
        }
        std::string buf((size_t)len, '\0');
        while ((int64_t)out.size() < len) {
            size_t n = 0;
            if (layer.read(resp, &buf[0], (size_t)len - out.size(), &n) != 0 || n == 0) break;
            out.append(buf, 0, n);
        }
        layer.close(resp);
        return out;
    }
    // A bounded GET of len bytes at start, read to its end.
    std::string bounded(int64_t start, int64_t len) {
        vorn_request req{"mem:p", 0, start, start + len - 1, nullptr, 0};
        vorn_response *resp = nullptr;
        std::string out;
        if (layer.open(layer.ctx, &req, &resp) != 0) {
            if (resp) layer.close(resp);
            return "(open failed)";
        }
        char buf[4096];
        size_t n = 0;
        while (layer.read(resp, buf, sizeof buf, &n) == 0 && n > 0) out.append(buf, n);
        layer.close(resp);
        return out;
    }
    Reqs new_requests() { return requests_since(t, &seen); }
    std::string bytes(const Range &r) { return data.substr((size_t)r.start, (size_t)r.len); }

    std::string data;
    vt::ScriptTransport t;
    vorn_backend inner{}, layer{};
    size_t seen = 0;
};

// Unaligned reads ask for their bytes only; the same reads again, by
// stream or bounded GET, ask for nothing; a read needing bytes beside what
// a partial block holds gets the right bytes, asking for the block whole,
// or, going on from where the block's bytes start, for the rest of it.
TEST_F(Partial, ReadsAskForTheirBytesAndPartialBlocksServeThem) {
    struct Row {
        const char *what;
        Range r;
        Reqs wire;
    } rows[] = {
        {"inside one block", {5000, 1000}, {"5000-5999"}},
        {"one byte", {20000, 1}, {"20000-20000"}},
        {"across three blocks", {30000, 9000}, {"30000-38999"}},
        {"aligned start", {45056, 100}, {"45056-45155"}},
        {"aligned end", {50000, 3248}, {"50000-53247"}},
        {"at the resource's end", {99000, 1000}, {"99000-99999"}},
        // Beside what the partial blocks above hold: the block asked whole,
        // a new partial one past it.
        {"before and after an extent", {4500, 2000}, {"4096-8191"}},
        {"from an extent on", {20000, 500}, {"16384-20499"}},
        {"from inside an extent past its end", {38000, 4000}, {"39000-41999"}},
    };
    std::set<int64_t> touched;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(streamed(row.r.start, row.r.len), bytes(row.r));
        EXPECT_EQ(new_requests(), row.wire);
        for (int64_t b = row.r.start / kBlock; b <= (row.r.start + row.r.len - 1) / kBlock; b++)
            touched.insert(b);
    }
    touched.insert(0);  // SetUp's
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(streamed(row.r.start, row.r.len), bytes(row.r));
        EXPECT_EQ(bounded(row.r.start, row.r.len), bytes(row.r));
        EXPECT_TRUE(new_requests().empty());
    }
    // A second handle repeating the reads through the core asks nothing.
    vorn_handle *h = vorn_open(&layer, "mem:p");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), 0);
    ASSERT_EQ(vorn_set_seek_threshold(h, 0), 0);  // a seek is a new stream, never a skip read
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(vorn_seek(h, row.r.start, 0), 0);
        EXPECT_EQ(vt::read_n(h, (size_t)row.r.len), vt::got_ok(bytes(row.r)));
    }
    vorn_close(h);
    EXPECT_TRUE(new_requests().empty());

    // Another version: every block goes, the partial ones with the whole
    // ones, and the reads bring the new bytes.
    const std::string v2 = vt::pattern(kSize + 5000, 12);
    t.serve(v2);
    EXPECT_EQ(bounded(70000, 10), v2.substr(70000, 10));
    EXPECT_EQ(stats(layer).dropped, touched.size());
    new_requests();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(streamed(row.r.start, row.r.len),
                  v2.substr((size_t)row.r.start, (size_t)row.r.len));
    }
    EXPECT_FALSE(new_requests().empty());
}

// With the length known, a stream's first window is asked for on its
// reader's own thread, the thread that waits for those bytes anyway.
TEST_F(Partial, TheFirstWindowIsAskedOnTheReadersThread) {
    std::vector<std::thread::id> asked_on;
    t.responder = [this, &asked_on](const vorn_request &req) {
        asked_on.push_back(std::this_thread::get_id());
        return vt::honest_answer(data, req);
    };
    EXPECT_EQ(streamed(60000, 3000), bytes({60000, 3000}));
    EXPECT_EQ(new_requests(), (Reqs{"60000-62999"}));
    ASSERT_EQ(asked_on.size(), 1u);
    EXPECT_EQ(asked_on[0], std::this_thread::get_id());
}

// The first window of a stream opened before its length is known is a
// block's worth from its first byte, not the blocks around it; its reader
// gets every byte to the end.
TEST_F(Partial, AStreamOpenedBeforeItsLengthAsksFromItsFirstByte) {
    vorn_cache_options o{};
    vorn_backend fresh = vorn_backend_cache(&inner, &o);
    ASSERT_NE(fresh.open, nullptr);
    vorn_request req{"mem:p", 0, 7000, -1, nullptr, 0};
    vorn_response *resp = nullptr;
    ASSERT_EQ(fresh.open(fresh.ctx, &req, &resp), 0);
    std::string got;
    char buf[1000];
    size_t n = 0;
    while (fresh.read(resp, buf, sizeof buf, &n) == 0 && n > 0) got.append(buf, n);
    fresh.close(resp);
    EXPECT_EQ(got, data.substr(7000));
    Reqs r = new_requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "7000-11095");
    EXPECT_EQ(r[1].substr(0, r[1].find('-')), "11096");  // on from there
    vorn_backend_cache_free(&fresh);
}

}  // namespace
