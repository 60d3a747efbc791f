// The layer priced by the link and kept by the budget: on a link with a
// round trip, sparse forward reads are read through instead of asked one
// by one; a pass larger than the budget keeps neither its own blocks nor
// flushes another resource's; handles streaming one resource at once share
// their windows.
#include "counting_transport.h"
#include "script_transport.h"
#include "shim_transport.h"
#include "start_line.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_range(const vorn_backend &b, const char *url, int64_t start, int64_t end) {
    vorn_request req{url, 0, start, end, nullptr, 0};
    vorn_response *resp = nullptr;
    std::string out;
    if (b.open(b.ctx, &req, &resp) != 0) {
        if (resp) b.close(resp);
        return out;
    }
    char buf[65536];
    size_t n = 0;
    while (b.read(resp, buf, sizeof buf, &n) == 0 && n > 0) out.append(buf, n);
    b.close(resp);
    return out;
}

// 1 KiB every 32 KiB (an archive's member headers): on a link where a
// request costs 5 ms and bytes arrive at memory speed, reading the skips
// costs less than asking around them, so a few requests bring them all.
TEST(CacheLink, SparseReadsAreReadThroughWhenThatIsCheaper) {
    const std::string data = vt::pattern(8 << 20, 3);
    {
        vorn_backend fake = vorn_backend_fake(data.data(), data.size());
        vt::ShimTransport shim(fake);
        shim.open_delay_ms = 5;
        vorn_backend inner = shim.backend();
        vorn_backend layer = vorn_backend_cache(&inner, nullptr);
        ASSERT_NE(layer.open, nullptr);
        // A first large read teaches the layer the link's rate.
        ASSERT_EQ(read_range(layer, "mem:z", 0, (1 << 20) - 1).size(), 1u << 20);
        const int before = shim.opens;
        const int reads = 60;
        for (int i = 0; i < reads; i++) {
            int64_t off = (2 << 20) + (int64_t)i * (32 << 10);
            EXPECT_EQ(read_range(layer, "mem:z", off, off + 1023), data.substr((size_t)off, 1024));
        }
        const int made = shim.opens - before;
        // Once the run is seen to be worth reading through, its next fetch
        // brings at least what the link carries in two round trips (here
        // most of the rest of the run), not a doubling from 16 KiB.
        EXPECT_LE(made, 4);
        vorn_backend_cache_free(&layer);
        vorn_backend_fake_free(&fake);
    }
}

// A 1 MiB budget holds resource a (100 KB); streaming an 8 MiB resource
// through it then leaves a's blocks in place, and the pass's own blocks
// are reused as it goes rather than held.
TEST(CacheLink, APassLargerThanTheBudgetFlushesNothing) {
    const std::string small = vt::pattern(100000, 1), big = vt::pattern(8 << 20, 2);
    vt::ScriptTransport t;
    t.responder = [&](const vorn_request &req) {
        return vt::honest_answer(req.url == std::string("mem:big") ? big : small, req);
    };
    vorn_backend inner = t.backend();
    vorn_cache_options o{};
    o.budget = 1 << 20;
    vorn_backend layer = vorn_backend_cache(&inner, &o);
    ASSERT_NE(layer.open, nullptr);
    for (int64_t off = 0; off < 100000; off += 20000)
        ASSERT_EQ(read_range(layer, "mem:a", off, off + 19999), small.substr((size_t)off, 20000));
    EXPECT_TRUE(read_range(layer, "mem:big", 0, -1) == big);
    const size_t asked = t.requests.size();
    EXPECT_EQ(read_range(layer, "mem:a", 0, 99999), small);
    EXPECT_EQ(t.requests.size(), asked);  // all of a still cached
    vorn_backend_cache_free(&layer);
    EXPECT_TRUE(t.each_closed_once());
}

// Scattered stream-mode reads of a resource larger than the budget are no
// pass: a second handle repeating them finds every block still cached.
TEST(CacheLink, ScatteredStreamReadsOfALargeResourceStayCached) {
    const std::string big = vt::pattern(8 << 20, 5);
    vt::ScriptTransport t;
    t.responder = [&](const vorn_request &req) { return vt::honest_answer(big, req); };
    vorn_backend inner = t.backend();
    vorn_cache_options o{};
    o.budget = 2 << 20;
    vorn_backend layer = vorn_backend_cache(&inner, &o);
    ASSERT_NE(layer.open, nullptr);
    std::vector<int64_t> offsets;
    for (int i = 0; i < 40; i++) offsets.push_back((int64_t)((i * 7919) % 2000) * 4096);
    size_t asked = 0;
    for (int pass = 0; pass < 2; pass++) {
        vorn_handle *h = vorn_open(&layer, "mem:big");
        ASSERT_NE(h, nullptr);
        vorn_set_strategy(h, VORN_STRATEGY_STREAM);
        char buf[4096];
        for (int64_t off : offsets) {
            size_t n = 0;
            ASSERT_EQ(vorn_read_at(h, off, buf, sizeof buf, &n), VORN_OK);
            ASSERT_EQ(std::string(buf, n), big.substr((size_t)off, sizeof buf));
        }
        vorn_close(h);
        if (pass == 0) asked = t.requests.size();
    }
    EXPECT_EQ(t.requests.size(), asked);  // the second pass asked nothing
    vorn_backend_cache_free(&layer);
    EXPECT_TRUE(t.each_closed_once());
}

// 16 handles in stream mode read one 3 MB resource at once: the windows of
// each wait for the blocks another's are bringing, so the resource crosses
// the wire about once, not once per handle.
TEST(CacheLink, StreamsOfOneResourceShareTheirWindows) {
    const std::string data = vt::pattern(3000000, 7);
    vorn_backend fake = vorn_backend_fake(data.data(), data.size());
    vt::ShimTransport shim(fake);
    shim.open_delay_ms = 2;  // so that the handles overlap
    vorn_backend inner = shim.backend();
    vorn_backend layer = vorn_backend_cache(&inner, nullptr);
    ASSERT_NE(layer.open, nullptr);
    constexpr int kHandles = 16;
    vt::StartLine start(kHandles);
    std::vector<int> bad(kHandles, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandles; i++)
        threads.emplace_back([&, i] {
            vorn_handle *h = vorn_open(&layer, "mem:s");
            vorn_set_strategy(h, 1);
            std::vector<char> buf(65536);
            start.arrive_and_wait();
            size_t total = 0, n = 0;
            while (vorn_read(h, buf.data(), buf.size(), &n) == 0 && n > 0) {
                if (memcmp(buf.data(), data.data() + total, n) != 0) bad[i]++;
                total += n;
            }
            if (total != data.size()) bad[i]++;
            vorn_close(h);
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kHandles; i++) EXPECT_EQ(bad[i], 0) << "handle " << i;
    vorn_cache_counts c;
    ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
    EXPECT_LE(c.inner_bytes, data.size() + data.size() / 4);
    vorn_backend_cache_free(&layer);
    vorn_backend_fake_free(&fake);
}

}  // namespace
