// A stream's long run over a resource larger than half the layer's budget,
// over the programmable transport: it becomes a pass that keeps no blocks,
// evicts no other resource's, fetches each byte once, and meets a failing
// window as a stream of blocks would.
#include "layer_counts.h"
#include "script_transport.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kBudget = 256 << 10;  // a pass starts 32 KiB into a stream
constexpr int64_t kBig = 2 << 20;       // eight times the budget
constexpr int64_t kSmall = 64 << 10;

struct Streamed {
    std::string body;
    int failed_reads = 0;
    int last_rc = 0;
};

// Reads an open-ended GET from start in 64 KiB reads until it ends (or
// `upto` bytes), going on after failed reads (at most four).
Streamed stream(const vorn_backend &b, const char *url, int64_t start, size_t upto = (size_t)-1) {
    vorn_request req{url, 0, start, -1, nullptr, 0};
    vorn_response *resp = nullptr;
    Streamed s;
    s.last_rc = b.open(b.ctx, &req, &resp);
    if (s.last_rc != 0) {
        if (resp) b.close(resp);
        return s;
    }
    std::vector<char> buf(64 << 10);
    while (s.body.size() < upto) {
        size_t n = 0;
        s.last_rc = b.read(resp, buf.data(), std::min(buf.size(), upto - s.body.size()), &n);
        if (s.last_rc != 0) {
            EXPECT_EQ(n, 0u);
            if (++s.failed_reads > 4) break;
            continue;
        }
        if (n == 0) break;
        s.body.append(buf.data(), n);
    }
    b.close(resp);
    return s;
}

class Pass : public ::testing::Test {
protected:
    void SetUp() override {
        big = vt::pattern(kBig, 6);
        small = vt::pattern(kSmall, 7);
        t.responder = [this](const vorn_request &q) { return honest(q); };
        inner = t.backend();
        make();
    }
    void make() {
        if (layer.ctx) vorn_backend_cache_free(&layer);
        vorn_cache_options o{};
        o.budget = kBudget;
        layer = vorn_backend_cache(&inner, &o);
        ASSERT_NE(layer.open, nullptr);
    }
    void TearDown() override {
        vorn_backend_cache_free(&layer);
        EXPECT_TRUE(t.each_closed_once());
        EXPECT_EQ(t.open_now(), 0);
    }
    vt::Answer honest(const vorn_request &q) {
        return vt::honest_answer(strcmp(q.url, "mem:small") == 0 ? small : big, q);
    }
    // The requests for mem:big since the last call, as [start, end].
    std::vector<std::pair<int64_t, int64_t>> big_requests() {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (; seen < t.requests.size(); seen++)
            if (t.requests[seen].url == "mem:big")
                out.emplace_back(t.requests[seen].start, t.requests[seen].end);
        return out;
    }

    std::string big, small;
    vt::ScriptTransport t;
    vorn_backend inner{}, layer{};
    size_t seen = 0;
};

// The pass fetches each byte once, in order, keeps none of them past its
// first 32 KiB, and leaves another resource's blocks where they were; a
// pass left midway closes every inner response it had open.
TEST_F(Pass, KeepsNoBlocksAndEvictsNoOthers) {
    ASSERT_EQ(stream(layer, "mem:small", 0).body, small);
    const uint64_t small_bytes = stats(layer).inner_bytes;

    Streamed s = stream(layer, "mem:big", 0);
    EXPECT_EQ(s.failed_reads, 0);
    ASSERT_EQ(s.body.size(), big.size());
    EXPECT_TRUE(s.body == big);
    std::vector<std::pair<int64_t, int64_t>> r = big_requests();
    int64_t next = 0;
    for (const auto &q : r) {
        EXPECT_EQ(q.first, next) << q.first << "-" << q.second;
        next = q.second < 0 ? kBig : q.second + 1;  // the pass asks for the rest at once
    }
    EXPECT_EQ(next, kBig);
    EXPECT_LT(r.size(), 12u);  // the blocks' windows, then one for the rest
    vorn_cache_counts c = stats(layer);
    EXPECT_EQ(c.inner_bytes - small_bytes, (uint64_t)kBig);
    EXPECT_EQ(c.evictions, 0u);
    EXPECT_EQ(c.windows, c.inner_requests);

    // Still cached: the small resource, and the big one's first blocks.
    const uint64_t asked = c.inner_requests;
    EXPECT_EQ(stream(layer, "mem:small", 100).body, small.substr(100));
    EXPECT_EQ(stream(layer, "mem:big", 0, 20000).body, big.substr(0, 20000));
    EXPECT_EQ(stats(layer).inner_requests, asked);

    // Left midway (its next window asked for ahead): nothing stays open,
    // once the window in hand, which the close may leave to finish in the
    // background, is done.
    s = stream(layer, "mem:big", 100, 600000);
    EXPECT_TRUE(s.body == big.substr(100, 600000));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (t.open_now() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(t.open_now(), 0);
}

// A pass holds its inner responses while its reader is away, so only two
// run at once: a third stream read alongside them stays with blocks (and
// evicts its own as it goes), and once they end the next long stream is a
// pass again.
TEST_F(Pass, TwoAtOnce) {
    t.responder = [this](const vorn_request &q) { return vt::honest_answer(big, q); };
    const char *urls[] = {"mem:b1", "mem:b2", "mem:b3"};
    vorn_response *resp[3] = {};
    for (int i = 0; i < 3; i++) {
        vorn_request req{urls[i], 0, 0, -1, nullptr, 0};
        ASSERT_EQ(layer.open(layer.ctx, &req, &resp[i]), 0);
    }
    std::string got[3];
    std::vector<char> buf(64 << 10);
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < 3; i++) {
            size_t n = 0;
            ASSERT_EQ(layer.read(resp[i], buf.data(), buf.size(), &n), 0);
            got[i].append(buf.data(), n);
            more |= n > 0;
        }
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(got[i] == big) << urls[i];
        layer.close(resp[i]);
    }
    const uint64_t evicted = stats(layer).evictions;
    EXPECT_GT(evicted, 0u);  // the third one's blocks
    EXPECT_TRUE(stream(layer, "mem:b4", 0).body == big);
    // Only its first blocks, before it became a pass, took slots.
    EXPECT_LE(stats(layer).evictions - evicted, (uint64_t)(kBudget / 8 / 4096 + 1));
}

// A window of the pass that fails is met as a stream of blocks meets one:
// a broken body fails the read that needed it and the next asks again from
// where it broke, as for a body that ends early; a refusal ends the body
// where the window starts and the next open gives it; another version ends
// the stream and the next open fails "resource changed".
TEST_F(Pass, AFailingWindowIsMetWhereItStarts) {
    enum Shape { kBreaks, kEndsEarly, kRefused, kOtherVersion };
    const struct Row {
        const char *what;
        Shape shape;
    } rows[] = {{"a read fails", kBreaks},
                {"the body ends early", kEndsEarly},
                {"a 503", kRefused},
                {"another version", kOtherVersion}};
    const std::string v2 = vt::pattern(kBig + 1, 9);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        make();
        // The first request starting past the blocks' first 32 KiB (the
        // pass's) misbehaves, once.
        int64_t bad_at = -1;
        t.responder = [&](const vorn_request &q) {
            vt::Answer a = honest(q);
            if (bad_at >= 0 || strcmp(q.url, "mem:big") != 0 || q.start < kBudget / 8) return a;
            bad_at = q.start;
            if (row.shape == kBreaks) a.fail_read_after = 1000;
            if (row.shape == kEndsEarly) a.body.resize(1000);
            if (row.shape == kRefused) a = vt::Answer{}, a.status = 503, a.entity_length = kBig;
            if (row.shape == kOtherVersion) a = vt::honest_answer(v2, q);
            return a;
        };
        Streamed s = stream(layer, "mem:big", 0);
        ASSERT_GE(bad_at, 0);
        EXPECT_EQ(s.last_rc, 0);
        // A read that breaks fails when it had given nothing yet, else it
        // is a short one.
        EXPECT_LE(s.failed_reads, row.shape == kBreaks ? 1 : 0);
        // A refusal is met where its window starts; another version ends
        // the stream where the reader is when it is seen (the window ahead
        // of the reader's is asked for as the reader starts its own).
        if (row.shape == kOtherVersion) {
            EXPECT_GT(s.body.size(), 0u);
            EXPECT_LE(s.body.size(), (size_t)bad_at);
        } else {
            EXPECT_EQ(s.body.size(), row.shape == kRefused ? (size_t)bad_at : big.size());
        }
        const int64_t ended = (int64_t)s.body.size();
        EXPECT_TRUE(s.body == big.substr(0, (size_t)ended));
        t.responder = [this](const vorn_request &q) { return honest(q); };
        if (row.shape == kBreaks || row.shape == kEndsEarly) {
            bool asked_again = false;
            for (const vt::Request &q : t.requests) asked_again |= q.start == bad_at + 1000;
            EXPECT_TRUE(asked_again);
        }
        if (row.shape == kRefused || row.shape == kOtherVersion) {
            // The open going on from there is told what the window met, once.
            vorn_request req{"mem:big", 0, ended, -1, nullptr, 0};
            vorn_response *resp = nullptr;
            int rc = layer.open(layer.ctx, &req, &resp);
            ASSERT_NE(resp, nullptr);
            if (row.shape == kRefused) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(layer.http_status(resp), 503);
            } else {
                EXPECT_NE(rc, 0);
                EXPECT_STREQ(layer.err_msg(resp), "resource changed");
            }
            layer.close(resp);
            EXPECT_TRUE(stream(layer, "mem:big", ended, 5000).body == big.substr(ended, 5000));
        }
    }
}

}  // namespace
