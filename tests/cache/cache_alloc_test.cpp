// Allocation failures in the layer, swept one call at a time as for the
// core: every run ends in the right bytes or an allowed failure, the layer
// stays usable, and nothing is left allocated once it is freed. And the
// budget holds: the block memory the layer has allocated never exceeds it.
#include "alloc_harness.h"
#include "script_transport.h"  // vt::pattern
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using alloc::sweep;

constexpr int64_t kSize = 200000;

const std::string &payload() {
    static const std::string p = vt::pattern(kSize, 17);
    return p;
}

class CacheAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        VORN_REQUIRE_ALLOC_HARNESS();
        (void)payload();
        fake = vorn_backend_fake(payload().data(), payload().size());
        ASSERT_NE(fake.open, nullptr);
        // glibc keeps the memory of finished threads for the next ones:
        // have it, for as many threads as prefetch runs at once (more than
        // the stream feeders a sweep has running while closed streams
        // finish), before anything is counted.
        vorn_cache_options o{};
        o.prefetch_gap = -1;
        vorn_backend layer = vorn_backend_cache(&fake, &o);
        vorn_cache_range r[8];
        for (int i = 0; i < 8; i++) r[i] = vorn_cache_range{i * 20000, 10};
        EXPECT_EQ(vorn_cache_prefetch(&layer, "mem:warm", nullptr, 0, r, 8), 0);
        vorn_backend_cache_free(&layer);
    }
    void TearDown() override {
        alloc::disarm();
        vorn_backend_fake_free(&fake);
    }
    vorn_backend fake{};
};

// A read of len at off on a fresh block-mode handle: true when the bytes
// are right; a failure must be an allowed one.
bool read_ok(const vorn_backend &layer, int64_t off, size_t len, int strategy) {
    vorn_handle *h = vorn_open(&layer, "mem:alloc");
    if (!h) return false;  // the core's own allocation
    vorn_set_strategy(h, strategy);
    static unsigned char buf[70000];
    size_t n = 0;
    int rc = vorn_read_at(h, off, buf, len, &n);
    bool ok = rc == 0 && n == len && memcmp(buf, payload().data() + off, n) == 0;
    if (rc != 0) {
        // A failed allocation is a failed open of the layer's or the
        // simulated transport's, or the core's cache (12).
        EXPECT_TRUE(rc == VORN_E_TRANSPORT || rc == VORN_E_OOM) << rc;
        EXPECT_TRUE(n == 0 || memcmp(buf, payload().data() + off, n) == 0);
    }
    vorn_close(h);
    return ok;
}

TEST_F(CacheAlloc, MakingTheLayer) {
    sweep("vorn_backend_cache", [&](long at) {
        alloc::arm(at);
        vorn_backend b = vorn_backend_cache(&fake, nullptr);
        alloc::disarm();
        bool fired = alloc::fired();
        EXPECT_EQ(b.open == nullptr, fired);
        vorn_backend_cache_free(&b);
        EXPECT_EQ(alloc::live(), 0) << "at " << at;
        return fired;
    });
}

TEST_F(CacheAlloc, ReadsProbesAndPrefetch) {
    vorn_cache_options o{};
    o.budget = 32 * 4096;  // evictions in the run too
    int points = sweep("reads through the layer", [&](long at) {
        alloc::arm(at);
        vorn_backend layer = vorn_backend_cache(&fake, &o);
        bool made = layer.open != nullptr;
        if (made) {
            read_ok(layer, 100, 5000, 0);  // miss
            read_ok(layer, 200, 1000, 0);  // hit
            for (int64_t off = 8192; off < 60000; off += 8192)
                read_ok(layer, off, 8192, 0);  // a run
            read_ok(layer, 150000, 30000, 0);  // large direct read
            read_ok(layer, 190000, 20000, 1);  // stream mode, passed on
            vorn_handle *h = vorn_open(&layer, "mem:alloc");
            int64_t len = 0;
            if (h) {
                int rc = vorn_length(h, &len);
                EXPECT_TRUE(rc == 0 ? len == kSize : rc == VORN_E_TRANSPORT) << rc;
                vorn_close(h);
            }
            vorn_cache_range r[] = {{100000, 20000}, {110000, 500}, {130000, 4000}};
            int rc = vorn_cache_prefetch(&layer, "mem:alloc", nullptr, 0, r, 3);
            EXPECT_TRUE(rc == 0 || rc == VORN_E_OOM || rc == VORN_E_TRANSPORT ||
                        rc == VORN_E_NO_RANGES)
                << rc;
        }
        alloc::disarm();
        bool fired = alloc::fired();
        if (made) {
            // Whatever failed, the layer still serves the right bytes.
            EXPECT_TRUE(read_ok(layer, 100, 5000, 0)) << "at " << at;
            EXPECT_TRUE(read_ok(layer, 100000, 30000, 0)) << "at " << at;
        } else {
            EXPECT_TRUE(fired);
        }
        vorn_backend_cache_free(&layer);
        EXPECT_EQ(alloc::live(), 0) << "at " << at;
        return fired;
    });
    EXPECT_GT(points, 20);
}

// Reads of every shape from several handles: the block data the layer holds
// stays within the budget, whatever is read.
TEST_F(CacheAlloc, TheBudgetHolds) {
    for (int64_t budget : {16 * 4096, 32 * 4096, 20 * 8192}) {
        for (int32_t block : {4096, 8192}) {
            vorn_cache_options o{};
            o.budget = budget;
            o.block_size = block;
            vorn_backend layer = vorn_backend_cache(&fake, &o);
            ASSERT_NE(layer.open, nullptr);
            vorn_handle *h[4];
            for (vorn_handle *&x : h) {
                x = vorn_open(&layer, "mem:budget");
                vorn_set_strategy(x, VORN_STRATEGY_BLOCK);
            }
            vorn_set_strategy(h[3], VORN_STRATEGY_STREAM);  // one reads through stream windows
            vorn_set_cache_size(h[1], 65536);
            alloc::arm();
            size_t peak = 0;
            unsigned seed = 1;
            static unsigned char buf[70000];
            for (int i = 0; i < 300; i++) {
                seed = seed * 1103515245u + 12345u;
                int64_t off = (seed >> 8) % kSize;
                size_t len = 1 + (seed >> 4) % 20000;
                size_t n = 0;
                EXPECT_EQ(vorn_read_at(h[i % 4], off, buf, len, &n), 0);
                size_t now = alloc::live_bytes();
                if (now > peak) peak = now;
            }
            // Sequential too, for the read-ahead.
            size_t n = 0;
            EXPECT_EQ(vorn_seek(h[2], 0, 0), 0);
            while (vorn_read(h[2], buf, 3000, &n) == 0 && n > 0) {
                size_t now = alloc::live_bytes();
                if (now > peak) peak = now;
            }
            alloc::disarm();
            vorn_cache_counts c;
            ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
            EXPECT_GT(c.evictions, 0u);
            // Block data within the budget; besides it only the responses
            // (one at a time per handle: a few hundred bytes, and a block of
            // scratch for the stream) and the simulated transport's.
            EXPECT_LE(peak, (size_t)budget + (size_t)block + 4096) << budget << " / " << block;
            EXPECT_GE(peak, (size_t)budget - 2 * block) << budget << " / " << block;
            for (vorn_handle *x : h) vorn_close(x);
            vorn_backend_cache_free(&layer);
        }
    }
}

}  // namespace
