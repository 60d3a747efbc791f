// The error table, the sticky error record, warnings and the status queries.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vt::Answer;
using vt::ScriptTransport;

// The index in names is the code itself, so a code added to the library needs its name at the same
// index here and a higher loop bound. Values outside 0 to 14, negative ones included, must give
// "unknown" rather than index past the table.
TEST(ErrorNames, FifteenNamesAndUnknownOutside) {
    const char *const names[] = {
        "ok",
        "transport",
        "timeout",
        "http",
        "not_found",
        "no_ranges",
        "range_not_satisfiable",
        "length_unknown",
        "truncated",
        "seek_range",
        "no_io",
        "invalid_arg",
        "oom",
        "dns",
        "refused",
    };
    for (int code = 0; code < 15; code++) EXPECT_STREQ(vorn_strerror(code), names[code]) << code;
    // Ties the table's end to the enum: 15 names put the last at index 14, and a code inserted
    // before this one would shift it and fail here.
    EXPECT_EQ(VORN_E_REFUSED, 14);
    for (int code : {15, 16, 100, INT_MAX, -1, -15, INT_MIN})
        EXPECT_STREQ(vorn_strerror(code), "unknown") << code;
}

// Each query must answer for a null handle without reading through it. Code and text differ on
// purpose: the code is VORN_E_INVALID_ARG, but the text is "unknown", not that code's name.
// Position gives -1 because 0 is a real position.
TEST(ErrorState, NullHandleSentinels) {
    EXPECT_EQ(vorn_last_error(nullptr), VORN_E_INVALID_ARG);
    EXPECT_STREQ(vorn_last_error_msg(nullptr), "unknown");
    EXPECT_EQ(vorn_warning_count(nullptr), 0);
    EXPECT_EQ(vorn_warning(nullptr, 0), nullptr);
    EXPECT_EQ(vorn_supports_ranges(nullptr), -1);
    EXPECT_EQ(vorn_server_accept_ranges(nullptr), -1);
    EXPECT_EQ(vorn_last_http_code(nullptr), 0);
    EXPECT_EQ(vorn_last_content_range(nullptr), nullptr);
    EXPECT_EQ(vorn_position(nullptr), -1);
}

// Opening a handle asks nothing of the server, so the range queries answer -1 for not yet known,
// which stays distinct from a 0 learned later.
TEST(ErrorState, FreshHandle) {
    ScriptTransport t;
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vorn_last_error(h), VORN_OK);
    EXPECT_STREQ(vorn_last_error_msg(h), "ok");
    EXPECT_EQ(vorn_supports_ranges(h), -1);
    EXPECT_EQ(vorn_server_accept_ranges(h), -1);
    EXPECT_EQ(vorn_last_http_code(h), 0);
    EXPECT_EQ(vorn_last_content_range(h), nullptr);
    EXPECT_EQ(vorn_warning_count(h), 0);
    // With a count of 0, even index 0 is out of range and must give a null pointer.
    for (int i : {-1, 0, 1, 16}) EXPECT_EQ(vorn_warning(h, i), nullptr) << i;
    vorn_close(h);
    // Checked after the close, so it covers the open, the queries and the close together: none of
    // them may reach the transport.
    EXPECT_TRUE(t.log.empty());
}

// A failed open of the length probe, after a successful GET has set the
// status fields and a bad whence has left a record; the failure must map its
// kind and text, replace the record, and leave the status fields alone.
TEST(ErrorState, FailedOpenMapsKindAndText) {
    // Must outlive rows, whose last entry keeps only a pointer into it. At 300 characters it
    // exceeds what the handle stores, and that row expects the first 255 back: cut, not refused.
    const std::string long_text(300, 'e');
    struct Row {
        const char *what;
        bool store;  // the failed open stores a response
        int kind;
        const char *text;  // NULL: err_msg returns NULL
        int code;
        std::string msg;  // vorn_last_error_msg afterwards
    } rows[] = {
        {"no response", false, 0, nullptr, VORN_E_TRANSPORT, "open_range failed"},
        {"kind 1", true, 1, "lookup of host failed", VORN_E_DNS, "lookup of host failed"},
        {"kind 2", true, 2, "refused by peer", VORN_E_REFUSED, "refused by peer"},
        {"kind 3", true, 3, "timed out", VORN_E_TIMEOUT, "timed out"},
        {"kind 0", true, 0, "generic", VORN_E_TRANSPORT, "generic"},
        {"kind 4", true, 4, "four", VORN_E_TRANSPORT, "four"},
        {"kind 7", true, 7, "seven", VORN_E_TRANSPORT, "seven"},
        {"kind -1", true, -1, "minus one", VORN_E_TRANSPORT, "minus one"},
        {"kind 1, NULL text", true, 1, nullptr, VORN_E_DNS, "transport failure"},
        {"kind 2, NULL text", true, 2, nullptr, VORN_E_REFUSED, "transport failure"},
        {"kind 3, NULL text", true, 3, nullptr, VORN_E_TIMEOUT, "transport failure"},
        {"kind 0, NULL text", true, 0, nullptr, VORN_E_TRANSPORT, "transport failure"},
        // An empty text is copied as it is; the query then falls back to the name.
        {"kind 1, empty text", true, 1, "", VORN_E_DNS, "dns"},
        {"kind 2, empty text", true, 2, "", VORN_E_REFUSED, "refused"},
        {"kind 3, empty text", true, 3, "", VORN_E_TIMEOUT, "timeout"},
        {"kind 7, empty text", true, 7, "", VORN_E_TRANSPORT, "transport"},
        {"300-byte text", true, 2, long_text.c_str(), VORN_E_REFUSED, long_text.substr(0, 255)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ScriptTransport t;
        // Because the total stays unknown, vorn_length cannot answer from this read and has to
        // open a second time, which is where the scripted failure waits.
        Answer get;  // a 206 that names a range but no length
        get.status = 206;
        get.content_length = 100;
        // An unusual value, so that finding 7 again after the failure shows the field was kept and
        // not set anew.
        get.accept_ranges = 7;
        get.range_start = 0;
        get.range_end = 99;
        get.body = vt::pattern(100);
        t.push(get);
        Answer fail;
        fail.fail = true;
        fail.store_response = r.store;
        fail.xport = r.kind;
        // Keeps a missing text apart from an empty one: the first becomes "transport failure", the
        // second ends up as the code's name.
        fail.has_err = r.text != nullptr;
        if (r.text) fail.err = r.text;
        // Were the failed response asked for its status, the last HTTP code would turn from 206
        // into 200.
        fail.status = 200;  // never to be asked
        t.push(fail);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        char buf[100];
        size_t n = 0;
        ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
        // An earlier record, so that an empty text visibly replaces its message.
        ASSERT_EQ(vorn_seek(h, 0, 3), VORN_E_INVALID_ARG);

        // A marker to show that a failed call leaves the caller's output untouched.
        int64_t len = 0x7eadbeef;
        EXPECT_EQ(vorn_length(h, &len), r.code);
        EXPECT_EQ(len, 0x7eadbeef);
        EXPECT_EQ(vorn_last_error(h), r.code);
        // Compares text, since r.msg is a std::string; two plain char pointers would be compared
        // by address.
        EXPECT_EQ(vorn_last_error_msg(h), r.msg);
        if (r.store) {
            // The exact list matters: a failed open that left a response still owes it one close,
            // and the close comes last, after kind and text have been read from it.
            EXPECT_EQ(t.ops_on(2), std::vector<std::string>({"open", "xport", "err_msg", "close"}));
        }
        EXPECT_EQ(vorn_last_http_code(h), 206);
        EXPECT_EQ(vorn_server_accept_ranges(h), 7);
        EXPECT_STREQ(vorn_last_content_range(h), "bytes 0-99/*");
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// The record tells of the last recorded failure, not of the last call, so a caller has to go by
// the return code first. The script gives one 404, then serves the data to later opens.
TEST(ErrorState, RecordIsStickyUntilTheNextFailure) {
    const std::string data = vt::pattern(1000);
    ScriptTransport t;
    Answer not_found;
    not_found.status = 404;
    not_found.content_length = 0;
    t.push(not_found);
    t.serve(data);
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    char buf[100];
    size_t n = 0;
    EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_E_NOT_FOUND);
    EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 404");
    const char *msg = vorn_last_error_msg(h);

    // Successes of every kind leave the record as it was.
    EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, sizeof buf);
    int64_t len = 0;
    EXPECT_EQ(vorn_length(h, &len), VORN_OK);
    EXPECT_EQ(vorn_seek(h, 500, 0), VORN_OK);
    EXPECT_EQ(vorn_set_cache_size(h, 4096), VORN_OK);
    EXPECT_EQ(vorn_last_error(h), VORN_E_NOT_FOUND);
    EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 404");
    EXPECT_EQ(vorn_last_error_msg(h), msg);  // the text lives in the handle

    // The next recorded failure replaces it, in the same place.
    Answer server_error;
    server_error.status = 500;
    t.push(server_error);
    // The reopen happens inside the seek, so the 500 is the seek's own result. It uses up the
    // pushed answer, and the read that follows succeeds.
    EXPECT_EQ(vorn_seek(h, 0, 0), VORN_E_HTTP);  // backward: reopens
    EXPECT_EQ(vorn_last_error(h), VORN_E_HTTP);
    // The pointer taken at the 404 now shows the new text: a caller who wants to keep a message
    // must copy it before the next failure.
    EXPECT_STREQ(msg, "HTTP 500");
    EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(vorn_last_error(h), VORN_E_HTTP);
    vorn_close(h);
    EXPECT_TRUE(t.each_closed_once());
}

// A rejected argument is reported by the return value alone. The 404 is put on record first so
// that any overwriting would show.
TEST(ErrorState, ArgumentErrorsAreNotRecorded) {
    ScriptTransport t;
    Answer not_found;
    not_found.status = 404;
    t.push(not_found);
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    char buf[10];
    size_t n = 0;
    ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_E_NOT_FOUND);
    // Gives the last row its overflow: from position 10, a relative seek by INT64_MAX passes the
    // largest offset, while from 0 it would fit.
    EXPECT_EQ(vorn_seek(h, 10, 0), VORN_OK);

    struct Row {
        const char *what;
        std::function<int()> call;
    } rows[] = {
        {"strategy 5", [&] { return vorn_set_strategy(h, 5); }},
        {"strategy -1", [&] { return vorn_set_strategy(h, -1); }},
        {"seek_threshold -1", [&] { return vorn_set_seek_threshold(h, -1); }},
        {"timeout -1", [&] { return vorn_set_timeout_ms(h, -1); }},
        {"retries -1", [&] { return vorn_set_max_retries(h, -1); }},
        {"cache_size INT32_MAX+1", [&] { return vorn_set_cache_size(h, (size_t)INT32_MAX + 1); }},
        {"read NULL buf", [&] { return vorn_read(h, nullptr, 10, &n); }},
        {"read NULL out_n", [&] { return vorn_read(h, buf, 10, nullptr); }},
        {"read_at NULL out_n", [&] { return vorn_read_at(h, 0, buf, 10, nullptr); }},
        {"length NULL out", [&] { return vorn_length(h, nullptr); }},
        {"seek past INT64_MAX", [&] { return vorn_seek(h, INT64_MAX, 1); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), VORN_E_INVALID_ARG);
        EXPECT_EQ(vorn_last_error(h), VORN_E_NOT_FOUND);
        EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 404");
    }
    EXPECT_EQ(vorn_position(h), 10);
    // Only the first read opened anything; neither the seek to 10 nor a rejected call went to the
    // transport.
    EXPECT_EQ(t.opened(), 1);
    vorn_close(h);
}

// The exception among argument errors: a bad whence does replace the record, with a text of its
// own, yet moves nothing.
TEST(ErrorState, BadWhenceIsRecorded) {
    for (int whence : {3, -1, 100, INT_MIN}) {
        SCOPED_TRACE(whence);
        ScriptTransport t;
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_seek(h, 42, 0), VORN_OK);
        EXPECT_EQ(vorn_seek(h, 0, whence), VORN_E_INVALID_ARG);
        EXPECT_EQ(vorn_last_error(h), VORN_E_INVALID_ARG);
        EXPECT_STREQ(vorn_last_error_msg(h), "bad whence");
        EXPECT_EQ(vorn_position(h), 42);
        // Covers the valid seek to 42 as well: on a handle with no stream it only sets the
        // position.
        EXPECT_TRUE(t.log.empty());
        vorn_close(h);
    }
}

// Warnings come from the length probe only. A 2xx probe without a length is
// not remembered, so each vorn_length probes again and may add a warning.
TEST(ErrorState, WarningsStopAtSixteen) {
    // The setting decides what a missing Accept-Ranges means: when required, each probe warns and
    // range support becomes 0; otherwise there is no warning and it stays -1.
    for (bool require : {true, false}) {
        SCOPED_TRACE(require);
        ScriptTransport t;
        t.responder = [](const vorn_request &) {
            Answer a;
            a.status = 200;
            a.accept_ranges = 0;
            return a;  // no content length, no entity length
        };
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vorn_set_require_accept_ranges(h, require), VORN_OK);
        const char *first = nullptr;
        // Runs two past the cap: the count follows i up to 16, and calls 17 and 18 leave it there
        // while still failing with the same code.
        for (int i = 1; i <= 18; i++) {
            int64_t len = 0;
            EXPECT_EQ(vorn_length(h, &len), VORN_E_LENGTH_UNKNOWN);
            EXPECT_EQ(vorn_warning_count(h), require ? std::min(i, 16) : 0) << i;
            // Taken before the other warnings are added, so the later comparison catches storage
            // that moves as the list grows.
            if (i == 1) first = vorn_warning(h, 0);
        }
        // A full warning list does not stop the probing: 18 calls make 18 opens.
        EXPECT_EQ(t.opened(), 18);
        EXPECT_STREQ(vorn_last_error_msg(h), "HEAD gave no length");
        EXPECT_EQ(vorn_supports_ranges(h), require ? 0 : -1);
        if (require) {
            EXPECT_EQ(vorn_warning(h, 0), first);  // kept where it was
            for (int i = 0; i < 16; i++)
                EXPECT_STREQ(vorn_warning(h, i), "Accept-Ranges missing on HEAD") << i;
        }
        for (int i : {-1, 16, 17, INT_MAX, INT_MIN}) EXPECT_EQ(vorn_warning(h, i), nullptr) << i;
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

}  // namespace
