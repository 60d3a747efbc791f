// Offsets, lengths and sizes at the edges of their types: INT64_MAX
// positions, SIZE_MAX reads, unrepresentable seek targets, sizes that do not
// fit the narrower fields. The library must stay sound there: no signed
// overflow (a sanitized build aborts on one), no request whose range runs
// past INT64_MAX, and refusals that leave the handle as it was.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

const char *mode_name(int strategy) { return strategy == VORN_STRATEGY_BLOCK ? "block" : "stream"; }

// Largest cap the core passed to a read, from the transport's call log.
size_t largest_read_cap(const vt::ScriptTransport &t) {
    size_t best = 0;
    for (const std::string &e : t.log) {
        if (e.compare(0, 5, "read#") != 0) continue;
        size_t at = e.find("cap=");
        best = std::max<size_t>(best, std::stoull(e.substr(at + 4)));
    }
    return best;
}

// Every request has one of the three shapes, and a bounded one ends at an
// offset a position can reach (its last byte at most INT64_MAX - 1).
void expect_sound_requests(const vt::ScriptTransport &t) {
    for (const vt::Request &r : t.requests) {
        if (r.head) {
            EXPECT_EQ(r.start, -1);
            EXPECT_EQ(r.end, -1);
            continue;
        }
        EXPECT_GE(r.start, 0);
        if (r.end != -1) {
            EXPECT_GE(r.end, r.start);
            EXPECT_LE(r.end, kMax - 1);
        }
    }
}

// A read of more bytes than any position can hold asks for at most the
// bytes up to INT64_MAX and returns the body it gets.
TEST(IntegerEdges, HugeReadLengthsAskOnlyUpToInt64Max) {
    const std::string data = vt::pattern(1000, 3);
    struct Row {
        int strategy;
        int64_t pos;
        size_t len;
    } rows[] = {
        {0, 0, kSizeMax},
        {0, 5, kSizeMax},
        {0, 0, static_cast<size_t>(kMax) + 1},
        {0, 0, static_cast<size_t>(kMax)},
        {0, 999, static_cast<size_t>(kMax)},
        {1, 0, kSizeMax},
        {1, 5, static_cast<size_t>(kMax) + 1},
        {2, 999, kSizeMax},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(mode_name(row.strategy)) + " pos=" + std::to_string(row.pos) +
                     " len=" + std::to_string(row.len));
        vt::ScriptTransport t;
        t.serve(data);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:huge");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, row.strategy), VORN_OK);
        ASSERT_EQ(vorn_seek(h, row.pos, 0), VORN_OK);

        std::vector<unsigned char> buf(data.size() + 64, 0xee);
        size_t n;
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read(h, buf.data(), row.len, &n), VORN_OK);
        const size_t want = data.size() - static_cast<size_t>(row.pos);
        EXPECT_EQ(n, want);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + row.pos, want));
        EXPECT_EQ(buf[want], 0xee) << "a byte beyond the body was written";
        EXPECT_EQ(vorn_position(h), static_cast<int64_t>(data.size()));
        EXPECT_EQ(vorn_stat_bytes_delivered(h), want);

        ASSERT_EQ(t.requests.size(), 1u);
        EXPECT_EQ(t.requests[0].start, row.pos);
        if (row.strategy == VORN_STRATEGY_BLOCK) {
            EXPECT_EQ(t.requests[0].end, kMax - 1) << "the bounded GET must stop at INT64_MAX";
        } else {
            EXPECT_EQ(t.requests[0].end, -1);
        }
        EXPECT_LE(largest_read_cap(t), static_cast<size_t>(kMax - row.pos));
        expect_sound_requests(t);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// Close to INT64_MAX a read is cut to the bytes that fit, even when the
// server sends more, and the position stops at INT64_MAX exactly.
TEST(IntegerEdges, ReadsNearInt64MaxStopAtIt) {
    const int64_t at = kMax - 10;
    const std::string body = vt::pattern(100, 9);  // more than the 10 that fit
    for (int strategy : {VORN_STRATEGY_BLOCK, VORN_STRATEGY_STREAM}) {
        SCOPED_TRACE(mode_name(strategy));
        vt::ScriptTransport t;
        vt::Answer a;
        a.status = 206;
        a.range_start = at;
        a.range_end = kMax - 1;
        a.content_length = 10;
        a.entity_length = -1;  // the length stays unknown: no shortcut at the entry
        a.body = body;
        t.push(a);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:edge");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
        ASSERT_EQ(vorn_seek(h, at, 0), VORN_OK);
        EXPECT_TRUE(t.requests.empty()) << "a seek without a live stream is bookkeeping";

        unsigned char buf[100];
        memset(buf, 0xee, sizeof buf);
        size_t n;
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(0, memcmp(buf, body.data(), 10));
        EXPECT_EQ(vorn_position(h), kMax);
        ASSERT_EQ(t.requests.size(), 1u);
        EXPECT_EQ(t.requests[0].start, at);
        EXPECT_EQ(t.requests[0].end, strategy == VORN_STRATEGY_BLOCK ? kMax - 1 : -1);
        EXPECT_LE(largest_read_cap(t), strategy == VORN_STRATEGY_BLOCK ? 8192u : 10u);

        // At INT64_MAX nothing more fits: no bytes, no overflow, and no read
        // on the stream that still has 90 bytes to give.
        const int reads_before = t.reads();
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_position(h), kMax);
        EXPECT_EQ(t.reads(), reads_before);
        EXPECT_EQ(t.requests.size(), 1u);
        EXPECT_EQ(vorn_eof(h), 0);  // the length is still unknown

        expect_sound_requests(t);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// In block mode the cached block may sit right below INT64_MAX; lookups
// there and a read that starts inside it and runs past it stay in range.
TEST(IntegerEdges, BlockCachedBelowInt64Max) {
    const int64_t at = kMax - 10;
    const std::string body = vt::pattern(10, 5);
    vt::ScriptTransport t;
    vt::Answer a;
    a.status = 206;
    a.range_start = at;
    a.range_end = kMax - 1;
    a.content_length = 10;
    a.entity_length = -1;
    a.body = body;
    t.push(a);
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:edge");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);

    unsigned char buf[64];
    size_t n = 0;
    ASSERT_EQ(vorn_read_at(h, at, buf, 4, &n), VORN_OK);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(vorn_position(h), 0);  // put back in block mode

    memset(&n, 0xff, sizeof n);
    EXPECT_EQ(vorn_read_at(h, kMax - 3, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(0, memcmp(buf, body.data() + 7, 3));
    EXPECT_EQ(vorn_position(h), 0);
    EXPECT_EQ(t.requests.size(), 1u) << "the rest past the block has no byte to fetch";
    EXPECT_EQ(vorn_stat_cache_hits(h), 2u);

    memset(&n, 0xff, sizeof n);
    EXPECT_EQ(vorn_read_at(h, kMax, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vorn_position(h), 0);
    EXPECT_EQ(t.requests.size(), 1u);
    expect_sound_requests(t);
    vorn_close(h);
    EXPECT_TRUE(t.each_closed_once());
}

// Seeks whose target does not fit in int64_t are refused with 11, not
// recorded, and leave the position and the live stream alone; targets that
// do fit, however extreme, are judged as usual.
TEST(IntegerEdges, SeekTargetsAtTheEdges) {
    const std::string data = vt::pattern(1000, 1);
    enum Setup { kNoStream, kLiveStream, kLengthHuge };
    struct Row {
        const char *name;
        int strategy;
        Setup setup;
        int64_t start;  // position set first (whence 0), before any stream
        int64_t offset;
        int whence;
        int rc;
        bool recorded;
        int64_t pos_after;  // -2: unchanged
    } rows[] = {
        {"from pos 1, +max", 0, kNoStream, 1, kMax, 1, VORN_E_INVALID_ARG, false, -2},
        {"from max, +1", 0, kNoStream, kMax, 1, 1, VORN_E_INVALID_ARG, false, -2},
        {"from max, +max", 1, kNoStream, kMax, kMax, 1, VORN_E_INVALID_ARG, false, -2},
        {"from max, +min", 0, kNoStream, kMax, kMin, 1, VORN_E_SEEK_RANGE, true, -2},
        {"from 0, +min", 1, kNoStream, 0, kMin, 1, VORN_E_SEEK_RANGE, true, -2},
        {"from max, -max", 0, kNoStream, kMax, -kMax, 1, VORN_OK, false, 0},
        {"live, +max", 1, kLiveStream, 0, kMax, 1, VORN_E_INVALID_ARG, false, -2},
        {"live, end +max", 1, kLiveStream, 0, kMax, 2, VORN_E_INVALID_ARG, false, -2},
        {"end 1000, +max", 0, kNoStream, 0, kMax, 2, VORN_E_INVALID_ARG, false, -2},
        {"end 1000, +min", 0, kNoStream, 0, kMin, 2, VORN_E_SEEK_RANGE, true, -2},
        {"end max, +1", 0, kLengthHuge, 0, 1, 2, VORN_E_INVALID_ARG, false, -2},
        {"end max, +0", 0, kLengthHuge, 0, 0, 2, VORN_OK, false, kMax},
        {"end max, -max", 1, kLengthHuge, 0, -kMax, 2, VORN_OK, false, 0},
        {"start, max", 0, kNoStream, 7, kMax, 0, VORN_OK, false, kMax},
        {"start, min", 0, kNoStream, 7, kMin, 0, VORN_E_SEEK_RANGE, true, -2},
        {"start, min, live", 2, kLiveStream, 0, kMin, 0, VORN_E_SEEK_RANGE, true, -2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vt::ScriptTransport t;
        if (row.setup == kLengthHuge) {
            vt::Answer probe;
            probe.status = 200;
            probe.content_length = kMax;
            probe.entity_length = kMax;
            t.push(probe);
        }
        t.serve(data);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:seek");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, row.strategy), VORN_OK);
        if (row.setup == kLengthHuge) {
            int64_t len = 0;
            ASSERT_EQ(vorn_length(h, &len), VORN_OK);
            ASSERT_EQ(len, kMax);
        }
        if (row.setup == kLiveStream) {
            unsigned char first[10];
            size_t got = 0;
            ASSERT_EQ(vorn_read(h, first, sizeof first, &got), VORN_OK);
            ASSERT_EQ(got, sizeof first);  // pos 10, the length learned: 1000
        } else {
            ASSERT_EQ(vorn_seek(h, row.start, 0), VORN_OK);
        }
        // A recorded failure to tell an unrecorded refusal from a recorded 11.
        ASSERT_EQ(vorn_seek(h, -1, 0), VORN_E_SEEK_RANGE);
        const int64_t pos = vorn_position(h);
        const size_t requests = t.requests.size();

        EXPECT_EQ(vorn_seek(h, row.offset, row.whence), row.rc);
        EXPECT_EQ(vorn_position(h), row.pos_after == -2 ? pos : row.pos_after);
        EXPECT_EQ(vorn_last_error(h), row.recorded ? row.rc : VORN_E_SEEK_RANGE);
        if (row.whence != 2 || row.setup != kNoStream) {
            EXPECT_EQ(t.requests.size(), requests) << "the seek made a request";
        }

        if (row.setup == kLiveStream && row.rc != VORN_OK) {
            // The live stream is untouched: the next read continues at pos.
            unsigned char next[5];
            size_t got = 0;
            EXPECT_EQ(vorn_read(h, next, sizeof next, &got), VORN_OK);
            ASSERT_EQ(got, sizeof next);
            EXPECT_EQ(0, memcmp(next, data.data() + pos, sizeof next));
            EXPECT_EQ(vorn_stat_reopens(h), 1u);
        }
        expect_sound_requests(t);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
        EXPECT_EQ(t.open_now(), 0);
    }
}

// A seek to INT64_MAX is a valid target: bookkeeping without a live stream.
// A read there has nothing to give in either mode: no byte fits after it,
// so no request is made.
TEST(IntegerEdges, PositionAtInt64Max) {
    const std::string data = vt::pattern(1000, 2);
    for (int strategy : {VORN_STRATEGY_BLOCK, VORN_STRATEGY_STREAM}) {
        SCOPED_TRACE(mode_name(strategy));
        vt::ScriptTransport t;
        t.serve(data);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:max");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
        ASSERT_EQ(vorn_seek(h, kMax, 0), VORN_OK);
        EXPECT_EQ(vorn_position(h), kMax);
        EXPECT_TRUE(t.requests.empty());

        unsigned char buf[16];
        size_t n;
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_position(h), kMax);
        EXPECT_TRUE(t.requests.empty()) << "no byte fits after INT64_MAX";
        // Relative moves back from INT64_MAX stay exact.
        EXPECT_EQ(vorn_seek(h, -kMax, 1), VORN_OK);
        EXPECT_EQ(vorn_position(h), 0);
        expect_sound_requests(t);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// With a live stream and a threshold of INT64_MAX, a seek to INT64_MAX is
// past the known end (the stream is dropped), or, with no length known, a
// forward skip that runs into the end of the body instead of overflowing.
TEST(IntegerEdges, SkipTowardInt64MaxHitsTheEnd) {
    const std::string data = vt::pattern(1000, 4);
    for (bool lengths : {true, false}) {
        SCOPED_TRACE(lengths ? "length known" : "no length stated");
        vt::ScriptTransport t;
        t.responder = [&](const vorn_request &req) {
            vt::Answer a = vt::honest_answer(data, req);
            if (!lengths) a.entity_length = a.content_length = a.range_start = a.range_end = -1;
            return a;
        };
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:skip");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_seek_threshold(h, kMax), VORN_OK);
        unsigned char buf[10];
        size_t n = 0;
        ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        ASSERT_EQ(n, sizeof buf);

        if (lengths) {
            EXPECT_EQ(vorn_seek(h, kMax, 0), VORN_OK);
            EXPECT_EQ(vorn_position(h), kMax);
            EXPECT_EQ(vorn_stat_bytes_fetched(h), 10u);
            EXPECT_EQ(t.open_now(), 0);
        } else {
            EXPECT_EQ(vorn_seek(h, kMax, 0), VORN_E_TRUNCATED);
            EXPECT_EQ(vorn_position(h), 10);
            EXPECT_EQ(vorn_stat_bytes_fetched(h), 1000u);
        }
        EXPECT_EQ(t.requests.size(), 1u);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// Cache sizes that a 32-bit fill count cannot describe are refused, not
// recorded, and change nothing: the cached block and the refill size stay.
TEST(IntegerEdges, CacheSizeAboveInt32MaxIsRefused) {
    const std::string data = vt::pattern(20000, 6);
    const size_t sizes[] = {static_cast<size_t>(INT32_MAX) + 1, static_cast<size_t>(UINT32_MAX),
                            static_cast<size_t>(UINT32_MAX) + 1, static_cast<size_t>(kMax),
                            kSizeMax};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        vt::ScriptTransport t;
        t.serve(data);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:cache");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
        unsigned char buf[100];
        size_t n = 0;
        ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);  // caches [0, 8192)
        ASSERT_EQ(vorn_seek(h, -1, 0), VORN_E_SEEK_RANGE);

        EXPECT_EQ(vorn_set_cache_size(h, size), VORN_E_INVALID_ARG);
        EXPECT_EQ(vorn_last_error(h), VORN_E_SEEK_RANGE);

        // Still cached: a read inside the block makes no request.
        ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, sizeof buf);
        EXPECT_EQ(t.requests.size(), 1u);
        // The next refill still asks for 8192 bytes, and the bypass is still
        // 8192: a read of 8193 goes direct.
        ASSERT_EQ(vorn_seek(h, 10000, 0), VORN_OK);
        ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        ASSERT_EQ(t.requests.size(), 2u);
        EXPECT_EQ(t.requests[1].start, 10000);
        EXPECT_EQ(t.requests[1].end, 10000 + 8192 - 1);
        std::vector<unsigned char> big(8193);
        ASSERT_EQ(vorn_read_at(h, 0, big.data(), big.size(), &n), VORN_OK);
        ASSERT_EQ(t.requests.size(), 3u);
        EXPECT_EQ(t.requests[2].start, 0);
        EXPECT_EQ(t.requests[2].end, 8192);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// Lengths and ranges the server states at the edges of int64_t: the extreme
// values are taken or ignored by sign, and the range text holds them whole.
TEST(IntegerEdges, ExtremeValuesFromTheServer) {
    struct Row {
        const char *name;
        int status;
        int64_t cl, el, rs, re;
        int length_rc;
        int64_t length;
        const char *range_text;  // nullptr: none
    } rows[] = {
        {"all max", 206, kMax, kMax, kMax, kMax, 0, kMax,
         "bytes 9223372036854775807-9223372036854775807/9223372036854775807"},
        {"max range, no total", 206, kMax, -1, 0, kMax - 1, 0, kMax,
         "bytes 0-9223372036854775806/*"},
        {"min everywhere", 200, kMin, kMin, kMin, kMin, 7, 0, nullptr},
        {"min start", 206, 5, kMin, kMin, 4, 0, 5, nullptr},
        {"min end", 206, 5, 1000, 0, kMin, 0, 1000, nullptr},
        {"max body of a 200", 200, kMax, -1, -1, -1, 0, kMax, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vt::ScriptTransport t;
        vt::Answer a;
        a.status = row.status;
        a.content_length = row.cl;
        a.entity_length = row.el;
        a.range_start = row.rs;
        a.range_end = row.re;
        t.push(a);
        vt::Answer again = a;  // a second probe when the first taught nothing
        again.status = 200;
        again.content_length = again.entity_length = -1;
        t.push(again);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:values");
        ASSERT_NE(h, nullptr);

        int64_t len;
        memset(&len, 0xff, sizeof len);
        EXPECT_EQ(vorn_length(h, &len), row.length_rc);
        if (row.length_rc == 0) {
            EXPECT_EQ(len, row.length);
            EXPECT_EQ(vorn_seek(h, 0, 2), VORN_OK);
            EXPECT_EQ(vorn_position(h), row.length);
            EXPECT_EQ(vorn_eof(h), 1);
            // One past the end is a valid target unless the end is INT64_MAX.
            const bool at_max = row.length == kMax;
            EXPECT_EQ(vorn_seek(h, 1, 2), at_max ? VORN_E_INVALID_ARG : 0);
            EXPECT_EQ(vorn_position(h), at_max ? kMax : row.length + 1);
            EXPECT_EQ(t.requests.size(), 1u);
        } else {
            EXPECT_EQ(len, -1) << "a failed length query wrote its output";
            EXPECT_EQ(vorn_seek(h, 0, 2), VORN_E_LENGTH_UNKNOWN);
            EXPECT_EQ(vorn_position(h), 0);
            EXPECT_EQ(vorn_eof(h), 0);
        }
        const char *cr = vorn_last_content_range(h);
        if (row.range_text == nullptr) {
            EXPECT_EQ(cr, nullptr) << cr;
        } else {
            EXPECT_STREQ(cr, row.range_text);
        }
        // The report renders every value without loss.
        const std::string report = vorn_result_json(h);
        EXPECT_NE(report, "{}");
        EXPECT_NE(report.find("\"position\":" + std::to_string(vorn_position(h))),
                  std::string::npos)
            << report;
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// Sizes that do not fit the transport's signed 64-bit length give the empty
// record, and are refused before any allocation (a sanitized build aborts on
// an attempt to allocate 2^63 bytes).
TEST(IntegerEdges, FakeTransportSizesBeyondInt64) {
    for (size_t size : {kSizeMax, static_cast<size_t>(kMax) + 1}) {
        SCOPED_TRACE(size);
        vorn_backend b = vorn_backend_fake_mode(nullptr, size, 0);
        vorn_backend zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(0, memcmp(&b, &zero, sizeof b));
        EXPECT_EQ(vorn_open(&b, "mem:none"), nullptr);
        vorn_backend_fake_free(&b);
    }
}

// The simulated transport's answers stay consistent at the far end of the
// offset range: a GET from INT64_MAX - 1 or INT64_MAX reads as the end.
TEST(IntegerEdges, FakeTransportAtFarOffsets) {
    const std::string data = vt::pattern(100, 8);
    for (int strategy : {VORN_STRATEGY_BLOCK, VORN_STRATEGY_STREAM}) {
        SCOPED_TRACE(mode_name(strategy));
        vorn_backend b = vorn_backend_fake(data.data(), data.size());
        vorn_handle *h = vorn_open(&b, "mem:fake");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
        for (int64_t at : {kMax - 1, kMax}) {
            unsigned char buf[8];
            size_t n;
            memset(&n, 0xff, sizeof n);
            const int rc = vorn_read_at(h, at, buf, kSizeMax, &n);
            EXPECT_TRUE(rc == VORN_OK || rc == VORN_E_RANGE_NOT_SATISFIABLE) << rc;
            EXPECT_EQ(n, 0u);
        }
        int64_t len = 0;
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        EXPECT_EQ(len, 100);
        vorn_close(h);
        vorn_backend_fake_free(&b);
    }
}

}  // namespace
