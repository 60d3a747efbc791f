// vorn_cache_prefetch: ranges merged into few inner requests, made in
// parallel, nothing cached asked again, reads afterwards served from
// memory; failing and impossible prefetches say why.
#include "counting_transport.h"
#include "script_transport.h"  // vt::pattern
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSize = 1 << 20;

const std::string &payload() {
    static const std::string p = vt::pattern(kSize, 33);
    return p;
}

struct Layered {
    vorn_backend fake;
    vt::CountingTransport counting;
    vorn_backend inner;
    vorn_backend layer;
    explicit Layered(int flags = 0, vorn_cache_options o = {})
        : fake(vorn_backend_fake_mode(payload().data(), payload().size(), flags)),
          counting(fake),
          inner(counting.backend()),
          layer(vorn_backend_cache(&inner, &o)) {}
    ~Layered() {
        vorn_backend_cache_free(&layer);
        vorn_backend_fake_free(&fake);
    }
    int prefetch(std::vector<vorn_cache_range> r) {
        return vorn_cache_prefetch(&layer, "mem:p", nullptr, 0, r.data(), r.size());
    }
    vorn_cache_counts stats() {
        vorn_cache_counts c{};
        EXPECT_EQ(vorn_cache_stats(&layer, &c), 0);
        return c;
    }
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const vt::Seen &s : counting.requests())
            out.push_back(std::to_string(s.start) + "-" + std::to_string(s.end));
        return out;
    }
    // Reads each range on a block-mode handle without a cache of its own,
    // so the core asks for exactly the range; true when all bytes are right.
    bool read_back(const std::vector<vorn_cache_range> &rs) {
        vorn_handle *h = vorn_open(&layer, "mem:p");
        vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        vorn_set_cache_size(h, 0);
        bool ok = true;
        std::vector<unsigned char> buf(1 << 16);
        for (const vorn_cache_range &r : rs)
            for (int64_t at = r.offset; at < r.offset + r.length;) {
                size_t n = 0;
                size_t len =
                    (size_t)std::min<int64_t>((int64_t)buf.size(), r.offset + r.length - at);
                if (vorn_read_at(h, at, buf.data(), len, &n) != 0 || n == 0 ||
                    memcmp(buf.data(), payload().data() + at, n) != 0) {
                    ok = false;
                    break;
                }
                at += (int64_t)n;
            }
        vorn_close(h);
        return ok;
    }
};

using Strs = std::vector<std::string>;

TEST(CachePrefetch, OverlappingAndNearRangesAreFetchedOnce) {
    Layered s;
    std::vector<vorn_cache_range> r = {{5000, 10000}, {0, 10000}, {14000, 100}, {40000, 10}};
    EXPECT_EQ(s.prefetch(r), 0);
    EXPECT_EQ(s.ranges(), (Strs{"0-40959"}));  // within 64 KiB of each other: one request
    EXPECT_EQ(s.stats().prefetched_bytes, 40960u);
    // Again: everything is in, nothing is asked.
    EXPECT_EQ(s.prefetch(r), 0);
    EXPECT_EQ(s.counting.count(), 1u);
    uint64_t hits = s.stats().hits;
    EXPECT_TRUE(s.read_back(r));
    EXPECT_EQ(s.counting.count(), 1u);
    EXPECT_GT(s.stats().hits, hits);
    // Partly cached: only the missing blocks are asked for.
    EXPECT_EQ(s.prefetch({{30000, 20000}}), 0);
    EXPECT_EQ(s.ranges().back(), "40960-53247");
}

// Every span of a call is asked at once, up to `parallel` (64 by default):
// all of them wait at the gate together, and no further one is asked
// before one of them ends.
TEST(CachePrefetch, RangesFarApartAreInFlightTogether) {
    struct Row {
        int32_t parallel;
        int ranges;
        size_t together;
    } rows[] = {{4, 6, 4}, {0, 51, 51}, {0, 70, 64}, {64, 64, 64}, {1, 3, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.parallel) + " " + std::to_string(row.ranges));
        vorn_cache_options o{};
        o.parallel = row.parallel;
        o.prefetch_gap = -1;
        Layered s(0, o);
        std::vector<vorn_cache_range> r;
        for (int i = 0; i < row.ranges; i++) r.push_back({i * 12288 + 100, 5000});  // 2 blocks each
        s.counting.close_gate();
        int rc = -1;
        std::thread t([&] { rc = s.prefetch(r); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s.counting.waiting() < (int)row.together && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a further one would show
        EXPECT_EQ(s.counting.count(), row.together);
        s.counting.open_gate();
        t.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s.counting.count(), (size_t)row.ranges);
        EXPECT_EQ(s.stats().prefetched_bytes, (uint64_t)row.ranges * 8192);
        EXPECT_TRUE(s.read_back(r));
        EXPECT_EQ(s.counting.count(), (size_t)row.ranges);
    }
}

// A span longer than the largest fetch (a quarter of the budget) is split.
TEST(CachePrefetch, LongSpansAreSplit) {
    vorn_cache_options o{};
    o.budget = 64 * 4096;
    Layered s(0, o);
    EXPECT_EQ(s.prefetch({{0, 40 * 4096}}), 0);
    Strs got = s.ranges();
    std::sort(got.begin(), got.end());  // made in parallel
    EXPECT_EQ(got, (Strs{"0-65535", "131072-163839", "65536-131071"}));
    // More than the budget at once cannot be held: refused before any request.
    EXPECT_EQ(s.prefetch({{200000, 65 * 4096}}), VORN_E_OOM);
    EXPECT_EQ(s.counting.count(), 3u);
}

TEST(CachePrefetch, RangesPastTheEndAreCut) {
    Layered s;
    EXPECT_EQ(s.prefetch({{kSize - 100, 5000}}), 0);
    EXPECT_EQ(s.prefetch({{kSize + 10000, 10}}), 0);  // known now: no request
    EXPECT_EQ(s.counting.count(), 1u);
    EXPECT_TRUE(s.read_back({{kSize - 100, 100}}));
    Layered fresh;
    EXPECT_EQ(fresh.prefetch({{kSize + 10000, 10}}), 0);  // a 416 says it is past the end
    EXPECT_EQ(fresh.counting.count(), 1u);
}

TEST(CachePrefetch, FailuresSayWhy) {
    struct Row {
        const char *name;
        int flags;
        int code;
    } rows[] = {
        {"404", VORN_FAKE_NOT_FOUND, VORN_E_NOT_FOUND},
        {"timeout", VORN_FAKE_TIMEOUT, VORN_E_TIMEOUT},
        {"dns", VORN_FAKE_DNS_FAIL, VORN_E_DNS},
        {"refused", VORN_FAKE_REFUSED, VORN_E_REFUSED},
        {"ranges ignored", VORN_FAKE_IGNORE_RANGE, VORN_E_NO_RANGES},
        {"no length", VORN_FAKE_UNKNOWN_LENGTH, VORN_E_NO_RANGES},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Layered s(row.flags);
        EXPECT_EQ(s.prefetch({{0, 100}, {500000, 100}}), row.code);
        EXPECT_EQ(s.stats().prefetched_bytes, 0u);
    }
}

TEST(CachePrefetch, ArgumentsAreChecked) {
    Layered s;
    vorn_cache_range ok[] = {{0, 10}}, bad_off[] = {{-1, 10}}, bad_len[] = {{0, -1}};
    EXPECT_EQ(vorn_cache_prefetch(nullptr, "mem:p", nullptr, 0, ok, 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, nullptr, nullptr, 0, ok, 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, nullptr, 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, bad_off, 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, bad_len, 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, ok, 0), 0);
    vorn_cache_range empty[] = {{100, 0}, {500000, 0}};  // nothing to fetch
    EXPECT_EQ(vorn_cache_prefetch(&s.layer, "mem:p", nullptr, 0, empty, 2), 0);
    EXPECT_EQ(s.counting.count(), 0u);
}

}  // namespace
