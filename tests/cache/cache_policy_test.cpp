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
        {{8192, 0, 1}, 8192, true},  // right where it ended
        {{8192, 0, 1}, 4096, true},  // one block back: overlapping requests
        {{8192, 0, 1}, 4095, false},
        {{8192, 0, 1}, 8192 + B, true},      // a block skipped
        {{8192, 0, 1}, 8192 + 65536, true},  // up to 64 KiB skipped
        {{8192, 0, 1}, 8192 + 65537, false},
        {{8192, 1 << 20, 1}, 8192 + (1 << 20), true},  // within what the run read ahead
        {{8192, 1 << 20, 1}, 8192 + (1 << 20) + 1, false},
        {{8192, 0, 0}, 8192, false},  // an unused run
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
    } rows[] = {{0, 16384},     {1, 16384},         {B, 16384}, {16384, 32768},
                {cap / 2, cap}, {cap / 2 + 1, cap}, {cap, cap}};
    for (const Row &r : rows) EXPECT_EQ(vcache::grow_readahead(r.ahead, B, cap), r.next) << r.ahead;
    EXPECT_EQ(vcache::grow_readahead(B, B, 100), B);          // a cap below one block is one block
    EXPECT_EQ(vcache::grow_readahead(0, 65536, cap), 65536);  // blocks above 16 KiB: one block
    EXPECT_EQ(vcache::grow_readahead(0, B, 8192), 8192);      // never above the cap
    int64_t a = 0;
    int steps = 0;
    while (a < cap) {
        a = vcache::grow_readahead(a, B, cap);
        steps++;
    }
    EXPECT_EQ(steps, 3);  // 16, 32, 64 KiB
}

// Read-ahead pays for a run that reads most of what it spans, or whose
// skips are cheaper to read than a request (below the link's
// bandwidth-delay product).
TEST(CachePolicy, ReadaheadForDenseRunsOrCheapSkips) {
    struct Row {
        int64_t asked, span, requests, bdp;
        bool dense;
    } rows[] = {
        {8192, 8192, 2, 0, true},     // sequential
        {65536, 131072, 2, 0, true},  // half of what it spans
        {65535, 131072, 2, 0, false},
        {1024 * 64, 32768 * 64, 64, 0, false},         // 1 KiB every 32 KiB, link unknown
        {1024 * 64, 32768 * 64, 64, 1 << 20, true},    // ... on a link with 1 MiB in flight
        {1024 * 64, 32768 * 64, 64, 16 << 10, false},  // ... skips above its 16 KiB
        {1024, 1 << 20, 1, 1 << 30, false},            // one request is no run yet
        {0, 0, 1, 0, true},
        {INT64_MAX, INT64_MAX, 2, 0, true},  // no overflow at the edges
        {1, INT64_MAX, 2, INT64_MAX, true},
        {1, INT64_MAX, 2, 0, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::run_is_dense(r.asked, r.span, r.requests, r.bdp), r.dense)
            << r.asked << " of " << r.span << " in " << r.requests << ", bdp " << r.bdp;
}

// Once a sparse run is read through, its read-ahead grows four times per
// fetch and brings at least what the link carries in two round trips; a
// dense run keeps doubling, and a run whose skips cost more than a request
// gets none.
TEST(CachePolicy, SparseRunsReadThroughByTheLink) {
    const int64_t B = 4096, cap = 16 << 20, bdp = 1300000;
    const int64_t two_bdp = 2600000 + (B - 2600000 % B);  // whole blocks
    struct Row {
        vcache::Run run;
        int64_t span, bdp, ahead;
    } rows[] = {
        // 1 KiB every 32 KiB: read through, at twice the bdp at once.
        {{0, 0, 1, 0, 1024 * 3, 3}, 32768 * 2 + 1024, bdp, two_bdp},
        {{0, 16384, 1, 0, 1024 * 3, 3}, 32768 * 2 + 1024, bdp, two_bdp},
        {{0, 1 << 20, 1, 0, 1024 * 9, 9}, 32768 * 8 + 1024, bdp, 4 << 20},  // four times it
        {{0, 4 << 20, 1, 0, 1024 * 9, 9}, 32768 * 8 + 1024, bdp, cap},
        {{0, 0, 1, 0, 1024 * 3, 3}, 32768 * 2 + 1024, 0, 0},           // link not known: none
        {{0, 0, 1, 0, 1024 * 3, 3}, 32768 * 2 + 1024, 16384, 0},       // skips above the bdp
        {{0, 0, 1, 0, 1024 * 3, 3}, 32768 * 2 + 1024, 20 << 20, cap},  // never above the cap
        // Sequential: doubling from 16 KiB, whatever the link.
        {{0, 0, 1, 0, 8192, 2}, 8192, bdp, 16384},
        {{0, 16384, 1, 0, 65536, 8}, 65536, bdp, 32768},
        {{0, 0, 1, 0, 0, 1}, 0, bdp, 16384},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::run_readahead(r.run, r.span, B, cap, r.bdp), r.ahead)
            << r.run.asked << " of " << r.span << ", ahead " << r.run.ahead << ", bdp " << r.bdp;
    EXPECT_EQ(vcache::run_readahead({0, 0, 1, 0, 3072, 3}, 66560, B, 100, bdp), B);  // cap < block
    EXPECT_EQ(vcache::at_least_link(B, B, cap, 0), B);
    EXPECT_EQ(vcache::at_least_link(B, B, cap, 1), B);          // already twice it
    EXPECT_EQ(vcache::at_least_link(3 * B, B, cap, B), 3 * B);  // already twice it
    EXPECT_EQ(vcache::at_least_link(B, B, cap, INT64_MAX / 2), cap);
}

// A stream's first window reaches the end when a probe told the length and
// the end is near (a footer, a directory): one request, not two.
TEST(CachePolicy, FirstWindowReachesANearEnd) {
    const int64_t B = 4096, L = 1000000;
    struct Row {
        int64_t start, length, horizon;
    } rows[] = {
        {L - 65557, L, L},  // a zip's longest tail
        {L - (64 << 10) - B, L, L},
        {L - (64 << 10) - B - 1, L, L - (64 << 10) - B},  // farther: its block only
        {L - 1, L, L},
        {0, L, 1},
        {500, -1, 501},  // length not known
        {L, L, L + 1},   // at the end: nothing to reach
        {INT64_MAX, -1, INT64_MAX},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::first_horizon(r.start, r.length, B), r.horizon)
            << r.start << " of " << r.length;
}

// A fetch near the end reaches on to the resource's last block when what
// lies between costs less than another round trip: kTailReach for a lone
// read, kInnerRead for a run, twice the link's bandwidth-delay product when
// that is more, never more than the read-ahead's cap.
TEST(CachePolicy, FetchesNearTheEndReachIt) {
    const int shift = 12;
    const int64_t B = 4096, L = 100 * B, end = 99, cap = 16 << 20;
    struct Row {
        int64_t last, length, cap;
        bool run;
        int64_t reach;
    } rows[] = {
        {end - 16, L, cap, false, end},       // 64 KiB left: to the end
        {end - 17, L, cap, false, end - 17},  // more: its own blocks
        {end - 64, L, cap, true, end},        // a run: 256 KiB
        {end - 65, L, cap, true, end - 65},
        {end - 16, L, 8 * B, false, end - 16},  // never more than the cap
        {end - 16, L, 100, false, end - 16},    // a cap below a block: one block
        {end - 1, L, 100, false, end},
        {end, L, cap, false, end},
        {end + 5, L, cap, false, end},  // past the end: cut there
        {3, -1, cap, true, 3},          // length not known
        {-1, L, cap, false, -1},
        {(INT64_MAX >> shift) - 3, INT64_MAX, cap, true, INT64_MAX >> shift},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::through_tail(r.last, r.length, shift, r.cap, r.run), r.reach)
            << r.last << " of " << r.length << ", cap " << r.cap;
}

TEST(CachePolicy, CoalesceMergesNeighboursWithinTheGap) {
    const int shift = 12;  // 4096
    struct Row {
        std::vector<vorn_cache_range> in;
        int64_t gap;
        std::vector<Span> out;
    } rows[] = {
        {{{0, 100}}, 0, {{0, 0}}},
        {{{4000, 200}}, 0, {{0, 1}}},                     // straddles a block edge
        {{{0, 0}, {-5, 10}}, 0, {}},                      // empty and invalid skipped
        {{{8192, 10}, {0, 10}}, 0, {{0, 0}, {2, 2}}},     // sorted
        {{{0, 10}, {4096, 10}}, 0, {{0, 1}}},             // touching blocks merge
        {{{0, 10}, {8192, 10}}, 4096, {{0, 0}, {2, 2}}},  // one block apart: not < gap
        {{{0, 10}, {8192, 10}}, 4097, {{0, 2}}},
        {{{0, 10}, {8192, 10}}, -1, {{0, 0}, {2, 2}}},
        {{{0, 50000}, {1000, 10}, {20000, 100}}, 0, {{0, 12}}},  // overlapping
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

namespace {

TEST(CachePolicy, KeepableAnswers) {
    struct Row {
        int status;
        int64_t el, cl, rs, re;
        bool keep;
    } rows[] = {
        {206, 1000, 100, 0, 99, true},
        {206, 1000, -1, 0, 99, true},     // no content length: the range says it
        {206, 50, 50, 0, 49, true},       // cut at the entity length
        {206, 1000, 99, 0, 99, false},    // content length off
        {206, -1, 100, 0, 99, false},     // no entity length
        {206, 1000, 100, 1, 100, false},  // starts elsewhere
        {206, 1000, 101, 0, 100, false},  // ends past what was asked
        {206, 99, 100, 0, 99, false},     // ends past the entity
        {200, 1000, 1000, -1, -1, false},
        {204, -1, 0, -1, -1, false},
        {206, 1000, 100, -1, -1, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::keepable(r.status, r.el, r.cl, r.rs, r.re, 0, 99), r.keep)
            << r.status << " " << r.el << " " << r.cl << " " << r.rs << "-" << r.re;
}

TEST(CachePolicy, StreamWindows) {
    const int shift = 12;
    const int64_t B = 4096, cap = 1 << 20;
    EXPECT_EQ(vcache::first_window(0, shift), B);      // a block from its start
    EXPECT_EQ(vcache::first_window(1, shift), 2 * B);  // a block's worth from 1 spans two
    EXPECT_EQ(vcache::first_window(4095, shift), 2 * B);
    EXPECT_EQ(vcache::first_window(INT64_MAX, shift), B);
    const int64_t M = 1 << 20, big = 16 << 20;
    struct Grow {
        int64_t size, cap, bdp, given, next;
    } grows[] = {
        // Not a run yet: a skip the core reads through, then a read as long
        // as what was given, in whole blocks, whatever the link.
        {2 * B, big, 0, 4096, M + B},
        {2 * B, big, 1 << 30, 5000, M + 2 * B},
        {64 * B, big, 100000, 256 << 10, M + (256 << 10)},
        {B, big, 0, M - 1, 2 * M},
        {B, cap, 0, 100, cap},  // never above the cap
        // A run, the link not known: four times the last, up to the cap.
        {B, big, 0, M, 4 * B},
        {big / 4, big, 0, M, big},
        {big / 4 + 1, big, 0, M, big},
        {big, big, 0, 1 << 30, big},
        {0, big, 0, M, B},
        // ... at least twice the bandwidth-delay product, in whole blocks,
        // never above the cap; more when growth is more.
        {B, big, 100000, M, 200704},
        {M, big, 100000, M, 4 * M},
        {B, big, big, M, big},
    };
    for (const Grow &g : grows)
        EXPECT_EQ(vcache::grow_window(g.size, B, g.cap, g.bdp, g.given), g.next)
            << g.size << " bdp " << g.bdp << " given " << g.given;
    // Only a run window gets a successor ahead of its reader, at its half.
    EXPECT_FALSE(vcache::opens_next(2 * B, 2 * B, false));
    EXPECT_FALSE(vcache::opens_next(B - 1, 2 * B, true));
    EXPECT_TRUE(vcache::opens_next(B, 2 * B, true));
    // A run from 1 MiB given (more than a skip the core reads through); its
    // lead is twice the link's bandwidth-delay product, at least two inner
    // reads, at most the cap.
    EXPECT_FALSE(vcache::is_run(M - 1));
    EXPECT_TRUE(vcache::is_run(M));
    EXPECT_EQ(vcache::run_lead(0, big), 512 << 10);
    EXPECT_EQ(vcache::run_lead(3 * M, big), 6 * M);
    EXPECT_EQ(vcache::run_lead(3 * M, 4 * M), 4 * M);
    EXPECT_EQ(vcache::run_lead(0, 64 << 10), 256 << 10);
}

TEST(CachePolicy, DrainOrDrop) {
    struct Row {
        int64_t rest;
        double rate, open_seconds;
        bool drain;
    } rows[] = {
        {0, 0, 0, true},
        {64 << 10, 0, 0, true},            // small rests are drained
        {64 << 10, 1e6, 0.02, true},       // ... in well under a second
        {64 << 10, 10, 0.02, false},       // ... but not from a server dripping 10 B/s
        {(64 << 10) + 1, 0, 0.02, false},  // rate unknown: dropped
        {1 << 20, 100e6, 0.02, true},      // 1 MiB at 100 MB/s: 10 ms < 20 ms
        {4 << 20, 100e6, 0.02, false},     // 4 MiB: 42 ms > 20 ms
        {1 << 20, 10e6, 0.08, false},      // 105 ms > 80 ms
        {1 << 20, 20e6, 0.08, true},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::drain_rest(r.rest, 64 << 10, r.rate, r.open_seconds), r.drain)
            << r.rest << " at " << r.rate << " B/s, open " << r.open_seconds;
}

}  // namespace

// A stride: which reads keep a steady spacing, which belong to the read
// before, and which start over.
TEST(CachePolicy, SteadySpacing) {
    const int64_t B = 4096;
    struct Row {
        const char *name;
        std::vector<int64_t> starts;  // reads of 1024 bytes
        std::vector<bool> steady;     // what each returns
        int32_t reads;                // the streak after the last
    } rows[] = {
        {"exact spacing", {0, 30000, 60000, 90000}, {false, true, true, true}, 4},
        {"a few bytes' jitter", {0, 30003, 59998, 90001}, {false, true, true, true}, 4},
        {"jitter past the tolerance", {0, 30000, 60129, 90129}, {false, true, false, true}, 2},
        {"the rest of a read", {0, 1024, 30000, 31000}, {false, false, true, false}, 2},
        {"backwards", {90000, 60000, 30000}, {false, false, false}, 1},
        {"a spacing under two blocks", {0, 8000, 16000, 24000}, {false, false, false, false}, 1},
        {"a spacing under four reads",
         {0, 3 * 1024 + B + 1, 2 * (3 * 1024 + B + 1)},
         {false, false, false},
         1},
        {"a miss ends the streak",
         {0, 30000, 60000, 200000, 230000},
         {false, true, true, false, true},
         2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vcache::Stride s{};
        std::vector<bool> got;
        for (int64_t at : r.starts) got.push_back(vcache::note_stride(s, at, 1024, B));
        EXPECT_EQ(got, r.steady);
        EXPECT_EQ(s.reads, r.reads);
    }
    // A prediction is forgotten with its streak.
    vcache::Stride s{};
    for (int64_t at : {0, 30000, 60000}) vcache::note_stride(s, at, 1024, B);
    s.k = 16;
    s.until = 500000;
    vcache::note_stride(s, 10, 1024, B);
    EXPECT_EQ(s.k, 0);
    EXPECT_EQ(s.until, 0);
}

// How many multi-range requests a prefetch's spans go in: 256 ranges at
// most each, about 16 MiB each for large calls, never more than parallel
// nor than the spans.
TEST(CachePolicy, RangeGroups) {
    const int64_t B = 4096;
    struct Row {
        size_t n;
        int64_t blocks;
        int32_t parallel;
        size_t groups;
    } rows[] = {
        {0, 0, 64, 0},     {1, 1, 64, 1},      {50, 100, 64, 1},       {256, 256, 64, 1},
        {257, 257, 64, 2}, {600, 600, 64, 3},  {50, 3250, 64, 1},      {50, 20000, 64, 5},
        {50, 20000, 2, 2}, {3, 100000, 64, 3}, {1000, 100000, 64, 25}, {1000, 100000, 2, 4},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vcache::range_groups(r.n, r.blocks, B, r.parallel), r.groups)
            << r.n << " spans, " << r.blocks << " blocks, parallel " << r.parallel;
}
