// Request issue and response judgement: the shape of every request, the
// order of the calls made on each response, what a successful open teaches
// the handle (status, range support, content range, length), how a GET's
// status is judged, how failed opens are mapped, and the drain of an
// unwanted body.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Ops = std::vector<std::string>;

// The open and the queries made after every successful one, then the
// judgement of a GET.
const Ops kHarvest = {"open",          "http_status", "entity_length", "content_length",
                      "accept_ranges", "range_start", "range_end"};
const Ops kJudge = {"http_status", "content_length", "entity_length"};

Ops cat(std::initializer_list<Ops> parts) {
    Ops out;
    for (const Ops &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using vt::kPoisonLen;
using vt::kPoisonN;

struct Fx : vt::ScriptHandle {
    // True when the length is known: vorn_length answers without a request.
    // With nothing scripted an unknown length makes a probe that fails.
    bool length_known(int64_t *len) {
        uint64_t before = vorn_stat_requests(h);
        int rc = vorn_length(h, len);
        bool asked = vorn_stat_requests(h) != before;
        EXPECT_EQ(rc == VORN_OK, !asked);
        return rc == VORN_OK;
    }
};

using vt::ranged;

// The first read on a fresh handle: one open-ended GET from 0, answered 206
// for 0-999 of 1000, becomes the live stream and serves the next read too.
TEST(RequestTest, FirstReadOnFreshHandle) {
    Fx f;
    const std::string data = vt::pattern(1000, 3);
    f.t.push(ranged(data, 0, 1000));

    char buf[100];
    size_t n = kPoisonN;
    ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(0, memcmp(buf, data.data(), 100));
    EXPECT_EQ(vorn_position(f.h), 100);
    EXPECT_EQ(vorn_stat_requests(f.h), 1u);
    EXPECT_EQ(vorn_stat_reopens(f.h), 1u);
    EXPECT_EQ(vorn_stat_bytes_fetched(f.h), 100u);
    EXPECT_EQ(vorn_stat_bytes_delivered(f.h), 100u);
    EXPECT_EQ(vorn_last_http_code(f.h), 206);
    EXPECT_EQ(vorn_server_accept_ranges(f.h), 1);
    ASSERT_NE(vorn_last_content_range(f.h), nullptr);
    EXPECT_STREQ(vorn_last_content_range(f.h), "bytes 0-999/1000");
    EXPECT_EQ(vorn_supports_ranges(f.h), 1);
    EXPECT_EQ(vorn_last_error(f.h), VORN_OK);
    EXPECT_STREQ(vorn_last_error_msg(f.h), "ok");

    const Ops first = {"open#1 head=0 start=0 end=-1",
                       "http_status#1",
                       "entity_length#1",
                       "content_length#1",
                       "accept_ranges#1",
                       "range_start#1",
                       "range_end#1",
                       "http_status#1",
                       "content_length#1",
                       "entity_length#1",
                       "read#1 cap=100"};
    EXPECT_EQ(f.t.log, first);
    ASSERT_EQ(f.t.requests.size(), 1u);
    EXPECT_EQ(f.t.requests[0].url, "mem:x");
    EXPECT_EQ(f.t.requests[0].headers, nullptr);
    EXPECT_EQ(f.t.requests[0].nheaders, 0);

    // The length was learned on the way; the live stream serves the next read.
    int64_t len = kPoisonLen;
    ASSERT_TRUE(f.length_known(&len));
    EXPECT_EQ(len, 1000);
    n = kPoisonN;
    ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(0, memcmp(buf, data.data() + 100, 100));
    EXPECT_EQ(vorn_position(f.h), 200);
    EXPECT_EQ(vorn_stat_requests(f.h), 1u);
    EXPECT_EQ(vorn_stat_reopens(f.h), 1u);
    EXPECT_EQ(f.t.log.size(), first.size() + 1);
    EXPECT_EQ(f.t.log.back(), "read#1 cap=100");
    EXPECT_EQ(f.t.open_now(), 1);

    f.close();
    EXPECT_EQ(f.t.log.back(), "close#1");
    EXPECT_TRUE(f.t.each_closed_once());
}

// Probes carry head 1 and no range; GETs are open-ended from the position
// even when the length is known; every request carries the handle's copy of
// the URL and of the header array.
TEST(RequestTest, RequestShapes) {
    vt::ScriptTransport t;
    t.serve(vt::pattern(1000));
    const char *hdrs[] = {"X-One: 1", "X-Two: 2"};
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open_with_headers(&b, "http://host/res", hdrs, 2);
    ASSERT_NE(h, nullptr);

    int64_t len = 0;
    ASSERT_EQ(vorn_length(h, &len), VORN_OK);
    ASSERT_EQ(vorn_seek(h, 300, 0), VORN_OK);
    char buf[10];
    size_t n = 0;
    ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);

    ASSERT_EQ(t.requests.size(), 2u);
    const vt::Request &probe = t.requests[0], &get = t.requests[1];
    EXPECT_EQ(probe.head, 1);
    EXPECT_EQ(probe.start, -1);
    EXPECT_EQ(probe.end, -1);
    EXPECT_EQ(get.head, 0);
    EXPECT_EQ(get.start, 300);
    EXPECT_EQ(get.end, -1);
    for (const vt::Request &r : t.requests) {
        EXPECT_EQ(r.url, "http://host/res");
        EXPECT_EQ(r.nheaders, 2);
        ASSERT_NE(r.headers, nullptr);
        EXPECT_NE(r.headers, static_cast<const char *const *>(hdrs));  // the handle's copy
        EXPECT_EQ(r.headers[0], hdrs[0]);
        EXPECT_EQ(r.headers[1], hdrs[1]);
    }
    vorn_close(h);  // frees the array the requests pointed to
    EXPECT_TRUE(t.each_closed_once());
}

// On a GET: the six harvest queries, the three of the judgement, then reads
// only for a usable body or a drain, and one close.
TEST(RequestTest, GetResponseCallOrder) {
    struct Row {
        const char *name;
        int status;
        int64_t cl, el;
        size_t body;
        Ops tail;  // calls after the judgement, up to and including close
    };
    const Row rows[] = {
        {"206 read", 206, 5000, 5000, 5000, {"read", "close"}},
        {"200 from the first byte read", 200, 5000, 5000, 5000, {"read", "close"}},
        {"404", 404, 100, -1, 100, {"close"}},
        {"416", 416, 0, 5000, 0, {"close"}},
        {"302", 302, 0, -1, 0, {"close"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fx f;
        vt::Answer a;
        a.status = r.status;
        a.content_length = r.cl;
        a.entity_length = r.el;
        a.body = vt::pattern(r.body);
        f.t.push(a);
        char buf[10];
        size_t n = 0;
        vorn_read(f.h, buf, sizeof buf, &n);
        f.close();
        EXPECT_EQ(f.t.ops_on(1), cat({kHarvest, kJudge, r.tail}));
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// The content range text of the last successful open: both bounds with the
// total or "*", nothing when a bound is missing. The widest possible text
// (three 19-digit numbers) fits the 127-byte buffer whole.
TEST(RequestTest, ContentRangeText) {
    struct Row {
        int64_t rs, re, el;
        const char *text;  // nullptr: empty
    };
    const Row rows[] = {
        {0, 99, 1000, "bytes 0-99/1000"},
        {0, 99, -1, "bytes 0-99/*"},
        {500, 999, 1000, "bytes 500-999/1000"},
        {0, 0, 0, "bytes 0-0/0"},
        {-1, 99, 1000, nullptr},
        {0, -1, 1000, nullptr},
        {-1, -1, 1000, nullptr},
        {-1, -1, -1, nullptr},
        {INT64_MAX - 1, INT64_MAX - 1, INT64_MAX,
         "bytes 9223372036854775806-9223372036854775806/9223372036854775807"},
        {INT64_MAX, INT64_MAX, -1, "bytes 9223372036854775807-9223372036854775807/*"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.rs) + " " + std::to_string(r.re) + " " +
                     std::to_string(r.el));
        Fx f;
        // A first answer leaves a text the row's answer must replace.
        vt::Answer seed;
        seed.status = 404;
        seed.range_start = 1;
        seed.range_end = 2;
        f.t.push(seed);
        int64_t len = 0;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_E_NOT_FOUND);
        ASSERT_STREQ(vorn_last_content_range(f.h), "bytes 1-2/*");

        vt::Answer a;
        a.status = 206;
        a.range_start = r.rs;
        a.range_end = r.re;
        a.entity_length = r.el;
        a.body = "abc";
        f.t.push(a);
        char buf[3];
        size_t n = 0;
        vorn_read(f.h, buf, sizeof buf, &n);  // the text is harvested before the judgement
        if (r.text)
            EXPECT_STREQ(vorn_last_content_range(f.h), r.text);
        else
            EXPECT_EQ(vorn_last_content_range(f.h), nullptr);
    }
}

// What a successful open teaches about the length: the entity length from
// any answer, the content length only from a 200 or a 2xx probe.
TEST(RequestTest, LengthHarvest) {
    struct Row {
        bool probe;
        int64_t start;
        int status;
        int64_t cl, el;
        int64_t length;  // -1: still unknown
    };
    const Row rows[] = {
        {false, 0, 206, 1000, 1000, 1000}, {false, 100, 206, 50, -1, -1},
        {false, 100, 200, 500, -1, 500},   {false, 0, 200, 0, -1, 0},
        {false, 100, 204, 0, -1, -1},      {false, 100, 299, 40, -1, -1},
        {false, 5000, 416, 0, 1000, 1000}, {false, 5000, 416, 0, -1, -1},
        {false, 0, 404, 321, -1, -1},      {false, 0, 404, -1, 777, 777},
        {false, 0, 302, -1, 10, 10},       {false, 0, 500, 10, -1, -1},
        {true, -1, 200, 1000, -1, 1000},   {true, -1, 200, 5, 1000, 1000},
        {true, -1, 206, 300, -1, 300},     {true, -1, 204, 0, -1, 0},
        {true, -1, 404, 0, -1, -1},        {true, -1, 404, -1, 50, 50},
        {true, -1, 416, -1, 1000, 1000},   {true, -1, 302, 50, -1, -1},
        {true, -1, 500, 50, -1, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.probe ? "probe " : "GET ") + std::to_string(r.status) + " cl " +
                     std::to_string(r.cl) + " el " + std::to_string(r.el));
        Fx f;
        vt::Answer a;
        a.status = r.status;
        a.content_length = r.cl;
        a.entity_length = r.el;
        a.accept_ranges = 0;
        a.body = "x";
        f.t.push(a);
        if (r.probe) {
            int64_t len = kPoisonLen;
            vorn_length(f.h, &len);
        } else {
            ASSERT_EQ(vorn_seek(f.h, r.start, 0), VORN_OK);
            char c;
            size_t n = 0;
            vorn_read(f.h, &c, 1, &n);
        }
        ASSERT_EQ(vorn_stat_requests(f.h), 1u);
        int64_t len = kPoisonLen;
        bool known = f.length_known(&len);
        EXPECT_EQ(known, r.length >= 0);
        if (known) {
            EXPECT_EQ(len, r.length);
        }
    }
}

// A learned length is kept: a later answer stating another one is another
// version of the resource, refused whole.
TEST(RequestTest, KnownLengthIsKept) {
    Fx f;
    vt::Answer probe;
    probe.status = 200;
    probe.content_length = 1000;
    f.t.push(probe);
    vt::Answer get = ranged(vt::pattern(2000), 0, 2000);
    f.t.push(get);
    int64_t len = 0;
    ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
    ASSERT_EQ(len, 1000);
    char buf[10];
    size_t n = kPoisonN;
    EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_E_TRANSPORT);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(vorn_last_error_msg(f.h), "resource changed");
    EXPECT_STREQ(vorn_last_content_range(f.h), "bytes 0-1999/2000");
    ASSERT_TRUE(f.length_known(&len));
    EXPECT_EQ(len, 1000);
    EXPECT_EQ(f.t.open_now(), 0);
}

// The judgement of a GET answer, seen through the first read at a position.
TEST(RequestTest, ClassifyHttp) {
    const char *kEntity = "ranged GET returned 200 with full entity";
    const char *kCl = "ranged GET returned 200 with full Content-Length";
    struct Row {
        int64_t start;
        int status;
        int64_t cl, el;
        int ar;
        int64_t known_before;  // length taught by a probe first; -1: none
        int rc;
        const char *msg;  // nullptr: nothing recorded
        int ranges;       // vorn_supports_ranges afterwards
        size_t got = 10;  // bytes of a usable answer's body delivered
    };
    const char *kChanged = "resource changed";
    const Row rows[] = {
        // A whole-resource 2xx from the first byte is the bytes asked for,
        // and shows ranges are not honoured; the 1 of accept_ranges comes
        // first and the 0 wins.
        {0, 200, 1000, 1000, 1, -1, VORN_OK, nullptr, 0},
        {0, 200, 0, 0, 1, -1, VORN_OK, nullptr, 0, 0},  // length 0: nothing to deliver
        {0, 200, 0, -1, 0, -1, VORN_OK, nullptr, 0, 0},
        {0, 200, -1, -1, 0, -1, VORN_OK, nullptr, 0},
        {0, 203, -1, -1, 1, -1, VORN_OK, nullptr, 0},
        // From any other byte it is refused.
        {100, 200, 1000, 1000, 0, -1, VORN_E_NO_RANGES, kEntity, 0},
        {100, 200, 500, -1, 1, -1, VORN_E_NO_RANGES, kCl,
         0},  // cl becomes the length, then matches it
        {100, 200, 1000, -1, 0, 1000, VORN_E_NO_RANGES, kCl, 0},
        {100, 200, 900, 1000, 0, -1, VORN_E_NO_RANGES, "ranged GET returned 200, not 206", 0},
        {100, 200, -1, -1, 0, -1, VORN_E_NO_RANGES, "ranged GET returned 200, not 206", 0},
        {100, 204, 0, -1, 0, -1, VORN_E_NO_RANGES, "ranged GET returned 204, not 206", 0},
        {100, 299, -1, -1, 1, -1, VORN_E_NO_RANGES, "ranged GET returned 299, not 206", 0},
        // An answer stating another length than the known one.
        {100, 200, 500, -1, 0, 1000, VORN_E_TRANSPORT, kChanged, -1},
        {0, 206, 10, 2000, 0, 1000, VORN_E_TRANSPORT, kChanged, 1},
        {0, 416, 0, 500, 0, 1000, VORN_E_TRANSPORT, kChanged, -1},
        // A 206 means ranges work.
        {100, 206, 10, 1000, 0, -1, VORN_OK, nullptr, 1},
        // Failures; range support is learned before the status is judged.
        {0, 404, 300, -1, 1, -1, VORN_E_NOT_FOUND, "HTTP 404", 1},
        {0, 404, 300, -1, 0, -1, VORN_E_NOT_FOUND, "HTTP 404", -1},
        {0, 416, 0, -1, 1, 1000, VORN_E_RANGE_NOT_SATISFIABLE, "HTTP 416",
         1},  // before the known end: a failure
        {0, 302, 0, -1, 0, -1, VORN_E_HTTP, "HTTP 302", -1},
        {0, 0, -1, -1, 0, -1, VORN_E_HTTP, "HTTP 0", -1},
        {0, 500, 10, -1, 0, -1, VORN_E_HTTP, "HTTP 500", -1},
        {0, -1, -1, -1, 0, -1, VORN_E_HTTP, "HTTP -1", -1},
        {0, 199, -1, -1, 0, -1, VORN_E_HTTP, "HTTP 199", -1},
        {0, 300, -1, -1, 0, -1, VORN_E_HTTP, "HTTP 300", -1},
    };
    const std::string body = "0123456789";
    for (const Row &r : rows) {
        SCOPED_TRACE("start " + std::to_string(r.start) + " status " + std::to_string(r.status) +
                     " cl " + std::to_string(r.cl) + " el " + std::to_string(r.el) + " known " +
                     std::to_string(r.known_before));
        Fx f;
        if (r.known_before >= 0) {
            vt::Answer probe;
            probe.status = 200;
            probe.content_length = r.known_before;
            probe.accept_ranges = 0;
            f.t.push(probe);
            int64_t len = 0;
            ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        }
        vt::Answer a;
        a.status = r.status;
        a.content_length = r.cl;
        a.entity_length = r.el;
        a.accept_ranges = r.ar;
        a.body = body;
        f.t.push(a);
        ASSERT_EQ(vorn_seek(f.h, r.start, 0), VORN_OK);

        char buf[10];
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), r.rc);
        EXPECT_EQ(vorn_last_error(f.h), r.rc);
        EXPECT_STREQ(vorn_last_error_msg(f.h), r.msg ? r.msg : "ok");
        EXPECT_EQ(vorn_supports_ranges(f.h), r.ranges);
        EXPECT_EQ(vorn_last_http_code(f.h), r.status);
        EXPECT_EQ(vorn_server_accept_ranges(f.h), r.ar);
        EXPECT_EQ(vorn_stat_reopens(f.h), 1u);
        if (r.rc == VORN_OK) {
            EXPECT_EQ(n, r.got);
            EXPECT_EQ(0, memcmp(buf, body.data(), r.got));
            EXPECT_EQ(vorn_position(f.h), r.start + static_cast<int64_t>(r.got));
            EXPECT_EQ(f.t.open_now(), 1);  // the live stream
        } else {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(vorn_position(f.h), r.start);
            EXPECT_EQ(vorn_stat_bytes_delivered(f.h), 0u);
            EXPECT_EQ(f.t.open_now(), 0);  // closed, no live stream left
        }
        f.close();
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// A failed open: the failure kind and text become the recorded error, a
// stored response gets exactly xport, err_msg and close, and nothing learned
// from earlier answers is touched. Each attempt counts as a request.
TEST(RequestTest, FailedOpen) {
    const std::string long_text(300, 'e');
    struct Row {
        bool stored;
        int xport;
        bool has_err;
        std::string err;
        int rc;
        std::string msg;  // as vorn_last_error_msg gives it
    };
    const Row rows[] = {
        {false, 0, false, "", VORN_E_TRANSPORT, "open_range failed"},
        {true, 1, true, "no such host", VORN_E_DNS, "no such host"},
        {true, 1, true, "", VORN_E_DNS, "dns"},  // empty text recorded, so the name shows
        {true, 1, false, "", VORN_E_DNS, "transport failure"},
        {true, 2, true, "connection refused", VORN_E_REFUSED, "connection refused"},
        {true, 2, false, "", VORN_E_REFUSED, "transport failure"},
        {true, 3, true, "timed out", VORN_E_TIMEOUT, "timed out"},
        {true, 3, false, "", VORN_E_TIMEOUT, "transport failure"},
        {true, 0, true, "reset by peer", VORN_E_TRANSPORT, "reset by peer"},
        {true, 0, false, "", VORN_E_TRANSPORT, "transport failure"},
        {true, 7, true, "weird", VORN_E_TRANSPORT, "weird"},
        {true, 7, false, "", VORN_E_TRANSPORT, "transport failure"},
        {true, -1, false, "", VORN_E_TRANSPORT, "transport failure"},
        {true, 2, true, long_text, VORN_E_REFUSED, long_text.substr(0, 255)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("stored " + std::to_string(r.stored) + " xport " + std::to_string(r.xport) +
                     " text " + (r.has_err ? r.err.substr(0, 20) : "NULL"));
        Fx f;
        // A failed probe whose answer leaves status, Accept-Ranges value and
        // range text for the failing opens to keep.
        vt::Answer seed;
        seed.status = 404;
        seed.accept_ranges = 7;
        seed.range_start = 5;
        seed.range_end = 9;
        f.t.push(seed);
        int64_t len = 0;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_E_NOT_FOUND);

        vt::Answer fail;
        fail.fail = true;
        fail.store_response = r.stored;
        fail.xport = r.xport;
        fail.has_err = r.has_err;
        fail.err = r.err;
        f.t.responder = [fail](const vorn_request &) { return fail; };

        for (int attempt = 1; attempt <= 2; attempt++) {
            char buf[10];
            size_t n = kPoisonN;
            EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), r.rc);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(vorn_position(f.h), 0);
            EXPECT_EQ(vorn_last_error(f.h), r.rc);
            EXPECT_EQ(std::string(vorn_last_error_msg(f.h)), r.msg);
            EXPECT_EQ(vorn_stat_requests(f.h), 1u + attempt);
            EXPECT_EQ(vorn_stat_reopens(f.h), static_cast<uint64_t>(attempt));
            EXPECT_EQ(f.t.open_now(), 0);
            EXPECT_EQ(vorn_last_http_code(f.h), 404);
            EXPECT_EQ(vorn_server_accept_ranges(f.h), 7);
            EXPECT_STREQ(vorn_last_content_range(f.h), "bytes 5-9/*");
            EXPECT_EQ(vorn_supports_ranges(f.h), -1);
        }
        if (r.stored) {
            EXPECT_EQ(f.t.ops_on(2), (Ops{"open", "xport", "err_msg", "close"}));
            EXPECT_EQ(f.t.ops_on(3), (Ops{"open", "xport", "err_msg", "close"}));
        } else {
            EXPECT_EQ(f.t.opened(), 1);
            EXPECT_EQ(f.t.log.back(), "open#0 head=0 start=0 end=-1");
        }
        f.close();
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// A GET from past the first byte answered with the whole resource is drained
// in 4096-byte reads until a read gives 0 bytes or fails or 64 KiB are in, at
// least one read always made; the
// drained bytes count as fetched, never as delivered, and a failing drain
// read records nothing.
TEST(RequestTest, DrainOfIgnoredRange) {
    struct Row {
        size_t body;
        size_t read_cap;
        int64_t fail_after;
        int reads;
        uint64_t fetched;
    };
    const Row rows[] = {
        {10000, 0, -1, 4, 10000},                       // 4096, 4096, 1808, 0
        {4096, 0, -1, 2, 4096},      {0, 0, -1, 1, 0},  // the body has already ended
        {2500, 1000, -1, 4, 2500},                      // short reads
        {10000, 0, 5000, 3, 5000},                      // 4096, 904, failure
        {10000, 0, 0, 1, 0},                            // the first read fails
        {65536, 0, -1, 16, 65536},  // the drain stops at 64 KiB without a further read
        {1 << 20, 0, -1, 16, 65536},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("body " + std::to_string(r.body) + " cap " + std::to_string(r.read_cap) +
                     " fail " + std::to_string(r.fail_after));
        Fx f;
        vt::Answer a;
        a.status = 200;
        a.content_length = a.entity_length = static_cast<int64_t>(r.body);
        a.body = vt::pattern(r.body);
        a.read_cap = r.read_cap;
        a.fail_read_after = r.fail_after;
        f.t.push(a);
        ASSERT_EQ(vorn_seek(f.h, 1, 0), VORN_OK);  // from the first byte the answer would be used
        char buf[64];
        size_t n = kPoisonN;
        EXPECT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_E_NO_RANGES);
        EXPECT_EQ(n, 0u);
        EXPECT_STREQ(vorn_last_error_msg(f.h), "ranged GET returned 200 with full entity");
        EXPECT_EQ(f.t.reads(), r.reads);
        for (const std::string &e : f.t.log)
            if (e.compare(0, 5, "read#") == 0) {
                EXPECT_EQ(e, "read#1 cap=4096");
            }
        EXPECT_EQ(f.t.log.back(), "close#1");
        EXPECT_EQ(vorn_stat_bytes_fetched(f.h), r.fetched);
        EXPECT_EQ(vorn_stat_bytes_delivered(f.h), 0u);
        EXPECT_EQ(vorn_stat_bytes_discarded(f.h), 0u);
        EXPECT_EQ(vorn_supports_ranges(f.h), 0);
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

}  // namespace
