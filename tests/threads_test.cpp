// Handles on different threads are independent: several threads, each with
// its own handle over one shared simulated transport, read, seek and read at
// offsets in both strategies, and every byte must be the resource's. Built
// with ThreadSanitizer (scripts/tsan.sh), a data race fails the run too.
#include "script_transport.h"  // vt::pattern
#include "start_line.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int64_t kSize = 300000;

const std::string &payload() {
    static const std::string p = vt::pattern(kSize, 3);
    return p;
}

using vt::StartLine;

// What one thread saw going wrong: a count and the first description.
struct Findings {
    int bad = 0;
    std::string first;
    uint64_t discarded = 0, reopens = 0, cache_hits = 0;  // the paths the mix took
    void note(const std::string &what) {
        if (bad++ == 0) first = what;
    }
};

bool same_bytes(const std::vector<unsigned char> &buf, int64_t at, size_t n) {
    return at >= 0 && at + (int64_t)n <= kSize && memcmp(buf.data(), payload().data() + at, n) == 0;
}

// One thread's run: a fixed-seed mix of reads, positional reads, seeks from
// all three bases and strategy switches on its own handle, each result
// checked against a model of the position.
void random_mix(const vorn_backend *b, int index, int ops, Findings *f, StartLine *start) {
    vorn_handle *h = vorn_open(b, "mem:shared");
    if (!h) {
        f->note("open failed");
        start->arrive_and_wait();
        return;
    }
    static const size_t caches[] = {8192, 4096, 0, 16384};
    int strategy = index % 3;
    vorn_set_strategy(h, strategy);
    vorn_set_cache_size(h, caches[index % 4]);
    vorn_set_seek_threshold(h, index % 2 ? 4096 : 1 << 20);

    std::mt19937 rng(1000u + (unsigned)index);
    auto uniform = [&](int64_t lo, int64_t hi) {  // inclusive
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    std::vector<unsigned char> buf(20000);
    int64_t pos = 0;
    uint64_t delivered = 0;
    start->arrive_and_wait();

    for (int i = 0; i < ops && f->bad < 5; i++) {
        const std::string at = "thread " + std::to_string(index) + " op " + std::to_string(i);
        int kind = (int)uniform(0, 9);
        size_t n = 0;
        if (kind <= 3) {  // read
            size_t len = (size_t)uniform(1, (int64_t)buf.size());
            int rc = vorn_read(h, buf.data(), len, &n);
            size_t want = (size_t)std::min<int64_t>((int64_t)len, kSize - pos);
            if (rc != VORN_OK || n != want || !same_bytes(buf, pos, n))
                f->note(at + ": read rc " + std::to_string(rc) + " n " + std::to_string(n) +
                        " at " + std::to_string(pos));
            pos += (int64_t)n;
            delivered += n;
        } else if (kind <= 6) {  // read at an offset
            int64_t off = uniform(0, kSize - 1);
            size_t len = (size_t)uniform(1, (int64_t)buf.size());
            int rc = vorn_read_at(h, off, buf.data(), len, &n);
            size_t want = (size_t)std::min<int64_t>((int64_t)len, kSize - off);
            if (rc != VORN_OK || n != want || !same_bytes(buf, off, n))
                f->note(at + ": read_at rc " + std::to_string(rc) + " n " + std::to_string(n) +
                        " at " + std::to_string(off));
            if (strategy != VORN_STRATEGY_BLOCK) pos = off + (int64_t)n;
            delivered += n;
        } else if (kind <= 8) {  // seek, near or far, from each base
            int64_t target = uniform(0, 3) == 0
                                 ? uniform(0, kSize - 1)
                                 : std::clamp<int64_t>(pos + uniform(-5000, 70000), 0, kSize - 1);
            int whence = (int)uniform(0, 2);
            int64_t offset = whence == 0 ? target : whence == 1 ? target - pos : target - kSize;
            int rc = vorn_seek(h, offset, whence);
            if (rc != VORN_OK)
                f->note(at + ": seek rc " + std::to_string(rc) + " to " + std::to_string(target));
            else
                pos = target;
        } else {
            strategy = (int)uniform(0, 2);
            if (vorn_set_strategy(h, strategy) != VORN_OK) f->note(at + ": set_strategy");
        }
        if (vorn_position(h) != pos)
            f->note(at + ": position " + std::to_string(vorn_position(h)) + ", expected " +
                    std::to_string(pos));
    }
    if (vorn_stat_bytes_delivered(h) != delivered) f->note("bytes_delivered differs");
    f->discarded = vorn_stat_bytes_discarded(h);
    f->reopens = vorn_stat_reopens(h);
    f->cache_hits = vorn_stat_cache_hits(h);
    // A block-mode read that runs from a cached block into the end of the
    // resource records its 416; nothing else may have been recorded.
    if (vorn_last_error(h) != VORN_OK && vorn_last_error(h) != VORN_E_RANGE_NOT_SATISFIABLE)
        f->note(std::string("recorded ") + vorn_last_error_msg(h));
    vorn_close(h);
}

TEST(Threads, HandlesOnOneTransportReadIndependently) {
    vorn_backend b = vorn_backend_fake(payload().data(), payload().size());
    ASSERT_NE(b.open, nullptr);
    StartLine start(kThreads);
    std::vector<Findings> found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back(random_mix, &b, i, 400, &found[i], &start);
    for (std::thread &t : threads) t.join();
    uint64_t discarded = 0, reopens = 0, hits = 0;
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(found[i].bad, 0) << "thread " << i << ": " << found[i].first;
        discarded += found[i].discarded;
        reopens += found[i].reopens;
        hits += found[i].cache_hits;
    }
    // Forward skips, reopens and cache hits all took place.
    EXPECT_GT(discarded, 0u);
    EXPECT_GT(reopens, (uint64_t)kThreads);
    EXPECT_GT(hits, 0u);
    vorn_backend_fake_free(&b);
}

// Handles are opened, used briefly and closed on every thread at once, over
// the shared transport and over transports each thread builds and frees for
// itself.
TEST(Threads, HandlesOpenAndCloseConcurrently) {
    vorn_backend shared = vorn_backend_fake(payload().data(), payload().size());
    ASSERT_NE(shared.open, nullptr);
    StartLine start(kThreads);
    std::vector<Findings> found(kThreads);
    auto churn = [&](int index) {
        Findings *f = &found[index];
        std::mt19937 rng(7u + (unsigned)index);
        std::vector<unsigned char> buf(4096);
        start.arrive_and_wait();
        for (int i = 0; i < 150; i++) {
            const bool own = i % 5 == 0;
            const int64_t size = own ? 5000 : kSize;
            vorn_backend b = own ? vorn_backend_fake(payload().data(), (size_t)size) : shared;
            vorn_handle *h = vorn_open(&b, "mem:churn");
            if (!h) {
                f->note("open failed");
                if (own) vorn_backend_fake_free(&b);
                continue;
            }
            vorn_set_strategy(h, i % 3);
            int64_t off = std::uniform_int_distribution<int64_t>(0, size - 1)(rng);
            size_t n = 0;
            int rc = vorn_read_at(h, off, buf.data(), buf.size(), &n);
            size_t want = (size_t)std::min<int64_t>((int64_t)buf.size(), size - off);
            if (rc != VORN_OK || n != want || !same_bytes(buf, off, n))
                f->note("thread " + std::to_string(index) + " iteration " + std::to_string(i) +
                        ": rc " + std::to_string(rc) + " n " + std::to_string(n));
            vorn_close(h);
            if (own) vorn_backend_fake_free(&b);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back(churn, i);
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(found[i].bad, 0) << "thread " << i << ": " << found[i].first;
    vorn_backend_fake_free(&shared);
}

}  // namespace
