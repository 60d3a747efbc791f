// Reads and seeks allocate nothing of their own: with the allocator counting,
// stream reads, forward skips, reopens, block refills, direct reads, cache
// hits and the error paths between them make no allocator call at all. The
// transport used here keeps its responses in a fixed pool, so that every
// call counted is the library's. The one allocation allowed on these paths
// is the copy of a warning added by the probe of a seek from the end.
#include "alloc_harness.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "script_transport.h"  // vt::pattern

namespace {

// --- a transport that never allocates ----------------------------------------

enum class Serve {
    kHonest,          // 206 for a range, 416 past the end, 200 for a probe
    kTrickle,         // honest, one byte per read
    kNoAcceptRanges,  // honest, but accept_ranges 0
    kWholeBody,       // every GET answered 200 with the whole resource
    kHalfBody,        // 206 whose body stops after half its bytes
    kNotFound,        // every request answered 404
    kReadFails,       // 206 whose body read fails after 100 bytes
};

struct Pool;
struct PoolResp {
    Pool *pool;
    bool used;
    int status, accept_ranges;
    int64_t content_length, entity_length, range_start, range_end;
    int64_t cursor, body_end, fail_at;
};

struct Pool {
    const unsigned char *data;
    int64_t size;
    Serve serve;
    PoolResp slot[4];
    int opens, closes;
    bool exhausted;
};

PoolResp *P(vorn_response *r) { return reinterpret_cast<PoolResp *>(r); }

int pool_open(void *ctx, const vorn_request *req, vorn_response **out) {
    Pool *pool = static_cast<Pool *>(ctx);
    PoolResp *r = nullptr;
    for (PoolResp &s : pool->slot)
        if (!s.used) {
            r = &s;
            break;
        }
    if (!r) {
        pool->exhausted = true;
        return -1;
    }
    pool->opens++;
    *r = PoolResp{pool, true, 0, 1, 0, pool->size, -1, -1, 0, 0, -1};
    *out = reinterpret_cast<vorn_response *>(r);
    const int64_t size = pool->size;
    switch (pool->serve) {
    case Serve::kNotFound:
        r->status = 404;
        r->entity_length = -1;
        return 0;
    case Serve::kNoAcceptRanges: r->accept_ranges = 0; break;
    default: break;
    }
    if (req->head) {
        r->status = 200;
        r->content_length = size;
        return 0;
    }
    if (pool->serve == Serve::kWholeBody || req->start < 0) {
        r->status = 200;
        r->content_length = size;
        r->body_end = size;
        return 0;
    }
    int64_t last = req->end < 0 ? size - 1 : req->end;
    if (req->start >= size || last < req->start) {
        r->status = 416;
        return 0;
    }
    if (last > size - 1) last = size - 1;
    r->status = 206;
    r->range_start = req->start;
    r->range_end = last;
    r->content_length = last - req->start + 1;
    r->cursor = req->start;
    r->body_end = last + 1;
    if (pool->serve == Serve::kHalfBody) r->body_end = req->start + (last - req->start + 1) / 2;
    if (pool->serve == Serve::kReadFails) r->fail_at = req->start + 100;
    return 0;
}

int pool_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    PoolResp *r = P(resp);
    *out_n = 0;
    if (r->fail_at >= 0 && r->cursor >= r->fail_at) return -1;
    int64_t end = r->fail_at >= 0 && r->fail_at < r->body_end ? r->fail_at : r->body_end;
    int64_t n = end - r->cursor;
    if (n <= 0) return 0;
    if ((uint64_t)n > cap) n = (int64_t)cap;
    if (r->pool->serve == Serve::kTrickle) n = 1;
    memcpy(buf, r->pool->data + r->cursor, (size_t)n);
    r->cursor += n;
    *out_n = (size_t)n;
    return 0;
}

void pool_close(vorn_response *r) {
    P(r)->used = false;
    P(r)->pool->closes++;
}
int pool_status(vorn_response *r) { return P(r)->status; }
int64_t pool_content_length(vorn_response *r) { return P(r)->content_length; }
int64_t pool_entity_length(vorn_response *r) { return P(r)->entity_length; }
int pool_accept_ranges(vorn_response *r) { return P(r)->accept_ranges; }
int64_t pool_range_start(vorn_response *r) { return P(r)->range_start; }
int64_t pool_range_end(vorn_response *r) { return P(r)->range_end; }

vorn_backend pool_backend(Pool *pool) {
    vorn_backend b;
    memset(&b, 0, sizeof b);  // no failure text: a failed open stores no response
    b.ctx = pool;
    b.open = pool_open;
    b.read = pool_read;
    b.close = pool_close;
    b.http_status = pool_status;
    b.content_length = pool_content_length;
    b.entity_length = pool_entity_length;
    b.accept_ranges = pool_accept_ranges;
    b.range_start = pool_range_start;
    b.range_end = pool_range_end;
    return b;
}

// --- the exercise ---------------------------------------------------------------

constexpr int64_t kSize = 200000;

const std::string &payload() {
    static const std::string p = vt::pattern(kSize, 5);
    return p;
}

// Wrong bytes seen by the reads below; plain counters, so that checking
// allocates nothing while armed.
struct Tally {
    int wrong = 0;
    int reads = 0;
    void check(const unsigned char *buf, int64_t at, size_t n) {
        reads++;
        if (n == 0) return;
        if (at < 0 || at + (int64_t)n > kSize || memcmp(buf, payload().data() + at, n) != 0)
            wrong++;
    }
};

unsigned char g_buf[70000];

void read_here(vorn_handle *h, size_t len, Tally *t) {
    size_t n = 0;
    int64_t at = vorn_position(h);
    (void)vorn_read(h, g_buf, len, &n);
    t->check(g_buf, at, n);
}

void read_at(vorn_handle *h, int64_t off, size_t len, Tally *t) {
    size_t n = 0;
    (void)vorn_read_at(h, off, g_buf, len, &n);
    t->check(g_buf, off, n);
}

// Stream mode: the first opening, sequential reads, forward skips, backward
// and long reopens, positional reads, the end of the resource.
void stream_mix(vorn_handle *h, Tally *t) {
    (void)vorn_seek(h, 0, 0);
    read_here(h, 100, t);
    read_here(h, 5000, t);
    (void)vorn_seek(h, 3000, 1);  // skip
    read_here(h, 10, t);
    (void)vorn_seek(h, 0, 0);  // reopen backward
    read_here(h, 70000, t);
    (void)vorn_set_seek_threshold(h, 4096);
    (void)vorn_seek(h, 100000, 1);  // reopen past the threshold
    read_here(h, 10, t);
    read_at(h, 150000, 100, t);  // reopen
    (void)vorn_set_seek_threshold(h, 1 << 20);
    read_at(h, 150200, 50, t);  // skip
    (void)vorn_seek(h, -10, 2);
    read_here(h, 100, t);  // the last 10 bytes
    read_here(h, 100, t);  // at the end
    (void)vorn_set_strategy(h, 2);
    read_at(h, 1000, 10, t);
    (void)vorn_seek(h, 500, 0);
}

// Block mode: refills, hits, a partial hit completed by a refill, a direct
// read, a short block at the end, the end itself.
void block_mix(vorn_handle *h, Tally *t) {
    (void)vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
    read_at(h, 0, 100, t);        // miss, refill
    read_at(h, 100, 100, t);      // hit
    read_at(h, 8000, 1000, t);    // partial hit, refill from 8192
    read_at(h, 20000, 20000, t);  // direct
    (void)vorn_set_large_read_bypass(h, 0);
    read_at(h, 60000, 9000, t);  // no bypass: one block
    (void)vorn_seek(h, kSize - 10, 0);
    read_here(h, 100, t);  // a short block at the end
    read_here(h, 100, t);  // at the end
    (void)vorn_set_strategy(h, VORN_STRATEGY_STREAM);
}

// Reads at and past the end before the length is known: a 416 in each mode.
void past_end_mix(vorn_handle *stream, vorn_handle *block, Tally *t) {
    (void)vorn_seek(stream, kSize + 100, 0);
    read_here(stream, 10, t);
    (void)vorn_set_strategy(block, VORN_STRATEGY_BLOCK);
    (void)vorn_seek(block, kSize + 100, 0);
    read_here(block, 10, t);
}

class AllocFreePaths : public ::testing::TestWithParam<Serve> {
protected:
    void SetUp() override {
        VORN_REQUIRE_ALLOC_HARNESS();
        (void)payload();  // built before anything is armed
    }
    void TearDown() override { alloc::disarm(); }
};

TEST_P(AllocFreePaths, ReadsAndSeeksMakeNoAllocatorCall) {
    Pool pool;
    memset(&pool, 0, sizeof pool);
    pool.data = reinterpret_cast<const unsigned char *>(payload().data());
    pool.size = kSize;
    pool.serve = GetParam();
    vorn_backend b = pool_backend(&pool);
    vorn_handle *h = vorn_open(&b, "mem:paths");
    vorn_handle *fresh_stream = vorn_open(&b, "mem:paths");
    vorn_handle *fresh_block = vorn_open(&b, "mem:paths");
    ASSERT_TRUE(h && fresh_stream && fresh_block);
    Tally t;

    alloc::arm();
    stream_mix(h, &t);
    block_mix(h, &t);
    stream_mix(h, &t);  // again, with a block cached and the length known
    past_end_mix(fresh_stream, fresh_block, &t);
    alloc::disarm();

    const alloc::Counts c = alloc::counts();
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_FALSE(pool.exhausted);
    EXPECT_GE(pool.opens, 10);  // the requests did happen
    if (GetParam() == Serve::kHonest || GetParam() == Serve::kTrickle ||
        GetParam() == Serve::kNoAcceptRanges) {
        EXPECT_EQ(t.wrong, 0);
        // Each stream pass skips 3000, 100 and 49740 bytes.
        EXPECT_EQ(vorn_stat_bytes_discarded(h), 2u * (3000u + 100u + 49740u));
    }
    vorn_close(h);
    vorn_close(fresh_stream);
    vorn_close(fresh_block);
    EXPECT_EQ(pool.opens, pool.closes);
}

std::string serve_name(const ::testing::TestParamInfo<Serve> &info) {
    static const char *const names[] = {"Honest",   "Trickle",  "NoAcceptRanges", "WholeBody",
                                        "HalfBody", "NotFound", "ReadFails"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Serving, AllocFreePaths,
                         ::testing::Values(Serve::kHonest, Serve::kTrickle, Serve::kNoAcceptRanges,
                                           Serve::kWholeBody, Serve::kHalfBody, Serve::kNotFound,
                                           Serve::kReadFails),
                         serve_name);

class AllocOnProbe : public ::testing::Test {
protected:
    void SetUp() override {
        VORN_REQUIRE_ALLOC_HARNESS();
        (void)payload();  // built before anything is armed
    }
    void TearDown() override { alloc::disarm(); }
};

// A seek from the end on a fresh handle probes for the length. The probe
// allocates only when it adds a warning, and then exactly the warning's copy,
// which the handle keeps until vorn_close.
TEST_F(AllocOnProbe, OnlyTheWarningCopyIsAllocated) {
    struct Row {
        Serve serve;
        int require;
        long calls;  // expected allocating calls
    } rows[] = {
        {Serve::kNoAcceptRanges, 1, 1},
        {Serve::kNoAcceptRanges, 0, 0},
        {Serve::kHonest, 1, 0},
    };
    for (const Row &row : rows) {
        Pool pool;
        memset(&pool, 0, sizeof pool);
        pool.data = reinterpret_cast<const unsigned char *>(payload().data());
        pool.size = kSize;
        pool.serve = row.serve;
        vorn_backend b = pool_backend(&pool);
        vorn_handle *h = vorn_open(&b, "mem:probe");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_require_accept_ranges(h, row.require), VORN_OK);

        alloc::arm();
        int rc = vorn_seek(h, -10, 2);
        int again = vorn_seek(h, -20, 2);  // the length is known now: no probe
        Tally t;
        read_here(h, 100, &t);
        alloc::disarm();

        EXPECT_EQ(rc, VORN_OK);
        EXPECT_EQ(again, 0);
        EXPECT_EQ(t.wrong, 0);
        EXPECT_EQ(pool.opens, 2);  // the probe and the live stream
        const alloc::Counts c = alloc::counts();
        EXPECT_EQ(c.calls, row.calls) << "require " << row.require;
        EXPECT_EQ(c.frees, 0);
        EXPECT_EQ(vorn_warning_count(h), (int)row.calls);
        EXPECT_EQ(alloc::live(), row.calls);
        if (row.calls) {
            EXPECT_TRUE(alloc::is_live(vorn_warning(h, 0)));
        }
        vorn_close(h);
        EXPECT_EQ(alloc::live(), 0);
    }
}

// The simulated transport allocates one response per request and frees it
// at its close; the core adds nothing to that.
TEST_F(AllocOnProbe, SimulatedTransportAllocatesOneResponsePerRequest) {
    vorn_backend b = vorn_backend_fake(payload().data(), payload().size());
    ASSERT_NE(b.open, nullptr);
    vorn_handle *h = vorn_open(&b, "mem:fake");
    ASSERT_NE(h, nullptr);
    Tally t;

    alloc::arm();
    stream_mix(h, &t);
    block_mix(h, &t);
    alloc::disarm();
    const alloc::Counts c = alloc::counts();
    const long requests = (long)vorn_stat_requests(h);

    EXPECT_EQ(t.wrong, 0);
    EXPECT_GE(requests, 10);
    EXPECT_EQ(c.calls, requests);
    EXPECT_EQ(c.frees, requests);  // block mode dropped the live stream
    vorn_close(h);
    EXPECT_EQ(alloc::live(), 0);
    vorn_backend_fake_free(&b);
}

}  // namespace
