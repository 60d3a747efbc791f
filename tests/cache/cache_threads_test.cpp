// Many handles on many threads share one layer over the simulated
// transport: random mixes of reads, positional reads and seeks in both
// strategies, with a budget small enough that blocks are evicted while
// others read them, every byte checked against the resource. Two handles
// missing the same block at once make one inner request. Run under
// ThreadSanitizer too (scripts/tsan.sh).
#include "counting_transport.h"
#include "script_transport.h"  // vt::pattern
#include "start_line.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads give eight different setups: strategy goes by index % 3, cache size by index % 4
// and seek threshold by index % 2, a mix that repeats only after 12 threads.
constexpr int kThreads = 8;
// 300000 is 73 * 4096 + 992, so the last 4096-byte block is a short one, and a budget of 64 * 4096
// = 262144 bytes cannot hold the whole resource.
constexpr int64_t kSize = 300000;

const std::string &payload() {
    static const std::string p = vt::pattern(kSize, 21);
    return p;
}

using vt::StartLine;

// One per thread and without a lock: its thread alone writes it, and run_mix reads it after the
// join. Only the first message is kept, while bad counts them all.
struct Findings {
    int bad = 0;
    std::string first;
    void note(const std::string &what) {
        if (bad++ == 0) first = what;
    }
};

// The bounds come first, so memcmp never runs past the payload. A read of 0 bytes passes at any
// position from 0 up to and including kSize.
bool same_bytes(const std::vector<unsigned char> &buf, int64_t at, size_t n) {
    return at >= 0 && at + (int64_t)n <= kSize && memcmp(buf.data(), payload().data() + at, n) == 0;
}

// exact: the transport is honest, so every read returns all it asked for
// up to the end; otherwise only the bytes given are checked, at the
// position they were given for.
void random_mix(const vorn_backend *b, int index, int ops, bool exact, Findings *f,
                StartLine *start) {
    vorn_handle *h = vorn_open(b, "mem:shared");
    if (!h) {
        f->note("open failed");
        // The start line is made for kThreads arrivals, so a thread that gives up must still
        // arrive or the others would wait for it.
        start->arrive_and_wait();
        return;
    }
    static const size_t caches[] = {8192, 4096, 0, 65536};
    int strategy = index % 3;
    vorn_set_strategy(h, strategy);
    vorn_set_cache_size(h, caches[index % 4]);
    vorn_set_seek_threshold(h, index % 2 ? 4096 : 1 << 20);
    // A fixed seed per thread repeats its choice of operations from run to run; only the
    // interleaving of the threads varies.
    std::mt19937 rng(500u + (unsigned)index);
    auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    // 20000 bytes can touch six blocks: a read from 4095 ends at 24094, in block 5.
    std::vector<unsigned char> buf(20000);
    start->arrive_and_wait();

    // Five findings end the thread's run, so a broken layer does not build hundreds of messages.
    for (int i = 0; i < ops && f->bad < 5; i++) {
        const std::string at = "thread " + std::to_string(index) + " op " + std::to_string(i);
        // Of the ten values, 0-3 read at the position, 4-6 read at an offset, 7-8 seek and 9
        // switches the strategy of the open handle.
        int kind = (int)uniform(0, 9);
        size_t n = 0;
        // Scans now and then, so read-ahead runs form too.
        size_t len = uniform(0, 4) == 0 ? 4096 : (size_t)uniform(1, (int64_t)buf.size());
        if (kind <= 3) {
            // Taken before the read, which moves it: the bytes must match the payload from here.
            int64_t pos = vorn_position(h);
            int rc = vorn_read(h, buf.data(), len, &n);
            // At position 299000 a read of 4096 wants 1000 bytes, at the end 0. The max keeps a
            // position past the end from turning into a huge size_t.
            size_t want =
                (size_t)std::max<int64_t>(0, std::min<int64_t>((int64_t)len, kSize - pos));
            // n > len is tested first, since same_bytes would otherwise compare beyond what the
            // buffer was given room for.
            if (n > len || !same_bytes(buf, pos, n) || (exact && (rc != 0 || n != want)))
                f->note(at + ": read rc " + std::to_string(rc) + " n " + std::to_string(n) +
                        " at " + std::to_string(pos));
        } else if (kind <= 6) {
            int64_t off = uniform(0, kSize - 1);
            int rc = vorn_read_at(h, off, buf.data(), len, &n);
            size_t want = (size_t)std::min<int64_t>((int64_t)len, kSize - off);
            if (n > len || !same_bytes(buf, off, n) || (exact && (rc != 0 || n != want)))
                f->note(at + ": read_at rc " + std::to_string(rc) + " n " + std::to_string(n) +
                        " at " + std::to_string(off));
        } else if (kind <= 8) {
            // A seek brings no bytes to check; a wrong landing shows in the next positional read,
            // which compares from vorn_position.
            int64_t target = uniform(0, kSize - 1);
            int rc = vorn_seek(h, target, 0);
            if (exact && rc != 0) f->note(at + ": seek rc " + std::to_string(rc));
        } else {
            strategy = (int)uniform(0, 2);
            if (vorn_set_strategy(h, strategy) != 0) f->note(at + ": set_strategy");
        }
    }
    // Over an honest transport a range past the end is the one error a handle may have recorded.
    // The message is fetched before the handle is closed.
    if (exact && vorn_last_error(h) != 0 && vorn_last_error(h) != VORN_E_RANGE_NOT_SATISFIABLE)
        f->note(std::string("recorded ") + vorn_last_error_msg(h));
    vorn_close(h);
}

void run_mix(const vorn_backend &layer, int ops, bool exact) {
    StartLine start(kThreads);
    // Sized before the threads start and never grown, so the pointers handed to them stay valid.
    std::vector<Findings> found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back(random_mix, &layer, i, ops, exact, &found[i], &start);
    // Every thread must have ended before found is read and before start goes out of scope.
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(found[i].bad, 0) << "thread " << i << ": " << found[i].first;
}

TEST(CacheThreads, RandomMixesOverTheSimulatedTransport) {
    struct Row {
        const char *name;
        int flags;
        int64_t budget;
        bool exact;
    } rows[] = {
        {"honest, small budget", 0, 64 * 4096, true},
        {"honest, default budget", 0, 0, true},
        {"trickling", VORN_FAKE_TRICKLE, 32 * 4096, true},
        {"no Accept-Ranges", VORN_FAKE_NO_ACCEPT_RANGES, 64 * 4096, true},
        {"truncated bodies", VORN_FAKE_TRUNCATE, 64 * 4096, false},
        {"entity length lies", VORN_FAKE_WRONG_ENTITY_LENGTH, 64 * 4096, false},
        {"short entity length", VORN_FAKE_SHORT_ENTITY_LENGTH, 64 * 4096, false},
        {"unknown length", VORN_FAKE_UNKNOWN_LENGTH, 64 * 4096, false},
        {"ranges ignored", VORN_FAKE_IGNORE_RANGE, 64 * 4096, false},
        {"every request 404", VORN_FAKE_NOT_FOUND, 64 * 4096, false},
        {"every open times out", VORN_FAKE_TIMEOUT, 64 * 4096, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vorn_backend fake = vorn_backend_fake_mode(payload().data(), payload().size(), row.flags);
        vorn_cache_options o{};
        // 0 leaves the layer its default budget.
        o.budget = row.budget;
        vorn_backend layer = vorn_backend_cache(&fake, &o);
        ASSERT_NE(layer.open, nullptr);
        run_mix(layer, 300, row.exact);
        vorn_cache_counts c;
        ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
        if (row.flags == 0) {
            EXPECT_GT(c.hits, 0u);
            EXPECT_GT(c.misses, 0u);
        }
        // Evictions are expected just where the budget is known to be smaller than the resource;
        // the default-budget row claims nothing about them.
        if (row.budget == 64 * 4096 && row.flags == 0) {
            EXPECT_GT(c.evictions, 0u);
        }
        // The layer goes first, as it was built over fake; run_mix has already closed the handles.
        vorn_backend_cache_free(&layer);
        vorn_backend_fake_free(&fake);
    }
}

// Thread A's fetch is held at the inner transport's gate; thread B then
// wants the same block and waits for A's fetch instead of asking again.
TEST(CacheThreads, TwoHandlesMissingOneBlockMakeOneRequest) {
    vorn_backend fake = vorn_backend_fake(payload().data(), payload().size());
    vt::CountingTransport counting(fake);
    vorn_backend inner = counting.backend();
    vorn_backend layer = vorn_backend_cache(&inner, nullptr);
    ASSERT_NE(layer.open, nullptr);

    // On failure out stays empty, so the comparison with the payload fails in the test's own
    // thread.
    auto reader = [&](int64_t off, std::string *out) {
        vorn_handle *h = vorn_open(&layer, "mem:one");
        vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        std::vector<unsigned char> buf(1000);
        size_t n = 0;
        if (vorn_read_at(h, off, buf.data(), buf.size(), &n) == 0)
            out->assign((char *)buf.data(), n);
        vorn_close(h);
    };
    counting.close_gate();
    std::string a, b;
    std::thread ta(reader, 100, &a);
    while (counting.waiting() < 1) std::this_thread::yield();
    // Bytes 100-1099 and 2000-2999 both lie in block 0 (0-4095), so B needs just the block A is
    // fetching.
    std::thread tb(reader, 2000, &b);
    // B waits inside the layer (counted), or, were it to ask itself, at the gate.
    vorn_cache_counts c{};
    // The comma refreshes c at each turn before waits is looked at. Opening the gate earlier could
    // let A finish first, and B would then hit without having waited.
    while (counting.count() < 2 && (vorn_cache_stats(&layer, &c), c.waits < 1))
        std::this_thread::yield();
    counting.open_gate();
    ta.join();
    tb.join();
    EXPECT_EQ(counting.count(), 1u);
    ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
    EXPECT_EQ(c.waits, 1u);
    // A's read is the miss; B's, served by A's fetch, counts as a wait and a hit.
    EXPECT_EQ(c.hits, 1u);
    EXPECT_EQ(c.misses, 1u);
    EXPECT_EQ(a, payload().substr(100, 1000));
    EXPECT_EQ(b, payload().substr(2000, 1000));
    vorn_backend_cache_free(&layer);
    vorn_backend_fake_free(&fake);
}

// The waiter of a fetch that fails asks for itself and gets its own answer.
TEST(CacheThreads, AWaiterOfAFailedFetchAsksItself) {
    vorn_backend fake =
        vorn_backend_fake_mode(payload().data(), payload().size(), VORN_FAKE_NOT_FOUND);
    vt::CountingTransport counting(fake);
    vorn_backend inner = counting.backend();
    vorn_backend layer = vorn_backend_cache(&inner, nullptr);
    // Hands back the read's own code, so the test can tell that each thread got the answer itself.
    auto reader = [&](int *rc) {
        vorn_handle *h = vorn_open(&layer, "mem:404");
        vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        char buf[100];
        size_t n = 0;
        *rc = vorn_read_at(h, 10, buf, sizeof buf, &n);
        vorn_close(h);
    };
    counting.close_gate();
    int ra = -1, rb = -1;
    std::thread ta(reader, &ra);
    while (counting.waiting() < 1) std::this_thread::yield();
    std::thread tb(reader, &rb);
    vorn_cache_counts c{};
    while (counting.count() < 2 && (vorn_cache_stats(&layer, &c), c.waits < 1))
        std::this_thread::yield();
    // B is already waiting on A's fetch, so the 404 reaches A while B depends on it; B's own
    // request then passes the open gate.
    counting.open_gate();
    ta.join();
    tb.join();
    EXPECT_EQ(ra, VORN_E_NOT_FOUND);
    EXPECT_EQ(rb, VORN_E_NOT_FOUND);
    // One request each: the failure was neither shared with the waiter nor kept as an answer for
    // it.
    EXPECT_EQ(counting.count(), 2u);
    vorn_backend_cache_free(&layer);
    vorn_backend_fake_free(&fake);
}

}  // namespace
