// The layer's decisions as tables: block arithmetic at the integer edges,
// when a request continues a read-ahead run, how the read-ahead grows, and
// how prefetch ranges become fetches.
#include "cache_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using Run = vcache::Run;  // not gtest's Test::Run
using vcache::Span;

TEST(CachePolicy, BlockArithmetic) {
    EXPECT_EQ(vcache::block_index(0, 12), 0);
    EXPECT_EQ(vcache::block_index(4095, 12), 0);
    EXPECT_EQ(vcache::block_index(4096, 12), 1);
    EXPECT_EQ(vcache::block_index(INT64_MAX, 12), INT64_MAX >> 12);
    EXPECT_EQ(vcache::block_first_byte(3, 12), 12288);
    EXPECT_EQ(vcache::block_last_byte(3, 12), 16383);
    // The last block of the int64 range ends at INT64_MAX, never past it.
    EXPECT_EQ(vcache::block_last_byte(INT64_MAX >> 12, 12), INT64_MAX);
    EXPECT_EQ(vcache::block_first_byte(INT64_MAX >> 12, 12), (INT64_MAX >> 12) << 12);
    EXPECT_EQ(vcache::block_first_byte(INT64_MAX, 12), INT64_MAX);
}

TEST(CachePolicy, ContinuesRun) {
    const int64_t B = 4096;
    struct Row {
        vcache::Run run;
        int64_t start;
        bool continues;
    } rows[] = {
        {{8192, 0, 1}, 8192, true},               // right where it ended
        {{8192, 0, 1}, 4096, true},               // one block back: overlapping requests
        {{8192, 0, 1}, 4095, false},
        {{8192, 0, 1}, 8192 + B, true},           // a block skipped
        {{8192, 0, 1}, 8192 + B + 1, false},
        {{8192, 65536, 1}, 8192 + 65536, true},   // within what the run read ahead
        {{8192, 65536, 1}, 8192 + 65537, false},
        {{8192, 0, 0}, 8192, false},              // an unused run
        {{INT64_MAX, 0, 1}, INT64_MAX, true},
        {{0, 0, 1}, INT64_MAX, false},
        {{INT64_MAX, 0, 1}, 0, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::continues_run(r.run, r.start, B), r.continues)
            << r.run.next << " ahead " << r.run.ahead << " start " << r.start;
}

TEST(CachePolicy, ReadaheadDoublesUpToTheCap) {
    const int64_t B = 4096, cap = 64 * 1024;
    struct Row {
        int64_t ahead, next;
    } rows[] = {{0, B}, {1, B}, {B, 2 * B}, {2 * B, 4 * B}, {cap / 2, cap}, {cap / 2 + 1, cap}, {cap, cap}};
    for (const Row &r : rows) EXPECT_EQ(vcache::grow_readahead(r.ahead, B, cap), r.next) << r.ahead;
    EXPECT_EQ(vcache::grow_readahead(B, B, 100), B);  // a cap below one block is one block
    int64_t a = 0;
    int steps = 0;
    while (a < cap) {
        a = vcache::grow_readahead(a, B, cap);
        steps++;
    }
    EXPECT_EQ(steps, 5);  // 4, 8, 16, 32, 64 KiB
}

TEST(CachePolicy, CoalesceMergesNeighboursWithinTheGap) {
    const int shift = 12;  // 4096
    struct Row {
        std::vector<vorn_cache_range> in;
        int64_t gap;
        std::vector<Span> out;
    } rows[] = {
        {{{0, 100}}, 0, {{0, 0}}},
        {{{4000, 200}}, 0, {{0, 1}}},                              // straddles a block edge
        {{{0, 0}, {-5, 10}}, 0, {}},                               // empty and invalid skipped
        {{{8192, 10}, {0, 10}}, 0, {{0, 0}, {2, 2}}},              // sorted
        {{{0, 10}, {4096, 10}}, 0, {{0, 1}}},                      // touching blocks merge
        {{{0, 10}, {8192, 10}}, 4096, {{0, 0}, {2, 2}}},           // one block apart: not < gap
        {{{0, 10}, {8192, 10}}, 4097, {{0, 2}}},
        {{{0, 10}, {8192, 10}}, -1, {{0, 0}, {2, 2}}},
        {{{0, 50000}, {1000, 10}, {20000, 100}}, 0, {{0, 12}}},    // overlapping
        {{{100000, 10}, {0, 10}, {50000, 10}}, 1 << 20, {{0, 24}}},
        {{{INT64_MAX - 10, 100}}, 0, {{INT64_MAX >> 12, INT64_MAX >> 12}}},
    };
    for (const Row &r : rows) {
        std::vector<Span> out(r.in.size() + 1);
        size_t n = vcache::coalesce(r.in.data(), r.in.size(), r.gap, shift, out.data());
        ASSERT_EQ(n, r.out.size());
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(out[i].first, r.out[i].first) << i;
            EXPECT_EQ(out[i].last, r.out[i].last) << i;
        }
    }
}

}  // namespace
