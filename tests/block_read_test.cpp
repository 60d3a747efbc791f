// Block mode (strategy 0): one bounded GET per read the cache does not serve
// whole, a one-block cache refilled from the read position, the bypass for
// large reads, 416 as the end of the resource, and what failures leave behind.
#include "honest_server_fixture.h"
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vt::Got;
using vt::read_n;

vorn_request range_req(int64_t start, int64_t end) {
    return vorn_request{"", 0, start, end, nullptr, 0};
}

// The calls made on response id after its header queries: "read" and "close".
std::vector<std::string> body_ops(const vt::ScriptTransport &t, int id) {
    std::vector<std::string> out;
    for (const std::string &op : t.ops_on(id))
        if (op == "read" || op == "close") out.push_back(op);
    return out;
}

// A block-mode handle on an honest server of `size` pattern bytes.
class BlockRead : public vt::HonestServerTest {
protected:
    void open_on(size_t size) { HonestServerTest::open_on(size, 0, 7, "mem:block"); }
    void expect_last_request(int64_t start, int64_t end) {
        ASSERT_FALSE(t.requests.empty());
        EXPECT_EQ(t.requests.back().head, 0);
        EXPECT_EQ(t.requests.back().start, start);
        EXPECT_EQ(t.requests.back().end, end);
    }
};

// --- The 1000-byte resource with the default sizes ---------------------------

TEST_F(BlockRead, FirstReadFillsABlockAndTheNextIsServedFromIt) {
    open_on(1000);
    Got g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 100u);
    ASSERT_EQ(nreq(), 1u);
    expect_last_request(0, 8191);
    EXPECT_EQ(vorn_position(h), 100);
    EXPECT_EQ(vorn_stat_cache_misses(h), 1u);
    EXPECT_EQ(vorn_stat_cache_hits(h), 1u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 1000u);
    EXPECT_EQ(vorn_stat_bytes_delivered(h), 100u);

    g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 100u);
    EXPECT_EQ(nreq(), 1u) << "a full hit makes no request";
    EXPECT_EQ(vorn_stat_cache_hits(h), 2u);
    EXPECT_EQ(vorn_stat_cache_misses(h), 1u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 1000u);
    EXPECT_EQ(vorn_stat_bytes_delivered(h), 200u);

    // The whole block [0, 1000) is cached: its last byte is still a hit.
    ASSERT_EQ(vorn_seek(h, 999, 0), VORN_OK);
    g = read_checked(1);
    EXPECT_EQ(g.n, 1u);
    EXPECT_EQ(nreq(), 1u);
}

TEST_F(BlockRead, PartialHitThenRefillMeetingTheEnd) {
    open_on(1000);
    ASSERT_EQ(read_n(h, 100).rc, 0);
    ASSERT_EQ(vorn_seek(h, 900, 0), VORN_OK);
    Got g = read_checked(2000);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 100u);
    ASSERT_EQ(nreq(), 2u);
    expect_last_request(1000, 1000 + 8191);
    EXPECT_EQ(vorn_stat_cache_hits(h), 2u);
    EXPECT_EQ(vorn_stat_cache_misses(h), 1u) << "a partial hit is not a miss";
    EXPECT_EQ(vorn_last_error(h), VORN_E_RANGE_NOT_SATISFIABLE);
    EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 416");
    EXPECT_EQ(vorn_position(h), 1000);

    // The empty answer replaced the block: a read at 0 needs a request again.
    ASSERT_EQ(vorn_seek(h, 0, 0), VORN_OK);
    g = read_checked(10);
    EXPECT_EQ(g.n, 10u);
    EXPECT_EQ(nreq(), 3u);
    expect_last_request(0, 8191);
}

// A read past the end on a fresh handle: the 416 reads as the end (code 0),
// and teaches the length when it states it.
TEST_F(BlockRead, RangePastTheEndReadsAsEnd) {
    struct Row {
        size_t cache;
        bool states_length;
        int64_t want_end;
    } rows[] = {
        {8192, true, 1000 + 8191},  // refill asks for a whole block
        {8192, false, 1000 + 8191},
        {0, true, 1000 + 99},  // no cache: a direct read of the 100 asked for
        {0, false, 1000 + 99},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("cache " + std::to_string(r.cache) +
                     (r.states_length ? " length" : " no length"));
        vt::ScriptTransport st;
        std::string d = vt::pattern(1000);
        st.responder = [&](const vorn_request &req) {
            vt::Answer a = vt::honest_answer(d, req);
            if (!r.states_length) a.entity_length = -1;
            return a;
        };
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:416");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, VORN_STRATEGY_BLOCK), VORN_OK);
        ASSERT_EQ(vorn_set_cache_size(sh, r.cache), VORN_OK);
        ASSERT_EQ(vorn_seek(sh, 1000, 0), VORN_OK);
        EXPECT_TRUE(st.requests.empty()) << "a block-mode seek makes no request";

        Got g = read_n(sh, 100);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, 0u);
        ASSERT_EQ(st.requests.size(), 1u);
        EXPECT_EQ(st.requests[0].start, 1000);
        EXPECT_EQ(st.requests[0].end, r.want_end);
        EXPECT_EQ(vorn_last_error(sh), VORN_E_RANGE_NOT_SATISFIABLE);
        EXPECT_EQ(vorn_position(sh), 1000);
        EXPECT_EQ(vorn_stat_bytes_delivered(sh), 0u);
        // The 416 body is not drained.
        std::vector<std::string> ops = st.ops_on(1);
        EXPECT_EQ(ops.back(), "close");
        EXPECT_EQ(std::count(ops.begin(), ops.end(), std::string("read")), 0);

        g = read_n(sh, 100);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, 0u);
        EXPECT_EQ(st.requests.size(), r.states_length ? 1u : 2u)
            << "a learned length answers the next read at the entry";
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

TEST_F(BlockRead, BypassSendsALargeReadStraightToTheTransport) {
    open_on(1000);
    ASSERT_EQ(vorn_set_large_read_bypass(h, 50), VORN_OK);
    Got g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 100u);
    ASSERT_EQ(nreq(), 1u);
    expect_last_request(0, 99);
    EXPECT_EQ(vorn_stat_cache_misses(h), 1u);
    EXPECT_EQ(vorn_stat_cache_hits(h), 0u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 100u);

    // Nothing was cached: a small read back at 0 refills.
    ASSERT_EQ(vorn_seek(h, 0, 0), VORN_OK);
    g = read_checked(50);
    EXPECT_EQ(g.n, 50u);
    ASSERT_EQ(nreq(), 2u);
    expect_last_request(0, 8191);
    EXPECT_EQ(vorn_stat_cache_misses(h), 2u);
    EXPECT_EQ(vorn_stat_cache_hits(h), 1u);
}

TEST_F(BlockRead, NoCacheSendsEveryReadToTheTransport) {
    open_on(1000);
    ASSERT_EQ(vorn_set_cache_size(h, 0), VORN_OK);
    for (int i = 0; i < 3; i++) {
        Got g = read_checked(10);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, 10u);
        ASSERT_EQ(nreq(), static_cast<size_t>(i + 1));
        expect_last_request(i * 10, i * 10 + 9);
    }
    EXPECT_EQ(vorn_stat_cache_misses(h), 3u);
    EXPECT_EQ(vorn_stat_cache_hits(h), 0u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 30u);
    // The end of the resource is answered at the entry, before the lookup.
    ASSERT_EQ(vorn_seek(h, 1000, 0), VORN_OK);
    EXPECT_EQ(read_n(h, 10).n, 0u);
    EXPECT_EQ(vorn_stat_cache_misses(h), 3u);
    EXPECT_EQ(nreq(), 3u);
}

// A server ignoring ranges: its answer from the first byte fills the block;
// from any other byte it is refused (and drained), the next read asking again.
TEST_F(BlockRead, WholeResourceAnswerServesTheStartAndFailsElsewhere) {
    open_on(20000);
    t.responder = [&](const vorn_request &) {
        vt::Answer a;
        a.status = 200;
        a.content_length = a.entity_length = 20000;
        a.body = data;
        return a;
    };
    Got g = read_n(h, 100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.bytes, data.substr(0, 100));
    expect_last_request(0, 8191);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 20000u) << "the block, then the rest drained";
    EXPECT_EQ(vorn_supports_ranges(h), 0);
    ASSERT_EQ(vorn_seek(h, 10000, 0), VORN_OK);
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE("read " + std::to_string(i));
        g = read_n(h, 100);
        EXPECT_EQ(g.rc, VORN_E_NO_RANGES);
        EXPECT_EQ(g.n, 0u);
        ASSERT_EQ(nreq(), static_cast<size_t>(i + 1));
        expect_last_request(10000, 18191);
        EXPECT_EQ(vorn_position(h), 10000);
        EXPECT_EQ(vorn_stat_bytes_fetched(h), 20000u * (i + 1)) << "the body is drained";
        EXPECT_EQ(vorn_stat_bytes_delivered(h), 100u);
        EXPECT_EQ(vorn_supports_ranges(h), 0);
        EXPECT_STREQ(vorn_last_error_msg(h), "ranged GET returned 200 with full entity");
        EXPECT_EQ(body_ops(t, i + 1).back(), "close");
    }
    // The block from the first answer still serves.
    ASSERT_EQ(vorn_seek(h, 8000, 0), VORN_OK);
    g = read_n(h, 192);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.bytes, data.substr(8000, 192));
    EXPECT_EQ(nreq(), 3u);
}

// --- Bounded reads drain their response --------------------------------------

TEST_F(BlockRead, EveryBoundedReadDrainsBeforeClosing) {
    open_on(65536);
    // A refill whose body is exactly the block: the fill loop stops at the
    // count, and the drain still makes one more read.
    ASSERT_EQ(read_checked(100).n, 100u);
    EXPECT_EQ(body_ops(t, 1), (std::vector<std::string>{"read", "read", "close"}));
    EXPECT_EQ(t.log[t.log.size() - 2], "read#1 cap=4096");

    // A direct read likewise.
    ASSERT_EQ(vorn_seek(h, 20000, 0), VORN_OK);
    ASSERT_EQ(read_checked(10000).n, 10000u);
    expect_last_request(20000, 29999);
    EXPECT_EQ(body_ops(t, 2), (std::vector<std::string>{"read", "read", "close"}));
    EXPECT_EQ(t.log[t.log.size() - 2], "read#2 cap=4096");

    // A server sending more than the range asked for: the extra is drained,
    // fetched but not delivered.
    vt::Answer a;
    a.range_start = 40000;
    a.range_end = 40099;
    a.content_length = 100;
    a.entity_length = 65536;
    a.body = data.substr(40000, 100 + 5000);
    a.read_cap = 100;
    t.push(a);
    ASSERT_EQ(vorn_set_large_read_bypass(h, 10), VORN_OK);
    ASSERT_EQ(vorn_seek(h, 40000, 0), VORN_OK);
    uint64_t fetched = vorn_stat_bytes_fetched(h);
    Got g = read_checked(100);
    EXPECT_EQ(g.n, 100u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h) - fetched, 5100u);
    EXPECT_EQ(vorn_position(h), 40100);
}

// --- The 65536-byte resource ---------------------------------------------------

TEST_F(BlockRead, SmallCacheWithLargeBypassReturnsOneBlock) {
    open_on(65536);
    ASSERT_EQ(vorn_set_cache_size(h, 4096), VORN_OK);
    ASSERT_EQ(vorn_set_large_read_bypass(h, 65536), VORN_OK);
    Got g = read_checked(8192);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 4096u);
    ASSERT_EQ(nreq(), 1u);
    expect_last_request(0, 4095);
    EXPECT_EQ(vorn_position(h), 4096);
}

// From a cached [0, 8192), reads starting at 4096 that run past the block.
TEST_F(BlockRead, ReadRunningPastTheBlockChoosesOnWhatIsStillWanted) {
    struct Row {
        size_t len;
        int64_t want_start, want_end;
        bool refilled;  // the new block is [8192, 16384), else [0, 8192) stays
    } rows[] = {
        {8192, 8192, 16383, true},                // 4096 still wanted: refill
        {12000, 8192, 16383, true},               // len is above the bypass, the rest is not
        {4096 + 8192, 8192, 16383, true},         // rest exactly the bypass: refill
        {4096 + 8193, 8192, 8192 + 8192, false},  // one more: direct
        {20000, 8192, 8192 + 15904 - 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("len " + std::to_string(r.len));
        vt::ScriptTransport st;
        std::string d = vt::pattern(65536, 3);
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:65536");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, VORN_STRATEGY_BLOCK), VORN_OK);
        ASSERT_EQ(read_n(sh, 100).n, 100u);  // caches [0, 8192)
        ASSERT_EQ(vorn_seek(sh, 4096, 0), VORN_OK);
        uint64_t hits = vorn_stat_cache_hits(sh), misses = vorn_stat_cache_misses(sh);

        Got g = read_n(sh, r.len);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, r.len);
        EXPECT_EQ(g.bytes, d.substr(4096, r.len));
        ASSERT_EQ(st.requests.size(), 2u);
        EXPECT_EQ(st.requests[1].start, r.want_start);
        EXPECT_EQ(st.requests[1].end, r.want_end);
        EXPECT_EQ(vorn_stat_cache_hits(sh) - hits, r.refilled ? 2u : 1u);
        EXPECT_EQ(vorn_stat_cache_misses(sh), misses);
        EXPECT_EQ(vorn_position(sh), static_cast<int64_t>(4096 + r.len));

        // Which block is cached now: one inside it is served without a request.
        int64_t inside = r.refilled ? 16383 : 0;
        int64_t outside = r.refilled ? 8191 : 8192;
        ASSERT_EQ(vorn_seek(sh, inside, 0), VORN_OK);
        g = read_n(sh, 1);
        EXPECT_EQ(g.bytes, d.substr(static_cast<size_t>(inside), 1));
        EXPECT_EQ(st.requests.size(), 2u) << "block still cached";
        ASSERT_EQ(vorn_seek(sh, outside, 0), VORN_OK);
        misses = vorn_stat_cache_misses(sh);
        g = read_n(sh, 1);
        EXPECT_EQ(g.bytes, d.substr(static_cast<size_t>(outside), 1));
        ASSERT_EQ(st.requests.size(), 3u) << "byte outside the block";
        EXPECT_EQ(st.requests[2].start, outside);
        EXPECT_EQ(vorn_stat_cache_misses(sh), misses + 1);
        vorn_close(sh);
    }
}

// --- Failures ------------------------------------------------------------------

TEST_F(BlockRead, BodyReadFailureInADirectReadDeliversWhatArrived) {
    open_on(65536);
    ASSERT_EQ(vorn_set_large_read_bypass(h, 100), VORN_OK);
    vt::Answer a = vt::honest_answer(data, range_req(0, 499));
    a.fail_read_after = 300;
    a.read_cap = 128;
    t.push(a);
    Got g = read_checked(500);
    EXPECT_EQ(g.rc, VORN_E_TRANSPORT);
    EXPECT_EQ(g.n, 300u);
    EXPECT_STREQ(vorn_last_error_msg(h), "stream read failed");
    expect_last_request(0, 499);
    EXPECT_EQ(vorn_position(h), 300);
    EXPECT_EQ(vorn_stat_bytes_delivered(h), 300u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 300u);
    EXPECT_EQ(body_ops(t, 1).back(), "close");
    // Before the close, past the queries of why it failed: the failed read.
    size_t i = t.log.size() - 2;
    while (i > 0 && (t.log[i] == "xport#1" || t.log[i] == "err_msg#1")) --i;
    EXPECT_EQ(t.log[i].rfind("read#1", 0), 0u) << "nothing drained after the failure";

    // The read carries on from the new position.
    g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_OK);
    expect_last_request(300, 300 + 8191);
}

TEST_F(BlockRead, BodyReadFailureInARefillDeliversNothingAndEmptiesTheCache) {
    open_on(65536);
    ASSERT_EQ(read_checked(100).n, 100u);  // caches [0, 8192)
    ASSERT_EQ(vorn_seek(h, 20000, 0), VORN_OK);
    vt::Answer a = vt::honest_answer(data, range_req(20000, 20000 + 8191));
    a.fail_read_after = 300;
    t.push(a);
    uint64_t fetched = vorn_stat_bytes_fetched(h);
    Got g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_E_TRANSPORT);
    EXPECT_EQ(g.n, 0u);
    EXPECT_EQ(vorn_position(h), 20000);
    EXPECT_EQ(vorn_stat_bytes_delivered(h), 100u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h) - fetched, 300u);
    EXPECT_STREQ(vorn_last_error_msg(h), "stream read failed");
    EXPECT_EQ(body_ops(t, 2), (std::vector<std::string>{"read", "read", "close"}));

    // The buffer was partly overwritten by bytes from 20000: the old block is
    // gone, and a read at 50 fetches again and gets the right bytes.
    ASSERT_EQ(vorn_seek(h, 50, 0), VORN_OK);
    g = read_checked(100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 100u);
    ASSERT_EQ(nreq(), 3u);
    expect_last_request(50, 50 + 8191);
}

TEST_F(BlockRead, PartialHitWithFailingRefillKeepsTheCachedPart) {
    open_on(65536);
    ASSERT_EQ(read_checked(100).n, 100u);  // caches [0, 8192)
    ASSERT_EQ(vorn_seek(h, 4096, 0), VORN_OK);
    vt::Answer a = vt::honest_answer(data, range_req(8192, 8192 + 8191));
    a.fail_read_after = 10;
    t.push(a);
    Got g = read_checked(8192);
    EXPECT_EQ(g.rc, VORN_E_TRANSPORT);
    EXPECT_EQ(g.n, 4096u);
    EXPECT_EQ(vorn_position(h), 8192);
    ASSERT_EQ(vorn_seek(h, 0, 0), VORN_OK);
    g = read_checked(10);
    EXPECT_EQ(g.n, 10u);
    EXPECT_EQ(nreq(), 3u) << "the refill's bytes went over the old block";
}

// A refill that fails before any body byte lands in the buffer keeps the
// cached block usable.
TEST_F(BlockRead, RefillFailingBeforeTheBodyKeepsTheBlock) {
    struct Row {
        const char *name;
        vt::Answer a;
        int rc;
    };
    std::vector<Row> rows;
    {
        vt::Answer a;
        a.fail = true;
        rows.push_back({"open fails", a, VORN_E_TRANSPORT});
        a.store_response = true;
        a.xport = VORN_XPORT_TIMEOUT;
        rows.push_back({"open times out", a, VORN_E_TIMEOUT});
    }
    {
        vt::Answer a;
        a.status = 404;
        rows.push_back({"404", a, VORN_E_NOT_FOUND});
        a.status = 503;
        a.body = "busy";
        rows.push_back({"503", a, VORN_E_HTTP});
    }
    {
        vt::Answer a;
        a.status = 200;
        a.content_length = a.entity_length = 65536;
        a.body =
            vt::pattern(65536, 99);  // not the cached bytes: a drain must not land in the cache
        rows.push_back({"whole resource", a, VORN_E_NO_RANGES});
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vt::ScriptTransport st;
        std::string d = vt::pattern(65536, 5);
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:keep");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, VORN_STRATEGY_BLOCK), VORN_OK);
        ASSERT_EQ(read_n(sh, 100).n, 100u);  // caches [0, 8192)
        ASSERT_EQ(vorn_seek(sh, 30000, 0), VORN_OK);
        st.push(r.a);
        Got g = read_n(sh, 100);
        EXPECT_EQ(g.rc, r.rc);
        EXPECT_EQ(g.n, 0u);
        EXPECT_EQ(vorn_position(sh), 30000);
        EXPECT_EQ(vorn_last_error(sh), r.rc);

        ASSERT_EQ(vorn_seek(sh, 8000, 0), VORN_OK);
        g = read_n(sh, 192);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.bytes, d.substr(8000, 192));
        EXPECT_EQ(st.requests.size(), 2u) << "the block [0, 8192) serves it";
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

// --- Cache size and integer edges ---------------------------------------------

TEST_F(BlockRead, CacheSizeBeyondWhatABlockCanHoldIsRefused) {
    open_on(1000);
    ASSERT_EQ(read_checked(100).n, 100u);
    EXPECT_EQ(vorn_set_cache_size(h, static_cast<size_t>(INT32_MAX) + 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_set_cache_size(h, SIZE_MAX), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_last_error(h), VORN_OK) << "a setter's refusal is not recorded";
    // Nothing changed: the block still serves, and refills still ask for 8192.
    EXPECT_EQ(read_checked(100).n, 100u);
    EXPECT_EQ(nreq(), 1u);
    ASSERT_EQ(vorn_set_cache_size(h, 0), VORN_OK);
    ASSERT_EQ(vorn_set_cache_size(h, 8192), VORN_OK);
    ASSERT_EQ(vorn_seek(h, 0, 0), VORN_OK);
    EXPECT_EQ(read_checked(10).n, 10u);
    expect_last_request(0, 8191);
    EXPECT_EQ(vorn_stat_cache_hits(h), 3u);
}

// Near the top of the offset range a bounded GET ends at INT64_MAX - 1 at
// most, so that pos never passes INT64_MAX.
TEST_F(BlockRead, RangeNearTheLargestOffsetEndsBeforeIt) {
    struct Row {
        size_t cache;
        size_t len;
    } rows[] = {{8192, 100}, {0, 100}, {8192, 5}, {16, 1 << 20}};
    for (const Row &r : rows) {
        SCOPED_TRACE("cache " + std::to_string(r.cache) + " len " + std::to_string(r.len));
        vt::ScriptTransport st;
        const int64_t at = INT64_MAX - 10;
        st.responder = [&](const vorn_request &req) {
            vt::Answer a;
            a.range_start = req.start;
            a.range_end = req.end;
            a.content_length = req.end - req.start + 1;
            a.body = vt::pattern(static_cast<size_t>(a.content_length), 1);
            return a;
        };
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:top");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, VORN_STRATEGY_BLOCK), VORN_OK);
        ASSERT_EQ(vorn_set_cache_size(sh, r.cache), VORN_OK);
        ASSERT_EQ(vorn_seek(sh, at, 0), VORN_OK);
        Got g = read_n(sh, r.len);
        EXPECT_EQ(g.rc, VORN_OK);
        ASSERT_EQ(st.requests.size(), 1u);
        EXPECT_EQ(st.requests[0].start, at);
        EXPECT_EQ(st.requests[0].end, INT64_MAX - 1);
        size_t want = std::min<size_t>(r.len, 10);
        EXPECT_EQ(g.n, want);
        EXPECT_EQ(vorn_position(sh), at + static_cast<int64_t>(want));
        vorn_close(sh);
    }
}

TEST_F(BlockRead, AtTheLargestOffsetNothingIsAskedFor) {
    open_on(10);
    ASSERT_EQ(vorn_seek(h, INT64_MAX, 0), VORN_OK);
    for (size_t cache : {8192u, 0u}) {
        ASSERT_EQ(vorn_set_cache_size(h, cache), VORN_OK);
        Got g = read_n(h, 100);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, 0u);
        EXPECT_EQ(vorn_position(h), INT64_MAX);
    }
    EXPECT_EQ(nreq(), 0u);
}

}  // namespace
