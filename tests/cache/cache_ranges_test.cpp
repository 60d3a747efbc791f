// The layer over a transport that asks for several ranges in one request:
// a prefetch's spans in few requests, every way such an answer can be
// wrong falling back to one request per span (and not asked again), reads
// at a steady spacing (bounded, or each the first of a stream) predicted
// and fetched ahead of their reader, and readers on many threads sharing
// those fetches.
#include "layer_counts.h"
#include "script_transport.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kBlock = 4096;

struct Layer {
    vt::ScriptTransport t;
    std::string data;
    vorn_backend inner;
    vorn_backend layer;
    explicit Layer(int64_t size, vorn_cache_options o = {}) : data(vt::pattern(size, 7)) {
        t.serve(data);
        inner = t.backend();
        o.open_ranges = vt::ScriptTransport::open_ranges;
        layer = vorn_backend_cache(&inner, &o);
    }
    ~Layer() { vorn_backend_cache_free(&layer); }
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    int prefetch(const std::vector<vorn_cache_range> &r) {
        return vorn_cache_prefetch(&layer, "mem:r", nullptr, 0, r.data(), r.size());
    }
    // Bounded GETs of one range each (block mode without the core's
    // cache); true when every byte is right.
    bool read_back(const std::vector<vorn_cache_range> &rs) {
        vorn_handle *h = vorn_open(&layer, "mem:r");
        vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        vorn_set_cache_size(h, 0);
        bool ok = h != nullptr;
        std::string buf;
        for (const vorn_cache_range &r : rs) {
            buf.assign((size_t)r.length, '\0');
            size_t n = 0;
            if (!ok || vorn_read_at(h, r.offset, &buf[0], buf.size(), &n) != 0 || n != buf.size() ||
                buf != data.substr((size_t)r.offset, n)) {
                ok = false;
                break;
            }
        }
        vorn_close(h);
        return ok;
    }
    // The same reads as open-ended GETs on the layer (stream mode: the
    // core reopens at each forward skip), one read each, then a close;
    // true when every byte is right.
    bool read_streams(const std::vector<vorn_cache_range> &rs) {
        std::string buf;
        for (const vorn_cache_range &r : rs) {
            const vorn_request req{"mem:r", 0, r.offset, -1, nullptr, 0};
            vorn_response *resp = nullptr;
            if (layer.open(layer.ctx, &req, &resp) != 0 || !resp) return false;
            buf.assign((size_t)r.length, '\0');
            size_t got = 0, n = 0;
            while (got < buf.size() && layer.read(resp, &buf[got], buf.size() - got, &n) == 0 && n)
                got += n;
            layer.close(resp);
            if (got != buf.size() || buf != data.substr((size_t)r.offset, got)) return false;
        }
        return true;
    }
    // Frees the layer (every fetch in flight ends); was every inner
    // response closed once?
    bool closed_once() {
        vorn_backend_cache_free(&layer);
        return t.each_closed_once();
    }
    // Bounded GETs the inner transport was asked, one range each.
    size_t singles() {
        std::lock_guard<std::recursive_mutex> g(t.mu);
        return (size_t)std::count_if(t.requests.begin(), t.requests.end(),
                                     [](const vt::Request &r) { return !r.head && r.start >= 0; });
    }
    size_t multis() {
        std::lock_guard<std::recursive_mutex> g(t.mu);
        return t.range_requests.size();
    }
    // Was the body of a multi-range answer read?
    bool multi_was_read() {
        std::lock_guard<std::recursive_mutex> g(t.mu);
        for (const std::string &e : t.log) {
            if (e.compare(0, 12, "open_ranges#") != 0) continue;
            const std::vector<std::string> ops = t.ops_on(std::stoi(e.substr(12)));
            if (std::find(ops.begin(), ops.end(), "read") != ops.end()) return true;
        }
        return false;
    }
    // Every byte asked for, by any request.
    int64_t bytes_asked() {
        std::lock_guard<std::recursive_mutex> g(t.mu);
        int64_t n = 0;
        for (const vt::Request &r : t.requests)
            if (!r.head && r.start >= 0)
                n += std::min<int64_t>(r.end, (int64_t)data.size() - 1) - r.start + 1;
        return n + multi_bytes();
    }
    // Every byte the multi-range requests asked for.
    int64_t multi_bytes() {
        std::lock_guard<std::recursive_mutex> g(t.mu);
        int64_t n = 0;
        for (const auto &req : t.range_requests)
            for (const vorn_range &r : req) n += r.length;
        return n;
    }
};

// n ranges of len bytes, every step bytes from first.
std::vector<vorn_cache_range> spaced(int n, int64_t first, int64_t step, int64_t len) {
    std::vector<vorn_cache_range> r;
    for (int i = 0; i < n; i++) r.push_back({first + i * step, len});
    return r;
}

// The bytes of the blocks holding the ranges.
int64_t block_bytes(const std::vector<vorn_cache_range> &rs, int64_t size) {
    std::vector<int64_t> blocks;
    for (const vorn_cache_range &r : rs)
        for (int64_t b = r.offset / kBlock; b <= (r.offset + r.length - 1) / kBlock; b++)
            blocks.push_back(b);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    int64_t n = 0;
    for (int64_t b : blocks) n += std::min(kBlock, size - b * kBlock);
    return n;
}

// A prefetch's spans go in multi-range requests: after the first span
// (fetched alone when the resource's length is not known yet), one
// request per 256 spans, or per about 16 MiB for calls of many bytes,
// asking for nothing but the spans' missing blocks; every read of them
// afterwards comes from memory.
TEST(CacheRanges, PrefetchAsksManySpansInFewRequests) {
    struct Row {
        const char *name;
        int64_t size;
        bool length_known;  // a read before the prefetch brought the length
        std::vector<vorn_cache_range> ranges;
        int max_ranges;  // the transport's, 0 = any
        size_t multis;
    } rows[] = {
        {"50 small spans", 4 << 20, true, spaced(50, 1000, 40000, 5000), 0, 1},
        {"length not known yet", 4 << 20, false, spaced(50, 1000, 40000, 5000), 0, 1},
        {"300 spans", 4 << 20, true, spaced(300, 0, 12288, 100), 0, 2},
        {"50 x 256 KiB", 16 << 20, true, spaced(50, 70000, 300000, 256 << 10), 0, 1},
        {"70 x 256 KiB", 24 << 20, true, spaced(70, 70000, 340000, 256 << 10), 0, 2},
        {"the transport sends 16 at most", 4 << 20, true, spaced(50, 1000, 40000, 5000), 16, 5},
        {"the last block cut at the end", 100000, false, {{10, 10}, {99990, 10}}, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Layer s(row.size);
        s.t.max_ranges = row.max_ranges;
        if (row.length_known) {
            ASSERT_TRUE(s.read_back({{row.size - 10, 10}}));
        }
        const size_t before = s.singles();
        ASSERT_EQ(s.prefetch(row.ranges), 0);
        EXPECT_EQ(s.multis(), row.multis);
        EXPECT_EQ(s.singles() - before, row.length_known ? 0u : 1u);
        for (const auto &req : s.t.range_requests)
            if (row.max_ranges > 0) {
                EXPECT_LE(req.size(), (size_t)row.max_ranges);
            }
        std::vector<vorn_cache_range> rest(row.ranges.begin() + (row.length_known ? 0 : 1),
                                           row.ranges.end());
        EXPECT_EQ(s.multi_bytes(), block_bytes(rest, row.size));
        vorn_cache_counts c = stats(s.layer);
        EXPECT_EQ(c.inner_requests, s.singles() + s.multis());
        EXPECT_EQ((int64_t)c.prefetched_bytes, block_bytes(row.ranges, row.size));
        // Read back, none of them fetches (the reads' own spacing may have
        // reads past them predicted).
        EXPECT_TRUE(s.read_back(row.ranges));
        EXPECT_EQ(stats(s.layer).misses, c.misses);
        EXPECT_TRUE(s.closed_once());
    }
}

// Blocks already cached are not asked again: the request asks for the
// missing blocks around them, as ranges that never touch.
TEST(CacheRanges, PrefetchAsksOnlyMissingBlocks) {
    Layer s(1 << 20);
    ASSERT_TRUE(s.read_back({{8192, 100}, {40000, 10}}));  // blocks 2 and 9
    ASSERT_EQ(s.prefetch({{0, 12 * kBlock}, {20 * kBlock, 10}}), 0);
    ASSERT_EQ(s.multis(), 1u);
    const std::vector<vorn_range> &asked = s.t.range_requests[0];
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const vorn_range &r : asked) got.push_back({r.offset, r.length});
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 2 * kBlock},
                                                             {3 * kBlock, 6 * kBlock},
                                                             {10 * kBlock, 2 * kBlock},
                                                             {20 * kBlock, kBlock}}));
    EXPECT_TRUE(s.read_back({{0, 12 * kBlock}, {20 * kBlock, 10}}));
}

// Every answer other than the one asked for is closed unread; the spans
// are then fetched one by one, every byte right, blocks that arrived
// whole before a body broke off kept, and the origin is not asked for
// several ranges again.
TEST(CacheRanges, WrongAnswersFallBackToOneRequestPerSpan) {
    using Lie = std::function<void(vt::Answer &, const std::vector<vorn_range> &)>;
    struct Row {
        const char *name;
        Lie lie;
        bool unread;        // closed without a read
        size_t kept_spans;  // spans received whole before it broke
    } rows[] = {
        {"the whole resource",
         [](vt::Answer &a, const std::vector<vorn_range> &) {
             a.status = 200;
             a.range_start = a.range_end = -1;
         },
         true, 0},
        {"one range covering them all",
         [](vt::Answer &a, const std::vector<vorn_range> &) {
             a.content_length = a.range_end - a.range_start + 1;
         },
         true, 0},
        {"the first range only",
         [](vt::Answer &a, const std::vector<vorn_range> &r) {
             a.range_end = r[0].offset + r[0].length - 1;
             a.content_length = r[0].length;
             a.body.resize((size_t)r[0].length);
         },
         true, 0},
        {"no entity length",
         [](vt::Answer &a, const std::vector<vorn_range> &) { a.entity_length = -1; }, true, 0},
        {"an error status", [](vt::Answer &a, const std::vector<vorn_range> &) { a.status = 500; },
         true, 0},
        {"a body cut after two spans' blocks",
         [](vt::Answer &a, const std::vector<vorn_range> &) { a.fail_read_after = 2 * 8192 + 100; },
         false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Layer s(4 << 20);
        s.t.ranges_responder = [&](const vorn_request &, const std::vector<vorn_range> &r) {
            vt::Answer a = vt::honest_ranges(s.data, r);
            row.lie(a, r);
            return a;
        };
        ASSERT_TRUE(s.read_back({{(4 << 20) - 10, 10}}));
        const size_t before = s.singles();
        // Spans of two blocks each (5000 bytes from 1000 past a block's start).
        std::vector<vorn_cache_range> r = spaced(10, 1000 + 2 * kBlock, 40000, 5000);
        for (vorn_cache_range &x : r) x.offset -= x.offset % kBlock - 1000;
        ASSERT_EQ(s.prefetch(r), 0);
        EXPECT_EQ(s.multis(), 1u);
        EXPECT_EQ(s.singles() - before, r.size() - row.kept_spans);
        if (row.unread) {
            EXPECT_FALSE(s.multi_was_read());
        }
        EXPECT_TRUE(s.read_back(r));
        // Later prefetches and reads ask one range at a time.
        ASSERT_EQ(s.prefetch(spaced(5, 2 << 20, 50000, 100)), 0);
        EXPECT_EQ(s.multis(), 1u);
        EXPECT_TRUE(s.read_back(spaced(5, 2 << 20, 50000, 100)));
        EXPECT_TRUE(s.closed_once());
    }
}

// An answer of another version (another entity length) keeps none of its
// bytes and says so, like a single fetch meeting one.
TEST(CacheRanges, AnswerOfAnotherVersionIsNotKept) {
    Layer s(1 << 20);
    s.t.ranges_responder = [&](const vorn_request &, const std::vector<vorn_range> &r) {
        vt::Answer a = vt::honest_ranges(s.data, r);
        a.entity_length += 1;
        return a;
    };
    ASSERT_TRUE(s.read_back({{(1 << 20) - 10, 10}}));
    EXPECT_NE(s.prefetch(spaced(4, 0, 50000, 100)), 0);
    EXPECT_EQ(stats(s.layer).prefetched_bytes, 0u);
    EXPECT_TRUE(s.closed_once());
}

// Reads like a zip listing's member headers: 1 KiB every ~31.8 KB, the
// spacing off by a few bytes from one to the next.
std::vector<vorn_cache_range> header_trace(int n, int64_t from) {
    std::vector<vorn_cache_range> r;
    int64_t at = from;
    for (int i = 0; i < n; i++) {
        r.push_back({at, 1024});
        at += 31795 + (i * 7) % 5 - 2;
    }
    return r;
}

// The ways a trace is read: bounded GETs, or open-ended ones (a stream
// opened at each read, one read each, then closed), whose first reads go
// to the same prediction.
struct Mode {
    const char *name;
    bool (Layer::*read)(const std::vector<vorn_cache_range> &);
};
const Mode kModes[] = {{"bounded reads", &Layer::read_back}, {"streams", &Layer::read_streams}};

// Reads at a steady spacing are predicted: after a few, the next ones'
// blocks come in multi-range requests ahead of the reader (a stream's
// first read waiting for the predicted fetch holding its bytes), so the
// whole trace costs far fewer requests than reads, every byte right.
TEST(CacheRanges, SteadySpacingIsFetchedAhead) {
    const int kReads = 300;
    const std::vector<vorn_cache_range> trace = header_trace(kReads, 1234);
    const int64_t size = trace.back().offset + 100000;
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        Layer s(size);
        ASSERT_TRUE(s.read_back({{size - 22, 22}}));  // the end record first
        ASSERT_TRUE((s.*m.read)(trace));
        vorn_cache_counts c = stats(s.layer);
        EXPECT_LE(c.inner_requests, 20u);
        EXPECT_GE(s.multis(), 3u);
        // The predicted reads' bytes only (blocks kept partial), not the
        // gaps between them nor the rest of their blocks.
        EXPECT_LT((int64_t)c.inner_bytes, block_bytes(trace, size) / 2);
        EXPECT_TRUE(s.closed_once());
    }
}

// A read off the spacing ends the prediction: reads after it at an
// irregular spacing are asked one by one, and no multi-range request
// reaches them.
TEST(CacheRanges, BrokenSpacingStopsPredicting) {
    const std::vector<vorn_cache_range> steady = header_trace(12, 0);
    std::vector<vorn_cache_range> irregular;
    int64_t at = 100 * 31795;
    for (int i = 0; i < 12; i++) {  // farther apart than any read-through
        irregular.push_back({at, 1024});
        at += i % 2 ? 100 * kBlock : 250 * kBlock + 600;
    }
    const int64_t size = at + 100000;
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        Layer s(size);
        ASSERT_TRUE(s.read_back({{size - 22, 22}}));
        ASSERT_TRUE((s.*m.read)(steady));
        EXPECT_EQ(s.multis(), 1u);  // the steady reads were predicted
        const size_t singles = s.singles();
        ASSERT_TRUE((s.*m.read)(irregular));
        EXPECT_EQ(s.singles() - singles, irregular.size());
        vorn_backend_cache_free(&s.layer);  // every fetch in flight ends
        for (const auto &req : s.t.range_requests)
            for (const vorn_range &r : req) EXPECT_LT(r.offset, irregular.front().offset - kBlock);
        EXPECT_TRUE(s.t.each_closed_once());
    }
}

// No prediction over an origin that answered several ranges otherwise:
// the trace goes one request per read, every byte right.
TEST(CacheRanges, NoPredictionFromAnOriginThatRefused) {
    const std::vector<vorn_cache_range> trace = header_trace(60, 5000);
    const int64_t size = trace.back().offset + 100000;
    Layer s(size);
    s.t.ranges_responder = [&](const vorn_request &req, const std::vector<vorn_range> &) {
        return vt::honest_answer(s.data, req);  // one range, first to last
    };
    ASSERT_TRUE(s.read_back({{size - 22, 22}}));
    ASSERT_TRUE(s.read_back(trace));
    vorn_backend_cache_free(&s.layer);
    EXPECT_EQ(s.multis(), 1u);
    EXPECT_TRUE(s.closed_once());
}

// Threads reading the same spaced trace and prefetching the same spans at
// once share the fetches: every byte right, and the bytes asked are about
// those of one reader, not one reader's each.
TEST(CacheRanges, ConcurrentReadersShareTheFetches) {
    const std::vector<vorn_cache_range> trace = header_trace(200, 777);
    const int64_t size = trace.back().offset + 100000;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "prefetch" : "trace");
        Layer s(size);
        ASSERT_TRUE(s.read_back({{size - 22, 22}}));
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; i++)
            threads.emplace_back([&] {
                if (round == 1 && s.prefetch(trace) != 0) bad++;
                if (!s.read_back(trace)) bad++;
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(bad.load(), 0);
        vorn_backend_cache_free(&s.layer);
        EXPECT_LE(s.bytes_asked(), 2 * block_bytes(trace, size));
        EXPECT_TRUE(s.closed_once());
    }
}

}  // namespace
