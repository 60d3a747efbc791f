// Length discovery: the probe is sent only when the length is asked for and
// still unknown, its status decides the outcome, a failed probe is not
// remembered, and vorn_eof never asks.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ops = std::vector<std::string>;

const Ops kHarvest = {"open",          "http_status", "entity_length", "content_length",
                      "accept_ranges", "range_start", "range_end"};
const Ops kJudge = {"http_status", "content_length", "entity_length"};

Ops cat(std::initializer_list<Ops> parts) {
    Ops out;
    for (const Ops &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using vt::kPoisonLen;

using Fx = vt::ScriptHandle;

vt::Answer probe_answer(int status, int64_t cl, int64_t el, int ar = 1) {
    vt::Answer a;
    a.status = status;
    a.content_length = cl;
    a.entity_length = el;
    a.accept_ranges = ar;
    return a;
}

TEST(LengthTest, InvalidArguments) {
    Fx f;
    int64_t len = kPoisonLen;
    EXPECT_EQ(vorn_length(nullptr, &len), VORN_E_INVALID_ARG);
    EXPECT_EQ(len, kPoisonLen);
    EXPECT_EQ(vorn_length(f.h, nullptr), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_last_error(f.h), VORN_OK);
    EXPECT_TRUE(f.t.log.empty());
}

// Reads and seeks from the start or the position never probe; the first
// length query or seek from the end does, once; a length taught by a 206
// needs no probe at all.
TEST(LengthTest, ProbeOnlyWhenAskedAndUnknown) {
    {
        Fx f;
        f.t.serve(vt::pattern(1000));
        ASSERT_EQ(vorn_seek(f.h, 10, 0), VORN_OK);
        ASSERT_EQ(vorn_seek(f.h, 5, 1), VORN_OK);
        EXPECT_EQ(vorn_eof(f.h), 0);
        EXPECT_TRUE(f.t.log.empty());

        ASSERT_EQ(vorn_seek(f.h, -10, 2), VORN_OK);
        EXPECT_EQ(vorn_position(f.h), 990);
        ASSERT_EQ(f.t.requests.size(), 1u);
        EXPECT_EQ(f.t.requests[0].head, 1);
        ASSERT_EQ(vorn_seek(f.h, -20, 2), VORN_OK);
        int64_t len = kPoisonLen;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        EXPECT_EQ(len, 1000);
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        EXPECT_EQ(vorn_stat_reopens(f.h), 0u);
    }
    {
        Fx f;
        f.t.serve(vt::pattern(1000));
        char buf[100];
        size_t n = 0;
        ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
        int64_t len = kPoisonLen;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        EXPECT_EQ(len, 1000);
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        EXPECT_EQ(f.t.requests[0].head, 0);
    }
}

// One probe per row, then a second vorn_length: it answers without a
// request when the first one left the length known, and probes again (with
// the same outcome) when it did not.
TEST(LengthTest, ProbeOutcomes) {
    vt::Answer no_resp;
    no_resp.fail = true;
    vt::Answer timeout = no_resp;
    timeout.store_response = true;
    timeout.xport = 3;
    timeout.has_err = true;
    timeout.err = "slow";
    struct Row {
        const char *name;
        vt::Answer a;
        int rc;
        const char *msg;
        int64_t length;  // -1: left unknown
    };
    const Row rows[] = {
        {"200 cl", probe_answer(200, 1000, -1), VORN_OK, "ok", 1000},
        {"200 el", probe_answer(200, -1, 1000), VORN_OK, "ok", 1000},
        {"206 el wins", probe_answer(206, 10, 1000), VORN_OK, "ok", 1000},
        {"204 cl 0", probe_answer(204, 0, -1), VORN_OK, "ok", 0},
        {"200 no length", probe_answer(200, -1, -1), VORN_E_LENGTH_UNKNOWN, "HEAD gave no length",
         -1},
        {"299 no length", probe_answer(299, -1, -1), VORN_E_LENGTH_UNKNOWN, "HEAD gave no length",
         -1},
        {"404 page", probe_answer(404, 0, -1), VORN_E_NOT_FOUND, "HTTP 404", -1},
        {"404 with el", probe_answer(404, 0, 1000), VORN_E_NOT_FOUND, "HTTP 404", 1000},
        {"416 with el", probe_answer(416, -1, 1000), VORN_E_RANGE_NOT_SATISFIABLE, "HTTP 416",
         1000},
        {"416", probe_answer(416, 0, -1), VORN_E_RANGE_NOT_SATISFIABLE, "HTTP 416", -1},
        {"503", probe_answer(503, 100, -1), VORN_E_HTTP, "HTTP 503", -1},
        {"302", probe_answer(302, 100, -1), VORN_E_HTTP, "HTTP 302", -1},
        {"0", probe_answer(0, -1, -1), VORN_E_HTTP, "HTTP 0", -1},
        {"-5", probe_answer(-5, -1, -1), VORN_E_HTTP, "HTTP -5", -1},
        {"no response", no_resp, VORN_E_TRANSPORT, "open_range failed", -1},
        {"timeout", timeout, VORN_E_TIMEOUT, "slow", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fx f;
        f.t.push(r.a);
        f.t.push(r.a);
        int64_t len = kPoisonLen;
        EXPECT_EQ(vorn_length(f.h, &len), r.rc);
        EXPECT_EQ(len, r.rc == VORN_OK ? r.length : kPoisonLen);
        EXPECT_EQ(vorn_last_error(f.h), r.rc);
        EXPECT_STREQ(vorn_last_error_msg(f.h), r.msg);
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        EXPECT_EQ(vorn_position(f.h), 0);
        ASSERT_EQ(f.t.requests.size(), 1u);
        EXPECT_EQ(f.t.requests[0].head, 1);
        EXPECT_EQ(f.t.requests[0].start, -1);
        EXPECT_EQ(f.t.requests[0].end, -1);
        EXPECT_EQ(f.t.open_now(), 0);

        int64_t again = kPoisonLen;
        int rc2 = vorn_length(f.h, &again);
        if (r.length >= 0) {
            EXPECT_EQ(rc2, VORN_OK);
            EXPECT_EQ(again, r.length);
            EXPECT_EQ(vorn_stat_requests(f.h), 1u);
        } else {
            EXPECT_EQ(rc2, r.rc);
            EXPECT_EQ(again, kPoisonLen);
            EXPECT_EQ(vorn_stat_requests(f.h), 2u);
        }
        EXPECT_EQ(vorn_last_error(f.h), r.rc);  // a later success clears nothing
        f.close();
        EXPECT_EQ(f.t.reads(), 0);  // a probe's body is never read
        EXPECT_TRUE(f.t.each_closed_once());
    }
}

// The calls on a probe's response: the harvest, the status and both
// lengths, a second look at the lengths when a 2xx left it unknown, the
// Accept-Ranges value under require_accept_ranges for a 2xx, then close.
TEST(LengthTest, ProbeCallOrder) {
    const Ops relook = {"content_length", "entity_length"};
    const Ops ar = {"accept_ranges"};
    const Ops close = {"close"};
    struct Row {
        const char *name;
        vt::Answer a;
        int require;
        Ops tail;
    };
    const Row rows[] = {
        {"200 el", probe_answer(200, -1, 1000), 0, close},
        {"200 el require", probe_answer(200, -1, 1000), 1, cat({ar, close})},
        {"200 no length", probe_answer(200, -1, -1), 0, cat({relook, close})},
        {"200 no length require", probe_answer(200, -1, -1, 0), 1, cat({relook, ar, close})},
        {"206 cl require", probe_answer(206, 500, -1, 0), 1, cat({ar, close})},
        {"404 require", probe_answer(404, 0, -1), 1, close},
        {"416 el require", probe_answer(416, -1, 1000, 0), 1, close},
        {"503 require", probe_answer(503, -1, -1, 0), 1, close},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fx f;
        vorn_set_require_accept_ranges(f.h, r.require);
        f.t.push(r.a);
        int64_t len = kPoisonLen;
        vorn_length(f.h, &len);
        EXPECT_EQ(f.t.ops_on(1), cat({kHarvest, kJudge, r.tail}));
        EXPECT_EQ(f.t.reads(), 0);
    }
}

// The lengths of a 2xx probe are looked at once more when the first looks
// gave none: a transport whose length shows up only on that later query
// still teaches it.
namespace late {
int64_t (*inner_cl)(vorn_response *);
int64_t (*inner_el)(vorn_response *);
int64_t cl_value = -1, el_value = -1;
int cl_calls, el_calls;
int64_t content_length(vorn_response *r) {
    int64_t v = inner_cl(r);
    return ++cl_calls >= 3 ? cl_value : v;
}
int64_t entity_length(vorn_response *r) {
    int64_t v = inner_el(r);
    return ++el_calls >= 3 ? el_value : v;
}
}  // namespace late

TEST(LengthTest, SecondLookAtProbeLengths) {
    struct Row {
        int64_t cl, el, length;
    };
    const Row rows[] = {{-1, 1234, 1234}, {555, -1, 555}, {555, 1234, 1234}, {0, -1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE("late cl " + std::to_string(r.cl) + " el " + std::to_string(r.el));
        vt::ScriptTransport t;
        vorn_backend b = t.backend();
        late::inner_cl = b.content_length;
        late::inner_el = b.entity_length;
        late::cl_value = r.cl;
        late::el_value = r.el;
        late::cl_calls = late::el_calls = 0;
        b.content_length = late::content_length;
        b.entity_length = late::entity_length;
        vorn_handle *h = vorn_open(&b, "mem:x");
        t.push(probe_answer(200, -1, -1));
        int64_t len = kPoisonLen;
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        EXPECT_EQ(len, r.length);
        EXPECT_EQ(vorn_last_error(h), VORN_OK);
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// Under require_accept_ranges, a 2xx probe without Accept-Ranges 1 warns and
// turns an unknown range support into 0; a known 1 stays. Failing statuses
// never warn, and without the setting nothing is judged.
TEST(LengthTest, AcceptRangesWarning) {
    struct Row {
        const char *name;
        int require;
        bool ranges_known;  // a 206 without lengths has set range support to 1 first
        vt::Answer a;
        int rc;
        int warnings;
        int ranges;
    };
    const Row rows[] = {
        {"missing", 7, false, probe_answer(200, 1000, -1, 0), VORN_OK, 1, 0},
        {"value 2", 1, false, probe_answer(200, 1000, -1, 2), VORN_OK, 1, 0},
        {"known 1 stays", 1, true, probe_answer(200, 1000, -1, 0), VORN_OK, 1, 1},
        {"present", 1, false, probe_answer(200, 1000, -1, 1), VORN_OK, 0, 1},
        {"not required", 0, false, probe_answer(200, 1000, -1, 0), VORN_OK, 0, -1},
        {"not required, known 1", 0, true, probe_answer(200, 1000, -1, 0), VORN_OK, 0, 1},
        {"2xx without length", 1, false, probe_answer(200, -1, -1, 0), VORN_E_LENGTH_UNKNOWN, 1, 0},
        {"206 sets 1 first", 1, false, probe_answer(206, -1, 1000, 0), VORN_OK, 1, 1},
        {"404", 1, false, probe_answer(404, 0, -1, 0), VORN_E_NOT_FOUND, 0, -1},
        {"416", 1, false, probe_answer(416, -1, 1000, 0), VORN_E_RANGE_NOT_SATISFIABLE, 0, -1},
        {"503", 1, false, probe_answer(503, -1, -1, 0), VORN_E_HTTP, 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fx f;
        ASSERT_EQ(vorn_set_require_accept_ranges(f.h, r.require), VORN_OK);
        if (r.ranges_known) {
            vt::Answer get;
            get.status = 206;
            get.accept_ranges = 0;
            get.body = "abc";
            f.t.push(get);
            char buf[3];
            size_t n = 0;
            ASSERT_EQ(vorn_read(f.h, buf, sizeof buf, &n), VORN_OK);
            ASSERT_EQ(vorn_supports_ranges(f.h), 1);
        }
        f.t.push(r.a);
        int64_t len = kPoisonLen;
        EXPECT_EQ(vorn_length(f.h, &len), r.rc);
        EXPECT_EQ(vorn_warning_count(f.h), r.warnings);
        if (r.warnings) {
            EXPECT_STREQ(vorn_warning(f.h, 0), "Accept-Ranges missing on HEAD");
        }
        EXPECT_EQ(vorn_supports_ranges(f.h), r.ranges);
        EXPECT_EQ(vorn_server_accept_ranges(f.h), r.a.accept_ranges);
    }
}

// Each new probe of a length that stays unknown counts and warns again, up
// to the warning limit.
TEST(LengthTest, FailedProbeIsNotRemembered) {
    Fx f;
    vorn_set_require_accept_ranges(f.h, 1);
    f.t.responder = [](const vorn_request &) { return probe_answer(200, -1, -1, 0); };
    for (int i = 1; i <= 18; i++) {
        SCOPED_TRACE(i);
        int64_t len = kPoisonLen;
        EXPECT_EQ(vorn_length(f.h, &len), VORN_E_LENGTH_UNKNOWN);
        EXPECT_EQ(len, kPoisonLen);
        EXPECT_EQ(vorn_stat_requests(f.h), static_cast<uint64_t>(i));
        EXPECT_EQ(vorn_warning_count(f.h), i < 16 ? i : 16);
    }
    f.close();
    EXPECT_TRUE(f.t.each_closed_once());
    EXPECT_EQ(f.t.reads(), 0);
}

// vorn_eof: 0 while the length is unknown (even for an empty resource), a
// signed comparison of the position with a known length, never a request.
TEST(LengthTest, EofNeverProbes) {
    EXPECT_EQ(vorn_eof(nullptr), 1);
    {
        Fx f;
        f.t.serve("");
        EXPECT_EQ(vorn_eof(f.h), 0);
        ASSERT_EQ(vorn_seek(f.h, 50, 0), VORN_OK);
        EXPECT_EQ(vorn_eof(f.h), 0);
        EXPECT_TRUE(f.t.log.empty());
    }
    {
        // A 200 probe with a content length of 0 makes the length 0.
        Fx f;
        f.t.push(probe_answer(200, 0, -1));
        int64_t len = kPoisonLen;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(vorn_eof(f.h), 1);
        char c;
        size_t n = 99;
        EXPECT_EQ(vorn_read(f.h, &c, 1, &n), VORN_OK);  // at the end: no request
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
    }
    {
        Fx f;
        f.t.push(probe_answer(200, 1000, -1));
        int64_t len = kPoisonLen;
        ASSERT_EQ(vorn_length(f.h, &len), VORN_OK);
        const struct {
            int64_t pos;
            int eof;
        } rows[] = {{0, 0}, {999, 0}, {1000, 1}, {5000, 1}};
        for (const auto &r : rows) {
            SCOPED_TRACE(r.pos);
            ASSERT_EQ(vorn_seek(f.h, r.pos, 0), VORN_OK);
            EXPECT_EQ(vorn_eof(f.h), r.eof);
        }
        EXPECT_EQ(vorn_stat_requests(f.h), 1u);
    }
}

// The simulated transport's 404 answers a probe with content length 0: the
// length stays unknown and every query probes again.
TEST(LengthTest, SimulatedNotFoundProbe) {
    const std::string data = vt::pattern(100);
    vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), VORN_FAKE_NOT_FOUND);
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    for (int i = 1; i <= 2; i++) {
        int64_t len = kPoisonLen;
        EXPECT_EQ(vorn_length(h, &len), VORN_E_NOT_FOUND);
        EXPECT_EQ(len, kPoisonLen);
        EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 404");
        EXPECT_EQ(vorn_stat_requests(h), static_cast<uint64_t>(i));
    }
    EXPECT_EQ(vorn_eof(h), 0);
    vorn_close(h);
    vorn_backend_fake_free(&b);
}

}  // namespace
