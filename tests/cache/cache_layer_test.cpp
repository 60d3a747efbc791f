// The cache layer over the programmable transport, one thread: which inner
// requests each request of the core makes, what the layer answers from
// memory, and that failures, other statuses and answers the layer cannot
// keep reach the caller as the inner transport gave them, uncached.
#include "layer_counts.h"
#include "script_transport.h"
#include "wire_log.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSize = 100000;  // 24 whole blocks of 4096 and one of 1696

// One answer of the layer's record, read to its end.
struct Reply {
    int rc = 0;
    bool response = false;
    int status = 0;
    int64_t content_length = 0, entity_length = 0, range_start = 0, range_end = 0;
    int accept_ranges = 0;
    int xport = 0;
    std::string err;
    std::string body;
    int read_rc = 0;
};

Reply ask(const vorn_backend &b, int head, int64_t start, int64_t end, const char *url = "mem:r") {
    vorn_request req{url, head, start, end, nullptr, 0};
    vorn_response *resp = reinterpret_cast<vorn_response *>(&req);  // poisoned
    Reply r;
    r.rc = b.open(b.ctx, &req, &resp);
    r.response = resp != nullptr;
    if (!resp) return r;
    if (r.rc != 0) {
        r.xport = b.xport(resp);
        const char *m = b.err_msg(resp);
        r.err = m ? m : "(null)";
        b.close(resp);
        return r;
    }
    r.status = b.http_status(resp);
    r.content_length = b.content_length(resp);
    r.entity_length = b.entity_length(resp);
    r.accept_ranges = b.accept_ranges(resp);
    r.range_start = b.range_start(resp);
    r.range_end = b.range_end(resp);
    if (!head) {
        char buf[3000];
        for (;;) {
            size_t n = 0;
            r.read_rc = b.read(resp, buf, sizeof buf, &n);
            if (r.read_rc != 0 || n == 0) break;
            r.body.append(buf, n);
        }
    }
    b.close(resp);
    return r;
}

class Layer : public ::testing::Test {
protected:
    void SetUp() override {
        data = vt::pattern(kSize, 5);
        t.serve(data);
        inner = t.backend();
        make({});
    }
    void make(const vorn_cache_options &o) {
        if (layer.ctx) vorn_backend_cache_free(&layer);
        layer = vorn_backend_cache(&inner, &o);
        ASSERT_NE(layer.open, nullptr);
    }
    void TearDown() override {
        vorn_backend_cache_free(&layer);
        EXPECT_TRUE(t.each_closed_once());
        EXPECT_EQ(t.open_now(), 0);
    }
    // Waits, a few seconds at most, for what streams closed mid-window
    // finish or drop in the background: true once no inner response is open.
    bool settled() {
        for (int i = 0; i < 5000; i++) {
            {
                std::lock_guard<std::recursive_mutex> g(t.mu);
                if (t.open_now() == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The inner requests made since the last call, as "start-end" (probes "HEAD").
    std::vector<std::string> new_requests() { return requests_since(t, &seen); }
    std::string bytes(int64_t start, int64_t end) {
        if (end >= kSize) end = kSize - 1;
        return data.substr((size_t)start, (size_t)(end - start + 1));
    }

    std::string data;
    vt::ScriptTransport t;
    vorn_backend inner{}, layer{};
    size_t seen = 0;
};

using Reqs = std::vector<std::string>;

// Each bounded GET gets a 206 for exactly its range, cut at the entity
// length; a miss fetches the aligned blocks missing (read-ahead off here).
TEST_F(Layer, BoundedGetsAreAnsweredFromAlignedBlocks) {
    vorn_cache_options o{};
    o.max_readahead = -1;
    make(o);
    struct Row {
        int64_t start, end;
        Reqs inner;  // requests this one makes
        bool hit;
    } rows[] = {
        {100, 199, {"0-4095"}, false},
        {200, 4095, {}, true},
        {0, 0, {}, true},
        {4000, 4200, {"4096-8191"}, false},                   // block 0 cached, block 1 fetched
        {12288, 20479, {"12288-20479"}, false},               // two whole blocks
        {8000, 24000, {"8192-12287", "20480-24575"}, false},  // two runs of missing blocks
        {99000, 200000, {"98304-102399"}, false},             // cut at the end
        {99999, 99999, {}, true},
        {98304, 99999, {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.start) + "-" + std::to_string(row.end));
        vorn_cache_counts before = stats(layer);
        Reply r = ask(layer, 0, row.start, row.end);
        ASSERT_EQ(r.rc, 0);
        int64_t last = row.end < kSize ? row.end : kSize - 1;
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.range_start, row.start);
        EXPECT_EQ(r.range_end, last);
        EXPECT_EQ(r.content_length, last - row.start + 1);
        EXPECT_EQ(r.entity_length, kSize);
        EXPECT_EQ(r.accept_ranges, 1);
        EXPECT_EQ(r.read_rc, 0);
        EXPECT_EQ(r.body, bytes(row.start, last));
        EXPECT_EQ(new_requests(), row.inner);
        vorn_cache_counts after = stats(layer);
        EXPECT_EQ(after.hits - before.hits, row.hit ? 1u : 0u);
        EXPECT_EQ(after.misses - before.misses, row.hit ? 0u : 1u);
        EXPECT_EQ(after.bytes_served - before.bytes_served, (uint64_t)r.body.size());
    }
    vorn_cache_counts c = stats(layer);
    EXPECT_EQ(c.inner_requests, 6u);
    EXPECT_EQ(c.evictions, 0u);
    EXPECT_EQ(c.passed, 0u);
}

// Past the entity length the request goes to the inner transport as it is,
// and its 416 comes back; so does an open-ended one.
TEST_F(Layer, RequestsPastTheEndPassThrough) {
    ASSERT_EQ(ask(layer, 0, 0, 99).rc, 0);
    new_requests();
    for (int64_t end : {kSize + 10, int64_t(-1)}) {
        Reply r = ask(layer, 0, kSize, end);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(r.entity_length, kSize);
        EXPECT_EQ(new_requests(), (Reqs{"100000-" + std::to_string(end)}));
    }
    EXPECT_EQ(stats(layer).passed, 2u);
}

// An open-ended GET is one 206 to the end, made of windows: the first a
// block's worth from its start (not rounded to blocks), the next covering a
// skip the core reads through (1 MiB) and a read like the first; cached
// blocks come from memory.
TEST_F(Layer, OpenEndedGetsAreChainsOfWindows) {
    Reply r = ask(layer, 0, 500, -1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.range_start, 500);
    EXPECT_EQ(r.range_end, kSize - 1);
    EXPECT_EQ(r.content_length, kSize - 500);
    EXPECT_EQ(r.entity_length, kSize);
    EXPECT_EQ(r.read_rc, 0);
    EXPECT_TRUE(r.body == bytes(500, kSize - 1));
    // The first window is a block's worth from 500; the next goes on from
    // where it ended.
    EXPECT_EQ(new_requests(), (Reqs{"500-4595", "4596-99999"}));
    EXPECT_EQ(stats(layer).windows, 2u);
    // Everything is cached now: a stream from anywhere makes no request.
    r = ask(layer, 0, 777, -1);
    EXPECT_TRUE(r.body == bytes(777, kSize - 1));
    EXPECT_TRUE(new_requests().empty());
    // Nor does a probe or a bounded GET.
    EXPECT_EQ(ask(layer, 0, 99990, 99999).body, bytes(99990, 99999));
    EXPECT_EQ(ask(layer, 1, -1, -1).entity_length, kSize);
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(stats(layer).passed, 0u);

    // Cached blocks in the middle are skipped on the wire.
    make({});
    new_requests();
    ASSERT_EQ(ask(layer, 0, 8192, 12287).rc, 0);  // block 2
    EXPECT_TRUE(ask(layer, 0, 0, -1).body == data);
    // (The first window is the 3000 bytes of the first read.)
    EXPECT_EQ(new_requests(), (Reqs{"8192-12287", "0-2999", "3000-8191", "12288-99999"}));
}

// A stream opened near the end once a probe told the length (a zip's tail)
// is one request to the end; anywhere else, or with no probe, its first
// window is still a block's worth from its first byte.
TEST_F(Layer, AStreamNearAProbedEndIsOneRequest) {
    struct Row {
        bool probe;
        int64_t start;
        Reqs wire;
    } rows[] = {
        {true, kSize - 65557, {"HEAD", "34443-99999"}},
        {true, kSize - 70000, {"HEAD", "30000-34095", "34096-99999"}},
        {false, kSize - 65557, {"34443-38538", "38539-99999"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.start);
        make({});
        new_requests();
        if (r.probe) {
            ASSERT_EQ(ask(layer, 1, -1, -1).entity_length, kSize);
        }
        Reply got = ask(layer, 0, r.start, -1);
        EXPECT_EQ(got.status, 206);
        EXPECT_TRUE(got.body == bytes(r.start, kSize - 1));
        EXPECT_EQ(new_requests(), r.wire);
    }
}

// A stream's windows are fetched ahead of its reader, each sized to cover
// what the reader asks for; closing the stream mid-window finishes or drops
// the windows in flight in the background, soon leaves no inner response
// open, and what arrived stays cached.
TEST_F(Layer, ClosingMidWindowFinishesOrDrops) {
    std::string big = vt::pattern(4 << 20, 8);
    t.serve(big);
    vorn_request req{"mem:big", 0, 100, -1, nullptr, 0};
    vorn_response *resp = nullptr;
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
    std::string got(120000, '\0');
    size_t total = 0;
    while (total < got.size()) {
        size_t n = 0;
        ASSERT_EQ(layer.read(resp, &got[total], got.size() - total, &n), 0);
        ASSERT_GT(n, 0u);
        total += n;
    }
    EXPECT_TRUE(got == big.substr(100, got.size()));
    layer.close(resp);
    EXPECT_TRUE(settled());
    // The first window is a block's worth from the first byte; the second
    // covers a skip the core reads through (1 MiB) and as much again as was
    // given when it was planned (none, or the 4096 bytes of the first), to
    // a block's end, from where the first ended. Any later one (however the
    // feeder and the reader happen to be timed) follows on from the last and
    // starts at most its own size past where the reader stopped, unless it
    // is cut at the end of the resource.
    Reqs r = new_requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "100-4195");
    EXPECT_TRUE(r[1] == "4196-1052671" || r[1] == "4196-1056767") << r[1];
    const int64_t reader_at = 100 + (int64_t)got.size();
    long long second_end = 0;
    ASSERT_EQ(sscanf(r[1].c_str(), "4196-%lld", &second_end), 1);
    int64_t next = second_end + 1;
    for (size_t i = 2; i < r.size(); i++) {
        SCOPED_TRACE(r[i]);
        long long start = -1, end = -1;
        ASSERT_EQ(sscanf(r[i].c_str(), "%lld-%lld", &start, &end), 2);
        EXPECT_EQ(start, next);
        EXPECT_TRUE(start - reader_at <= end - start + 1 || end == (int64_t)big.size() - 1);
        next = end + 1;
    }
    vorn_cache_counts c = stats(layer);
    EXPECT_EQ(c.windows, r.size());
    EXPECT_EQ(c.passed, 0u);
    // What the stream read is cached.
    EXPECT_EQ(ask(layer, 0, 100, 120099, "mem:big").body, got);
    EXPECT_TRUE(new_requests().empty());
}

// A stream that has given 1 MiB is a run: its next window asks for
// the rest of the resource in one request, its slots taken as the bytes
// come, so a scan of a large resource is a few requests whatever the
// read-ahead. The window stops before a block another request brought; closing
// the stream mid-run drops what is in flight and leaves no response open.
TEST_F(Layer, ALongRunAsksForTheRestInOneRequest) {
    const std::string big = vt::pattern(12 << 20, 9);
    t.serve(big);
    struct Row {
        int32_t readahead;  // 0 = the default
        int64_t cached_at;  // a block brought by a bounded GET first, -1 = none
        int64_t stop_at;    // where the reader stops and closes, -1 = the end
        size_t requests;    // at most
        uint64_t drops;     // at most
    } rows[] = {
        {0, -1, -1, 4, 0},
        // Windows of at most the read-ahead until the stream is a run,
        // which then holds at most that much ahead of its reader: left
        // mid-run, it is dropped, or finished when the close finds the rest
        // cheap to bring (which depends on timing: drops is a bound).
        {256 << 10, -1, -1, 8, 0},
        {256 << 10, -1, 8 << 20, 8, 1},
        {0, 9 << 20, -1, 5, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.readahead) + " " + std::to_string(row.cached_at) + " " +
                     std::to_string(row.stop_at));
        vorn_cache_options o{};
        o.max_readahead = row.readahead;
        make(o);
        new_requests();
        if (row.cached_at >= 0) {
            ASSERT_EQ(ask(layer, 0, row.cached_at, row.cached_at + 99, "mem:big").rc, 0);
        }
        new_requests();
        vorn_request req{"mem:big", 0, 0, -1, nullptr, 0};
        vorn_response *resp = nullptr;
        ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
        const size_t stop = row.stop_at < 0 ? big.size() : (size_t)row.stop_at;
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < stop) {
            size_t n = 0;
            ASSERT_EQ(layer.read(resp, buf.data(), std::min(buf.size(), stop - got.size()), &n), 0);
            if (n == 0) break;
            got.append(buf.data(), n);
        }
        layer.close(resp);
        EXPECT_TRUE(settled());
        ASSERT_EQ(got.size(), stop);
        EXPECT_TRUE(got == big.substr(0, stop));
        Reqs r = new_requests();
        ASSERT_GE(r.size(), 2u);
        // The windows of the first 2 MiB, then one request for the rest (two
        // around a cached block, the second from just past it).
        EXPECT_LE(r.size(), row.requests);
        long long start = -1, end = -1;
        ASSERT_EQ(sscanf(r.back().c_str(), "%lld-%lld", &start, &end), 2);
        EXPECT_EQ(end, (long long)big.size() - 1);
        if (row.cached_at >= 0) {
            EXPECT_EQ(start, (row.cached_at | 4095) + 1);
            ASSERT_EQ(sscanf(r[r.size() - 2].c_str(), "%lld-%lld", &start, &end), 2);
            EXPECT_EQ(end, (row.cached_at & ~4095ll) - 1);
        }
        EXPECT_LE(start, 8 << 20);
        vorn_cache_counts c = stats(layer);
        EXPECT_LE(c.window_drops, row.drops);
        if (row.stop_at < 0 && row.cached_at < 0) {
            EXPECT_EQ(c.inner_bytes, big.size());  // every byte once
        }
    }
}

// Positional reads in stream mode, far apart: each is one small window
// (the blocks of a block's worth from its offset), drained, never more
// than twice the bytes asked for on the wire.
TEST_F(Layer, ScatteredStreamReadsCostTheirBlocksOnly) {
    const std::string big = vt::pattern(64 << 20, 4);
    t.serve(big);
    vorn_handle *h = vorn_open(&layer, "mem:big");
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    char buf[4096];
    size_t n = 0;
    uint64_t asked = 0;
    unsigned seed = 3;
    for (int i = 0; i < 50; i++) {
        seed = seed * 1103515245u + 12345u;
        // Alternately in the lower and the upper half, so always more than
        // the core's seek threshold apart: it reopens every time.
        int64_t off = (i % 2 ? 32 << 20 : 0) + (int64_t)((seed >> 4) % (30 << 20));
        ASSERT_EQ(vorn_read_at(h, off, buf, sizeof buf, &n), 0);
        ASSERT_EQ(n, sizeof buf);
        EXPECT_EQ(memcmp(buf, big.data() + off, n), 0);
        asked += n;
    }
    vorn_cache_counts c = stats(layer);
    EXPECT_EQ(c.windows, c.inner_requests);
    EXPECT_LE(c.inner_bytes, 2 * asked);
    EXPECT_EQ(c.window_drops, 0u);
    EXPECT_EQ(c.passed, 0u);
    vorn_close(h);
}

// A window whose body ends early is asked for again from where it ended,
// for as long as each request brings more (a server cutting every body is
// read to the end); one that brings nothing ends the stream there, and the
// bytes before it are given.
TEST_F(Layer, WindowsThatEndEarly) {
    t.responder = [this](const vorn_request &asked) {
        vt::Answer a = vt::honest_answer(data, asked);
        if (a.body.size() > 3000) a.body.resize(3000);  // every body breaks off at 3000 bytes
        return a;
    };
    vorn_request req{"mem:r", 0, 100, -1, nullptr, 0};
    vorn_response *resp = nullptr;
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
    std::string got;
    char buf[1000];
    size_t n = 0;
    int rc;
    while ((rc = layer.read(resp, buf, sizeof buf, &n)) == 0 && n > 0) got.append(buf, n);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(got == bytes(100, kSize - 1));
    layer.close(resp);
    EXPECT_GE(new_requests().size(), (size_t)kSize / 3000);

    // Bodies that end at byte 50000 whatever is asked: the stream ends there.
    make({});
    t.responder = [this](const vorn_request &asked) {
        vt::Answer a = vt::honest_answer(data, asked);
        if (asked.start >= 50000) {
            a.body.clear();
        } else if (asked.end >= 50000 || asked.end < 0) {
            a.body.resize((size_t)(50000 - asked.start));
        }
        return a;
    };
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
    got.clear();
    while ((rc = layer.read(resp, buf, sizeof buf, &n)) == 0 && n > 0) got.append(buf, n);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(got == bytes(100, 49999));
    EXPECT_EQ(layer.read(resp, buf, sizeof buf, &n), 0);  // ended stays ended
    EXPECT_EQ(n, 0u);
    layer.close(resp);
}

// A window whose body breaks fails the read that needed it, as a broken
// connection would, and the next read asks again. One the inner transport
// refuses (a failed open, a non-2xx status) ends the body where it starts,
// and the next open, going on from there, gives that answer once (or,
// when the stream gave nothing yet, fails the read). One of
// another version (another entity length) ends the stream with no byte of
// it given, and the next open fails "resource changed".
TEST_F(Layer, AWindowThatFailsFailsTheRead) {
    vorn_request req{"mem:r", 0, 0, -1, nullptr, 0};
    vorn_response *resp = nullptr;
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);  // the first window: 0-4095
    std::string got(4096, '\0');
    size_t n = 0;
    ASSERT_EQ(layer.read(resp, &got[0], 4096, &n), 0);
    EXPECT_EQ(n, 4096u);
    vt::Answer broken = vt::honest_answer(data, vorn_request{"mem:r", 0, 4096, 8191, nullptr, 0});
    broken.fail_read_after = 100;
    broken.xport = VORN_XPORT_TIMEOUT;
    broken.has_err = true;
    broken.err = "stalled below the speed limit";
    t.push(broken);
    EXPECT_NE(layer.read(resp, &got[0], 4096, &n), 0);  // the second window breaks
    EXPECT_EQ(n, 0u);
    // The failed read says what the inner transport said of it.
    EXPECT_EQ(layer.xport(resp), VORN_XPORT_TIMEOUT);
    ASSERT_NE(layer.err_msg(resp), nullptr);
    EXPECT_STREQ(layer.err_msg(resp), "stalled below the speed limit");
    ASSERT_EQ(layer.read(resp, &got[0], 4096, &n), 0);  // and is asked again
    EXPECT_EQ(n, 4096u);
    EXPECT_TRUE(got == bytes(4096, 8191));
    EXPECT_EQ(layer.xport(resp), 0);  // a read that went well says nothing
    EXPECT_EQ(layer.err_msg(resp), nullptr);
    layer.close(resp);

    struct Row {
        const char *what;
        vt::Answer refusal;
    } rows[3];
    rows[0].what = "a failed open with its text";
    rows[0].refusal.fail = rows[0].refusal.store_response = rows[0].refusal.has_err = true;
    rows[0].refusal.xport = VORN_XPORT_REFUSED;
    rows[0].refusal.err = "resource changed";
    rows[1].what = "a failed open with no response";
    rows[1].refusal.fail = true;
    rows[2].what = "a 503";
    rows[2].refusal.status = 503;
    rows[2].refusal.entity_length = kSize;
    // No read-ahead: a lone read near the end would otherwise bring the rest.
    vorn_cache_options none{};
    none.max_readahead = -1;
    make(none);
    ASSERT_EQ(ask(layer, 0, 0, 99).rc, 0);  // the length is known, nothing past block 0 kept
    int64_t at = 32768;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(ask(layer, 0, at - 4096, at - 1).rc, 0);
        req.start = at - 4096;
        ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);  // from memory: no request yet
        ASSERT_EQ(layer.read(resp, &got[0], 4096, &n), 0);
        EXPECT_EQ(n, 4096u);
        t.push(row.refusal);
        EXPECT_EQ(layer.read(resp, &got[0], 4096, &n), 0);  // the body ends there
        EXPECT_EQ(n, 0u);
        layer.close(resp);
        Reply refused = ask(layer, 0, at, -1);
        if (row.refusal.fail) {
            EXPECT_NE(refused.rc, 0);
            EXPECT_TRUE(refused.response);
            EXPECT_EQ(refused.xport, row.refusal.xport);
            EXPECT_EQ(refused.err, row.refusal.has_err ? row.refusal.err : "(null)");
        } else {
            EXPECT_EQ(refused.rc, 0);
            EXPECT_EQ(refused.status, row.refusal.status);
            EXPECT_EQ(refused.entity_length, row.refusal.entity_length);
            EXPECT_TRUE(refused.body.empty());
        }
        Reply again = ask(layer, 0, at, at + 99);  // given once: the next open asks again
        EXPECT_EQ(again.rc, 0);
        EXPECT_TRUE(again.body == bytes(at, at + 99));
        at += 20480;
    }

    // Refused before the stream gave a byte, the read fails (an end there
    // would read as a truncated resource), and nothing is kept for later.
    req.start = at;
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
    t.push(rows[0].refusal);
    EXPECT_NE(layer.read(resp, &got[0], 4096, &n), 0);
    EXPECT_EQ(n, 0u);
    layer.close(resp);
    EXPECT_TRUE(ask(layer, 0, at, at + 99).body == bytes(at, at + 99));
    at += 4096;

    // A new version under the stream: its body ends before the next
    // window, and the next open (the core's, to go on) is told why, once.
    req.start = at;
    ASSERT_EQ(layer.open(layer.ctx, &req, &resp), 0);
    std::string v2 = vt::pattern(kSize + 1, 3);
    t.serve(v2);
    EXPECT_EQ(layer.read(resp, &got[0], 100, &n), 0);
    EXPECT_EQ(n, 0u);
    layer.close(resp);
    Reply again = ask(layer, 0, 4096, -1);
    EXPECT_NE(again.rc, 0);
    EXPECT_EQ(again.err, "resource changed");
    EXPECT_GT(stats(layer).dropped, 0u);
    EXPECT_TRUE(ask(layer, 0, 0, 99).body == v2.substr(0, 100));
}

// A probe is asked once; later probes, and any probe once a 206 stated the
// length, are answered from memory.
TEST_F(Layer, ProbeAnswersAreKept) {
    Reply first = ask(layer, 1, -1, -1);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.entity_length, kSize);
    Reply again = ask(layer, 1, -1, -1);
    EXPECT_EQ(new_requests(), (Reqs{"HEAD"}));
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.content_length, first.content_length);
    EXPECT_EQ(again.entity_length, first.entity_length);
    EXPECT_EQ(again.accept_ranges, first.accept_ranges);
    EXPECT_EQ(again.range_start, -1);
    EXPECT_EQ(stats(layer).probe_hits, 1u);

    // Another URL, learned from a 206 only.
    ASSERT_EQ(ask(layer, 0, 10, 20, "mem:other").rc, 0);
    new_requests();
    Reply p = ask(layer, 1, -1, -1, "mem:other");
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.content_length, kSize);
    EXPECT_EQ(p.entity_length, kSize);
    EXPECT_EQ(p.accept_ranges, 1);
}

// Answers from memory carry the Accept-Ranges of the answer that brought
// their blocks, bounded or open-ended; a probe made up from a 206 says 1.
TEST_F(Layer, AcceptRangesIsTheServers) {
    t.responder = [this](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(data, req);
        a.accept_ranges = 0;  // as servers that name it only on a 200
        return a;
    };
    EXPECT_EQ(ask(layer, 0, 0, 99).accept_ranges, 0);
    EXPECT_EQ(ask(layer, 0, 10, 20).accept_ranges, 0);  // from memory
    EXPECT_EQ(ask(layer, 0, 50, -1).accept_ranges, 0);
    EXPECT_EQ(ask(layer, 1, -1, -1).accept_ranges, 1);
}

// URL and header lines together name a resource.
TEST_F(Layer, HeaderLinesArePartOfTheKey) {
    static const char *const a[] = {"Authorization: Bearer a"};
    static const char *const b[] = {"Authorization: Bearer b"};
    vorn_request ra{"mem:r", 0, 0, 99, a, 1}, rb{"mem:r", 0, 0, 99, b, 1};
    for (const vorn_request *req : {&ra, &rb, &ra, &rb}) {
        vorn_response *resp = nullptr;
        ASSERT_EQ(layer.open(layer.ctx, req, &resp), 0);
        layer.close(resp);
    }
    EXPECT_EQ(new_requests(), (Reqs{"0-4095", "0-4095"}));
    EXPECT_EQ(t.requests[1].headers, b);
    EXPECT_EQ(t.requests[1].nheaders, 1);
}

// Failures and answers other than a 2xx reach the caller unchanged, and
// nothing of them is kept: the same request asks again.
TEST_F(Layer, FailuresAndOtherStatusesPassThroughUncached) {
    struct Row {
        const char *name;
        vt::Answer a;
    };
    std::vector<Row> rows;
    {
        vt::Answer a;
        a.fail = true;
        a.store_response = true;
        a.xport = VORN_XPORT_TIMEOUT;
        a.has_err = true;
        a.err = "fake: timeout after 10 s";
        rows.push_back({"timeout with text", a});
        a.xport = 0;
        a.has_err = false;
        rows.push_back({"failure without text", a});
        a.store_response = false;
        rows.push_back({"failure without response", a});
    }
    for (int status : {404, 500, 302, 0}) {
        vt::Answer a;
        a.status = status;
        a.content_length = 9;
        a.entity_length = -1;
        a.body = "not found";
        rows.push_back({"status", a});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.a.status));
        make({});
        new_requests();
        for (int round = 0; round < 2; round++) {
            t.push(row.a);
            Reply r = ask(layer, 0, 5000, 5099);
            EXPECT_EQ(new_requests(), (Reqs{"4096-8191"}));
            if (row.a.fail) {
                EXPECT_NE(r.rc, 0);
                EXPECT_EQ(r.response, row.a.store_response);
                if (row.a.store_response) {
                    EXPECT_EQ(r.xport, row.a.xport);
                    EXPECT_EQ(r.err, row.a.has_err ? row.a.err : "(null)");
                }
            } else {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.status, row.a.status);
                EXPECT_EQ(r.content_length, 9);
                EXPECT_EQ(r.body, "not found");
            }
        }
        // The honest answer after them is cached as usual.
        EXPECT_EQ(ask(layer, 0, 5000, 5099).body, bytes(5000, 5099));
        EXPECT_EQ(ask(layer, 0, 5000, 5099).body, bytes(5000, 5099));
        EXPECT_EQ(new_requests(), (Reqs{"4096-8191"}));
    }
}

// A 2xx the layer cannot keep is closed, the request asked again as it came
// and that answer passed on; the resource then goes straight through.
TEST_F(Layer, AnswersThatCannotBeKeptAreAskedAgainAsTheyCame) {
    struct Row {
        const char *name;
        int status;
        int64_t range_start, range_end, entity_length, content_length;
    } rows[] = {
        {"whole resource", 200, -1, -1, kSize, kSize},
        {"range elsewhere", 206, 4000, 8191, kSize, 4192},
        {"range past the end asked", 206, 4096, 9000, kSize, 4905},
        {"no entity length", 206, 4096, 8191, -1, 4096},
        {"content length off", 206, 4096, 8191, kSize, 4000},
        {"204", 204, -1, -1, -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make({});
        new_requests();
        vt::Answer a;
        a.status = row.status;
        a.range_start = row.range_start;
        a.range_end = row.range_end;
        a.entity_length = row.entity_length;
        a.content_length = row.content_length;
        a.body = std::string(16, 'x');
        t.push(a);
        vt::Answer second = a;
        second.body = "as the server sent it";
        t.push(second);
        Reply r = ask(layer, 0, 5000, 5099);
        EXPECT_EQ(new_requests(), (Reqs{"4096-8191", "5000-5099"}));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.range_start, row.range_start);
        EXPECT_EQ(r.entity_length, row.entity_length);
        EXPECT_EQ(r.body, "as the server sent it");
        // From now on this resource is passed through, one request each.
        EXPECT_EQ(ask(layer, 0, 5000, 5099).body, bytes(5000, 5099));
        EXPECT_EQ(new_requests(), (Reqs{"5000-5099"}));
        EXPECT_EQ(stats(layer).passed, 2u);
    }
}

// A changed entity length drops every block of the resource: nothing of
// the old version is served after it was seen.
TEST_F(Layer, ChangedEntityLengthDropsTheResource) {
    vorn_cache_options o{};
    o.max_readahead = -1;  // the requests as asked
    make(o);
    ASSERT_EQ(ask(layer, 0, 0, 8191).body, bytes(0, 8191));
    ASSERT_EQ(ask(layer, 1, -1, -1).status, 200);  // answered from memory
    std::string v2 = vt::pattern(50000, 9);
    t.serve(v2);
    new_requests();
    Reply r = ask(layer, 0, 20000, 20099);  // a miss meets the new version
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.entity_length, 50000);
    EXPECT_EQ(r.body, v2.substr(20000, 100));
    EXPECT_EQ(new_requests(), (Reqs{"16384-20479", "16384-20479"}));
    EXPECT_EQ(stats(layer).dropped, 2u);
    // The blocks of the old version are gone, and so is its probe answer.
    EXPECT_EQ(ask(layer, 0, 0, 99).body, v2.substr(0, 100));
    Reply p = ask(layer, 1, -1, -1);
    EXPECT_EQ(p.entity_length, 50000);
    EXPECT_EQ(new_requests(), (Reqs{"0-4095"}));

    // A 416 stating another length drops the resource too.
    t.serve(data.substr(0, 10000));
    Reply past = ask(layer, 0, 30000, 30099);
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.entity_length, 10000);
    EXPECT_EQ(new_requests(), (Reqs{"28672-32767"}));
    EXPECT_EQ(ask(layer, 0, 0, 99).body, data.substr(0, 100));
    EXPECT_EQ(new_requests(), (Reqs{"0-4095"}));
}

// A body that breaks off keeps the blocks that arrived whole; the rest is
// asked for again, and a fetch that brings no whole block leaves the
// request to the inner transport.
TEST_F(Layer, BrokenBodiesKeepOnlyWholeBlocks) {
    vorn_cache_options o{};
    o.max_readahead = -1;  // the requests as asked
    make(o);
    vt::Answer a = vt::honest_answer(data, vorn_request{"", 0, 0, 8191, nullptr, 0});
    a.fail_read_after = 5000;
    t.push(a);
    Reply r = ask(layer, 0, 0, 8191);
    EXPECT_EQ(r.body, bytes(0, 8191));
    EXPECT_EQ(new_requests(), (Reqs{"0-8191", "4096-8191"}));

    vt::Answer cut = vt::honest_answer(data, vorn_request{"", 0, 40960, 45055, nullptr, 0});
    cut.body.resize(3000);  // ends early: no whole block
    t.push(cut);
    vt::Answer cut2 = cut;
    cut2.body.resize(100);
    t.push(cut2);
    r = ask(layer, 0, 41000, 41999);
    EXPECT_EQ(new_requests(), (Reqs{"40960-45055", "41000-41999"}));
    EXPECT_EQ(r.body, cut2.body);  // what the inner transport gave for the request
    EXPECT_EQ(stats(layer).passed, 1u);
}

// Through the core in block mode: a sequential scan's fetches grow by
// doubling up to the cap, and scattered reads fetch only their blocks.
TEST_F(Layer, ReadAheadGrowsForRunsOnly) {
    vorn_cache_options o{};
    o.max_readahead = 64 * 1024;
    make(o);
    vorn_handle *h = vorn_open(&layer, "mem:r");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    std::string got;
    char buf[1000];
    size_t n = 0;
    while (vorn_read(h, buf, sizeof buf, &n) == 0 && n > 0) got.append(buf, n);
    EXPECT_EQ(got, data);
    std::vector<int64_t> sizes;
    for (const vt::Request &q : t.requests) sizes.push_back(q.end - q.start + 1);
    // 8192 asked, then 16 KiB, 32 KiB more, up to 64 KiB more.
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 8192);
    EXPECT_EQ(sizes[1], 8192 + 16384);
    for (size_t i = 2; i < sizes.size(); i++) EXPECT_LE(sizes[i], 8192 + 65536) << i;
    EXPECT_LE(t.requests.size(), 5u + kSize / 65536);
    EXPECT_LE(t.requests.size(), (size_t)vorn_stat_requests(h) / 2);
    vorn_close(h);

    // Scattered reads, each more than 64 KiB from the others: every fetch
    // is at most the aligned blocks of its 8192.
    const std::string big = vt::pattern(4 << 20, 12);
    t.serve(big);
    make(o);
    new_requests();
    h = vorn_open(&layer, "mem:big");
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    static const int64_t offs[] = {500000, 70001, 3900000, 300000, 2000000, 1234567, 3000000, 1};
    for (int64_t off : offs) {
        ASSERT_EQ(vorn_read_at(h, off, buf, 500, &n), 0);
        EXPECT_TRUE(std::string(buf, n) == big.substr((size_t)off, 500));
    }
    for (const std::string &q : new_requests()) {
        int64_t s = std::stoll(q), e = std::stoll(q.substr(q.find('-') + 1));
        EXPECT_LE(e - s + 1, 3 * 4096) << q;
        EXPECT_EQ(s % 4096, 0) << q;
    }
    vorn_close(h);
}

// Small reads far apart in file order (an archive's member headers) are
// not a scan: no read-ahead grows over their gaps, so the layer fetches
// little more than the blocks they touch.
TEST_F(Layer, SparseForwardReadsGetNoReadAhead) {
    const std::string big = vt::pattern(4 << 20, 13);
    t.serve(big);
    make(vorn_cache_options{});
    new_requests();
    vorn_handle *h = vorn_open(&layer, "mem:sparse");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    ASSERT_EQ(vorn_set_cache_size(h, 1024), 0);
    char buf[1000];
    size_t n = 0;
    const int kReads = 100;
    for (int i = 0; i < kReads; i++) {
        const int64_t off = int64_t(i) * 32768 + 100;
        ASSERT_EQ(vorn_read_at(h, off, buf, sizeof buf, &n), 0);
        ASSERT_EQ(std::string(buf, n), big.substr((size_t)off, sizeof buf));
    }
    int64_t fetched = 0;
    for (const std::string &q : new_requests()) {
        int64_t s = std::stoll(q), e = std::stoll(q.substr(q.find('-') + 1));
        fetched += e - s + 1;
    }
    // The blocks touched, and the first read-ahead before the run is seen
    // to be sparse; reading ahead over the gaps would fetch ~3 MiB.
    EXPECT_LE(fetched, int64_t(kReads) * 4096 + 64 * 1024);
    vorn_close(h);
}

// A reader near the end (a footer, then the directory before it) reads on
// to the end, or to the tail already held, in one request: each of these
// steps would otherwise be a round trip of its own. Far from the end, and
// with read-ahead off, a read brings only its blocks.
TEST_F(Layer, ReadsNearTheEndBringTheRest) {
    const int64_t L = 1 << 20;
    const std::string big = vt::pattern(L, 17);
    t.serve(big);
    struct Step {
        int64_t start, end;
        Reqs inner;
    };
    struct Row {
        const char *what;
        int64_t max_readahead;
        std::vector<Step> steps;
    } rows[] = {
        {"read-ahead on",
         0,
         {
             {0, 4095, {"0-4095"}},                         // far from the end
             {L - 20000, L - 19000, {"1028096-1048575"}},   // the footer: on to the end
             {L - 100, L - 1, {}},                          // held
             {L - 200000, L - 195905, {"847872-856063"}},   // the directory: its blocks
             {L - 195904, L - 191809, {"856064-1028095"}},  // going on: up to the tail held
             {L - 191808, L - 20001, {}},                   // the whole directory held
         }},
        {"read-ahead off",
         -1,
         {
             {L - 20000, L - 19000, {"1028096-1032191"}},
             {L - 200000, L - 195905, {"847872-856063"}},
             {L - 195904, L - 191809, {"856064-860159"}},
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_cache_options o{};
        o.max_readahead = row.max_readahead;
        make(o);
        new_requests();
        for (const Step &st : row.steps) {
            SCOPED_TRACE(std::to_string(st.start) + "-" + std::to_string(st.end));
            Reply r = ask(layer, 0, st.start, st.end, "mem:zip");
            ASSERT_EQ(r.rc, 0);
            EXPECT_TRUE(r.body == big.substr((size_t)st.start, (size_t)(st.end - st.start + 1)));
            EXPECT_EQ(new_requests(), st.inner);
        }
    }
}

// A stream left in the middle of a large window drops the rest of it, but
// what it delivered stays cached, the block it stopped in included: a second
// handle on the same trace makes no request.
TEST_F(Layer, SecondHandleRepeatsAStreamLeftMidWindow) {
    const std::string big = vt::pattern(4 << 20, 14);
    t.serve(big);
    make({});
    auto trace = [&](vorn_handle *h) {
        std::string out;
        char buf[5000];
        size_t n = 0;
        while (out.size() < 300001) {
            size_t want = std::min(sizeof buf, size_t(300001) - out.size());
            EXPECT_EQ(vorn_read(h, buf, want, &n), 0);
            if (n == 0) break;
            out.append(buf, n);
        }
        EXPECT_EQ(vorn_seek(h, 3000000, 0), 0);  // far ahead: the stream is left
        EXPECT_EQ(vorn_read(h, buf, 100, &n), 0);
        out.append(buf, n);
        return out;
    };
    vorn_handle *a = vorn_open(&layer, "mem:left");
    ASSERT_NE(a, nullptr);
    const std::string first = trace(a);
    EXPECT_TRUE(first == big.substr(0, 300001) + big.substr(3000000, 100));
    vorn_close(a);
    const uint64_t before = stats(layer).inner_requests;
    vorn_handle *b = vorn_open(&layer, "mem:left");
    EXPECT_TRUE(trace(b) == first);
    EXPECT_EQ(stats(layer).inner_requests, before);
    vorn_close(b);
}

// A second handle repeating what a first one read makes no request, in
// either strategy; its bytes are the same.
TEST_F(Layer, SecondHandleOnAFinishedTraceMakesNoRequest) {
    auto trace = [&](vorn_handle *h) {
        std::string out;
        char buf[5000];
        size_t n = 0;
        int64_t len = 0;
        EXPECT_EQ(vorn_length(h, &len), 0);
        EXPECT_EQ(len, kSize);
        for (int64_t off : {0ll, 70000ll, 99000ll, 20000ll, 20000ll + 5000ll, 41000ll}) {
            EXPECT_EQ(vorn_read_at(h, off, buf, sizeof buf, &n), 0);
            out.append(buf, n);
        }
        EXPECT_EQ(vorn_seek(h, -100, 2), 0);
        EXPECT_EQ(vorn_read(h, buf, 100, &n), 0);
        out.append(buf, n);
        return out;
    };
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        make({});
        vorn_handle *a = vorn_open(&layer, "mem:r");
        ASSERT_EQ(vorn_set_strategy(a, strategy), 0);
        std::string first = trace(a);
        uint64_t asked = vorn_stat_requests(a);
        vorn_close(a);
        uint64_t before = stats(layer).inner_requests;
        vorn_handle *b = vorn_open(&layer, "mem:r");
        ASSERT_EQ(vorn_set_strategy(b, strategy), 0);
        EXPECT_TRUE(trace(b) == first);
        EXPECT_EQ(stats(layer).inner_requests, before);
        EXPECT_EQ(vorn_stat_requests(b), asked);  // the core asked, the layer answered
        vorn_close(b);
    }
}

TEST_F(Layer, OptionsAreChecked) {
    struct Row {
        int64_t budget;
        int32_t block, readahead, parallel;
        bool ok;
    } rows[] = {
        {0, 0, 0, 0, true},        {-1, 0, 0, 0, false},
        {0, 1000, 0, 0, false},    {0, 256, 0, 0, false},
        {0, 512, 0, 0, true},      {0, 1 << 24, 0, 0, true},
        {0, 1 << 25, 0, 0, false}, {4096, 0, 0, 0, true},
        {4095, 0, 0, 0, false},    {0, 0, -1, 0, true},
        {0, 0, 0, 64, true},       {0, 0, 0, 65, false},
        {0, 0, 0, -1, false},      {1 << 20, 1 << 20, 0, 0, true},
    };
    for (const Row &row : rows) {
        vorn_cache_options o{};
        o.budget = row.budget;
        o.block_size = row.block;
        o.max_readahead = row.readahead;
        o.parallel = row.parallel;
        vorn_backend b = vorn_backend_cache(&inner, &o);
        EXPECT_EQ(b.open != nullptr, row.ok)
            << row.budget << " " << row.block << " " << row.readahead << " " << row.parallel;
        vorn_backend_cache_free(&b);
        EXPECT_EQ(b.ctx, nullptr);
    }
    vorn_backend no_read = inner;
    no_read.read = nullptr;
    EXPECT_EQ(vorn_backend_cache(&no_read, nullptr).open, nullptr);
    EXPECT_EQ(vorn_backend_cache(nullptr, nullptr).open, nullptr);
    vorn_backend_cache_free(nullptr);
    vorn_cache_counts c;
    EXPECT_EQ(vorn_cache_stats(nullptr, &c), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_stats(&layer, nullptr), VORN_E_INVALID_ARG);
}

}  // namespace
