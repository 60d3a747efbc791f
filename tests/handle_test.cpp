// The handle frame: opening, the copies it keeps, fresh values, the setters
// and closing.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vt::Answer;
using vt::ScriptTransport;

// Counts the log entries that begin with prefix. Each comparison yields true or false and is added
// as 1 or 0, and an entry shorter than the prefix compares unequal. With "close#" it counts every
// close whatever number follows, so a test can check how many there were without knowing which
// streams they belonged to.
int count_in_log(const ScriptTransport &t, const std::string &prefix) {
    int n = 0;
    for (const std::string &e : t.log) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
}

using vt::got_ok;
using vt::read_n;

// The stored strategy has no getter; the report is the one place it shows.
bool reports_strategy(vorn_handle *h, int s) {
    // The needle includes the comma after the number, so "strategy":1 cannot match a longer number
    // such as 12. It also ties this check to the report's layout: the field needs another one
    // behind it, with no space around the colon.
    return std::string(vorn_result_json(h)).find("\"strategy\":" + std::to_string(s) + ",") !=
           std::string::npos;
}

// Both open functions must turn down the same bad arguments before they touch the transport.
TEST(HandleOpen, RejectsMissingBackendUrlOrOpenSlot) {
    ScriptTransport t;
    vorn_backend ok = t.backend();
    vorn_backend no_open = ok;
    no_open.open = nullptr;
    // One well-formed header line, so a refusal by vorn_open_with_headers can come only from the
    // record or the URL under test.
    const char *hdr[] = {"X-A: 1"};

    struct Row {
        const char *what;
        const vorn_backend *b;
        const char *url;
    } rows[] = {
        {"NULL backend", nullptr, "mem:x"},
        {"NULL url", &ok, nullptr},
        {"empty url", &ok, ""},
        {"NULL open slot", &no_open, "mem:x"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(vorn_open(r.b, r.url), nullptr);
        EXPECT_EQ(vorn_open_with_headers(r.b, r.url, hdr, 1), nullptr);
    }
    // The log is shared by all rows, so this one check shows that no refused open got as far as
    // the transport.
    EXPECT_TRUE(t.log.empty());
}

// A record missing a slot that every read needs is refused at open, rather
// than crashing at the first read; the failure queries and bytes_from_wire
// may be missing.
TEST(HandleOpen, RefusesARecordMissingASlotReadsNeed) {
    // Each clear function empties one slot in the row's own copy of the record, leaving the others
    // as the transport filled them in. The lambdas capture nothing, which is what lets them
    // convert to a plain function pointer.
    struct Row {
        const char *slot;
        void (*clear)(vorn_backend *);
        bool refused;
    } rows[] = {
        {"read", [](vorn_backend *b) { b->read = nullptr; }, true},
        {"close", [](vorn_backend *b) { b->close = nullptr; }, true},
        {"http_status", [](vorn_backend *b) { b->http_status = nullptr; }, true},
        {"content_length", [](vorn_backend *b) { b->content_length = nullptr; }, true},
        {"entity_length", [](vorn_backend *b) { b->entity_length = nullptr; }, true},
        {"accept_ranges", [](vorn_backend *b) { b->accept_ranges = nullptr; }, true},
        {"range_start", [](vorn_backend *b) { b->range_start = nullptr; }, true},
        {"range_end", [](vorn_backend *b) { b->range_end = nullptr; }, true},
        {"xport", [](vorn_backend *b) { b->xport = nullptr; }, false},
        {"err_msg", [](vorn_backend *b) { b->err_msg = nullptr; }, false},
        {"bytes_from_wire", [](vorn_backend *b) { b->bytes_from_wire = nullptr; }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.slot);
        ScriptTransport t;
        vorn_backend b = t.backend();
        r.clear(&b);
        vorn_handle *h = vorn_open(&b, "mem:x");
        EXPECT_EQ(h == nullptr, r.refused);
        const char *hdr[] = {"X-A: 1"};
        vorn_handle *h2 = vorn_open_with_headers(&b, "mem:x", hdr, 1);
        EXPECT_EQ(h2 == nullptr, r.refused);
        // In the refused rows h2 is null, so this relies on vorn_close accepting a null handle. It
        // is closed unused, which leaves the requests below to h alone.
        vorn_close(h2);
        if (!h) continue;
        // A failed open storing a response on a record without the failure
        // queries is the generic kind with the generic text.
        Answer fail;
        fail.fail = fail.store_response = true;
        fail.xport = VORN_XPORT_TIMEOUT;
        fail.has_err = true;
        fail.err = "timed out";
        t.push(fail);
        int64_t len = 0;
        // This is the first request on the transport, so it takes the scripted failure pushed just
        // above.
        int rc = vorn_length(h, &len);
        // The timeout kind can reach the handle only through the xport slot. With that slot empty
        // the same failure becomes VORN_E_TRANSPORT, while the rows missing err_msg or
        // bytes_from_wire still report VORN_E_TIMEOUT.
        if (!b.xport) {
            EXPECT_EQ(rc, VORN_E_TRANSPORT);
        }
        if (b.xport) {
            EXPECT_EQ(rc, VORN_E_TIMEOUT);
        }
        // The text depends on err_msg alone, apart from the kind: the row without xport still says
        // "timed out", and the row without err_msg says "transport failure" although its code is
        // VORN_E_TIMEOUT.
        EXPECT_STREQ(vorn_last_error_msg(h), b.err_msg ? "timed out" : "transport failure");
        // The handle must stay usable after the failed request, so the same one now reads real
        // data from the start.
        t.serve("0123456789");
        EXPECT_EQ(read_n(h, 10), got_ok("0123456789"));
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
    }
}

// A cut URL would name another resource: a URL longer than 4095 bytes is
// refused; one that fits is carried whole by every request.
TEST(HandleOpen, RefusesAUrlLongerThan4095Bytes) {
    // The lengths sit on both sides of the limit: 4095 bytes is the longest URL accepted and 4096
    // the shortest refused. 1 and 10000 cover the far ends.
    for (size_t n : {1u, 4094u, 4095u, 4096u, 10000u}) {
        SCOPED_TRACE(n);
        std::string url(n, '\0');
        for (size_t i = 0; i < n; i++) url[i] = static_cast<char>('a' + i % 26);
        ScriptTransport t;
        t.serve(vt::pattern(5000));
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, url.c_str());
        const char *hdr[] = {"X-A: 1"};
        vorn_handle *h2 = vorn_open_with_headers(&b, url.c_str(), hdr, 1);
        // Closed before any request is made, so the three requests counted at the end all come
        // from h.
        vorn_close(h2);
        if (n > 4095) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(h2, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h2, nullptr);
        // The expected text has to be saved first, because the next line overwrites url. The
        // overwrite keeps the length, so a handle that had kept only the caller's pointer would
        // send '#' characters and fail the comparison.
        const std::string want = url;
        url.assign(n, '#');  // the handle holds its own copy

        int64_t len = 0;
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);                         // probe
        EXPECT_EQ(read_n(h, 10), got_ok(vt::pattern(20).substr(0, 10)));  // open-ended GET
        EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
        // The position carries over from the stream read to block mode: the first read took bytes
        // 0 to 9, so this one must give bytes 10 to 19.
        EXPECT_EQ(read_n(h, 10), got_ok(vt::pattern(20).substr(10)));  // bounded GET
        vorn_close(h);

        // Exactly three requests, one from each way the handle asks for data. If a read were
        // answered without a request, the loop below would check fewer of those ways than
        // intended.
        ASSERT_EQ(t.requests.size(), 3u);
        for (const vt::Request &r : t.requests) EXPECT_EQ(r.url, want);
    }
}

// Header lines reach the transport untouched, so one holding a CR or LF
// (which could start another header or request), or a NULL entry, is
// refused at open. Entries past the count are not looked at.
TEST(HandleOpen, RefusesHeaderLinesThatCouldSplitARequest) {
    // lines holds the array as passed and count is what the open call is told. They differ in one
    // row, where two lines are given with a count of 1 and the bad second line must go unnoticed.
    struct Row {
        const char *what;
        std::vector<const char *> lines;
        int count;
        bool refused;
    } rows[] = {
        {"plain", {"X-A: 1", "X-B: 2"}, 2, false},
        {"CR LF inside", {"X-A: 1\r\nX-Evil: 1"}, 1, true},
        {"LF at the end", {"X-A: 1", "X-B: 2\n"}, 2, true},
        {"lone CR", {"X-A:\r1"}, 1, true},
        {"NULL line", {"X-A: 1", nullptr}, 2, true},
        {"bad line past the count", {"X-A: 1", "X-B: 2\r\n"}, 1, false},
        {"empty line", {""}, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ScriptTransport t;
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open_with_headers(&b, "mem:x", r.lines.data(), r.count);
        EXPECT_EQ(h == nullptr, r.refused);
        vorn_close(h);
        // Holds for the accepted rows too: neither opening nor closing an unused handle makes a
        // request.
        EXPECT_TRUE(t.log.empty());
    }
}

// The handle keeps its own record and its own array of pointers, but the header strings stay the
// caller's and must outlive it. That is why the three strings here are static.
TEST(HandleOpen, CopiesTheRecordAndTheHeaderArrayButNotTheStrings) {
    static const char *const kA = "X-A: 1";
    static const char *const kB = "X-B: 2";
    static const char *const kOther = "X-Other: 3";
    struct Row {
        // array_len is the size of the caller's array, nheaders the count passed in, and kept the
        // number of headers each request must carry. A zero or negative count, or a null array
        // with a positive count, means no headers rather than a refusal.
        const char *what;
        int array_len;  // 0: pass NULL for the array
        int nheaders;
        int kept;
    } rows[] = {
        {"two of two", 2, 2, 2}, {"first of three", 3, 1, 1},      {"count 0", 2, 0, 0},
        {"count -1", 2, -1, 0},  {"count INT_MIN", 2, INT_MIN, 0}, {"NULL array, count 3", 0, 3, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ScriptTransport t;
        t.serve(vt::pattern(1000));
        // Allocated on the heap so that it can really be released while the handle is still in
        // use.
        vorn_backend *b = new vorn_backend(t.backend());
        const char **arr = nullptr;
        if (r.array_len > 0) {
            arr = new const char *[r.array_len];
            for (int i = 0; i < r.array_len; i++) arr[i] = i % 2 ? kB : kA;
        }
        vorn_handle *h = vorn_open_with_headers(b, "mem:x", arr, r.nheaders);
        ASSERT_NE(h, nullptr);
        // The caller may reuse and release its record and its array at once.
        if (arr) {
            // The entries are changed before the array is freed, so a handle that kept the
            // caller's array could show kOther even where the freed memory is still readable.
            for (int i = 0; i < r.array_len; i++) arr[i] = kOther;
            delete[] arr;
        }
        // Clearing the record first means that a later call through the caller's copy would likely
        // meet a null slot instead of working by luck.
        memset(b, 0, sizeof *b);
        delete b;

        int64_t len = 0;
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        EXPECT_EQ(read_n(h, 10), got_ok(vt::pattern(10)));
        // One request from vorn_length and one from the read, so the headers are checked on both
        // kinds.
        ASSERT_EQ(t.requests.size(), 2u);
        for (const vt::Request &q : t.requests) {
            ASSERT_EQ(q.nheaders, r.kept);
            // With nothing kept, the transport must get a null pointer, not a pointer to an empty
            // array.
            if (r.kept == 0) {
                EXPECT_EQ(q.headers, nullptr);
                continue;
            }
            ASSERT_NE(q.headers, nullptr);
            // EXPECT_EQ on two char pointers compares addresses, not text, which is the point
            // here: the request must carry the caller's own strings, not copies. The array they
            // are read from belongs to the handle, so these checks have to come before vorn_close.
            for (int i = 0; i < r.kept; i++) EXPECT_EQ(q.headers[i], i % 2 ? kB : kA) << i;
        }
        EXPECT_EQ(t.requests[0].headers, t.requests[1].headers);  // one array for all requests
        vorn_close(h);
    }
}

// Opening only stores settings, so all the values below are those of a handle that has heard
// nothing from a server.
TEST(HandleOpen, FreshHandleMakesNoRequestAndHasDefaults) {
    ScriptTransport t;
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(t.log.empty());
    EXPECT_EQ(vorn_position(h), 0);
    // -1 stands for "not known yet" in both range queries, as distinct from a definite no, which
    // is 0.
    EXPECT_EQ(vorn_supports_ranges(h), -1);
    EXPECT_EQ(vorn_server_accept_ranges(h), -1);
    EXPECT_EQ(vorn_last_http_code(h), 0);
    EXPECT_EQ(vorn_last_error(h), VORN_OK);
    EXPECT_EQ(vorn_eof(h), 0);
    EXPECT_TRUE(reports_strategy(h, 1));
    vorn_close(h);
    EXPECT_TRUE(t.log.empty());  // nothing to close either
    // A null handle gives -1 because 0 is a valid position, the one a fresh handle reports.
    EXPECT_EQ(vorn_position(nullptr), -1);
    vorn_close(nullptr);
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

TEST(HandleSetters, ReturnCodesAndTheyRecordNothing) {
    // call wraps one setter with one value and rc is its result on a valid handle. The values sit
    // at the edges of each accepted range, such as INT32_MAX + 1 for the cache size and -1 for the
    // timeout.
    struct Row {
        const char *what;
        std::function<int(vorn_handle *)> call;
        int rc;
    } rows[] = {
        {"cache_size 0", [](vorn_handle *h) { return vorn_set_cache_size(h, 0); }, VORN_OK},
        {"cache_size 4096", [](vorn_handle *h) { return vorn_set_cache_size(h, 4096); }, VORN_OK},
        {"cache_size INT32_MAX+1",
         [](vorn_handle *h) { return vorn_set_cache_size(h, (size_t)INT32_MAX + 1); },
         VORN_E_INVALID_ARG},
        {"cache_size SIZE_MAX", [](vorn_handle *h) { return vorn_set_cache_size(h, SIZE_MAX); },
         VORN_E_INVALID_ARG},
        {"seek_threshold 0", [](vorn_handle *h) { return vorn_set_seek_threshold(h, 0); }, VORN_OK},
        {"seek_threshold INT64_MAX",
         [](vorn_handle *h) { return vorn_set_seek_threshold(h, INT64_MAX); }, VORN_OK},
        {"seek_threshold -1", [](vorn_handle *h) { return vorn_set_seek_threshold(h, -1); },
         VORN_E_INVALID_ARG},
        {"seek_threshold INT64_MIN",
         [](vorn_handle *h) { return vorn_set_seek_threshold(h, INT64_MIN); }, VORN_E_INVALID_ARG},
        {"bypass 0", [](vorn_handle *h) { return vorn_set_large_read_bypass(h, 0); }, VORN_OK},
        {"bypass SIZE_MAX", [](vorn_handle *h) { return vorn_set_large_read_bypass(h, SIZE_MAX); },
         VORN_OK},
        {"strategy block", [](vorn_handle *h) { return vorn_set_strategy(h, VORN_STRATEGY_BLOCK); },
         VORN_OK},
        {"strategy 2", [](vorn_handle *h) { return vorn_set_strategy(h, 2); }, VORN_OK},
        {"strategy 3", [](vorn_handle *h) { return vorn_set_strategy(h, 3); }, VORN_E_INVALID_ARG},
        {"strategy -1", [](vorn_handle *h) { return vorn_set_strategy(h, -1); },
         VORN_E_INVALID_ARG},
        {"strategy INT_MIN", [](vorn_handle *h) { return vorn_set_strategy(h, INT_MIN); },
         VORN_E_INVALID_ARG},
        {"timeout 0", [](vorn_handle *h) { return vorn_set_timeout_ms(h, 0); }, VORN_OK},
        {"timeout INT_MAX", [](vorn_handle *h) { return vorn_set_timeout_ms(h, INT_MAX); },
         VORN_OK},
        {"timeout -1", [](vorn_handle *h) { return vorn_set_timeout_ms(h, -1); },
         VORN_E_INVALID_ARG},
        {"retries 0", [](vorn_handle *h) { return vorn_set_max_retries(h, 0); }, VORN_OK},
        {"retries 5", [](vorn_handle *h) { return vorn_set_max_retries(h, 5); }, VORN_OK},
        {"retries -1", [](vorn_handle *h) { return vorn_set_max_retries(h, -1); },
         VORN_E_INVALID_ARG},
        {"require 0", [](vorn_handle *h) { return vorn_set_require_accept_ranges(h, 0); }, VORN_OK},
        {"require 7", [](vorn_handle *h) { return vorn_set_require_accept_ranges(h, 7); }, VORN_OK},
        {"require -1", [](vorn_handle *h) { return vorn_set_require_accept_ranges(h, -1); },
         VORN_OK},
    };
    // One transport serves all rows, so the single log check after the loop covers every setter.
    // The handles are made anew for each row, so no setting carries over to the next.
    ScriptTransport t;
    vorn_backend b = t.backend();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A null handle is an invalid argument even with a value the setter would otherwise
        // accept.
        EXPECT_EQ(r.call(nullptr), VORN_E_INVALID_ARG);
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(r.call(h), r.rc);
        // Checked for the refused values as well: a setter reports a bad value through its return
        // code only and leaves the handle's last error and message as they were.
        EXPECT_EQ(vorn_last_error(h), VORN_OK);
        EXPECT_STREQ(vorn_last_error_msg(h), "ok");
        vorn_close(h);
    }
    EXPECT_TRUE(t.log.empty());  // no setter makes a request
}

// The steps share one handle and their order matters. Each refused value must leave the last
// accepted one in place: 3 after 2 still reports 2, and -1 and INT_MAX after 0 still report 0.
TEST(HandleSetters, StrategyIsStoredOnlyWhenValid) {
    ScriptTransport t;
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    struct Step {
        int arg, rc, reported;
    } steps[] = {
        {2, VORN_OK, 2},
        {3, VORN_E_INVALID_ARG, 2},
        {0, VORN_OK, 0},
        {-1, VORN_E_INVALID_ARG, 0},
        {INT_MAX, VORN_E_INVALID_ARG, 0},
        {1, VORN_OK, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.arg);
        EXPECT_EQ(vorn_set_strategy(h, s.arg), s.rc);
        EXPECT_TRUE(reports_strategy(h, s.reported)) << vorn_result_json(h);
    }
    vorn_close(h);
}

// A forward seek on a live stream either reads past the gap or opens a new request, depending on
// whether the distance is greater than the threshold. The request count tells which one happened.
TEST(HandleSetters, SeekThresholdDecidesSkipOrReopen) {
    ScriptTransport t;
    t.serve(vt::pattern(4000));
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    // The seeks below need a stream to skip along. This read opens it and leaves the position at
    // 10.
    ASSERT_EQ(read_n(h, 10), got_ok(vt::pattern(10)));  // live stream from 0
    ASSERT_EQ(t.opened(), 1);

    EXPECT_EQ(vorn_set_seek_threshold(h, 100), VORN_OK);
    EXPECT_EQ(vorn_set_seek_threshold(h, -1), VORN_E_INVALID_ARG);  // keeps 100
    EXPECT_EQ(vorn_seek(h, 100, 1), VORN_OK);  // exactly the threshold: skipped
    EXPECT_EQ(t.opened(), 1);
    EXPECT_EQ(vorn_seek(h, 101, 1), VORN_OK);  // one more: reopened
    ASSERT_EQ(t.opened(), 2);
    // 10 bytes read, 100 skipped and 101 more give 211. The number also shows that the skipped
    // seek moved the position, although it made no request.
    EXPECT_EQ(t.requests.back().start, 211);

    EXPECT_EQ(vorn_set_seek_threshold(h, 0), VORN_OK);
    // A distance of 0 is not greater than a threshold of 0, so the stream stays, while the move of
    // 1 that follows is enough to open a new request at 212.
    EXPECT_EQ(vorn_seek(h, 0, 1), VORN_OK);  // no move, nothing to do
    EXPECT_EQ(t.opened(), 2);
    EXPECT_EQ(vorn_seek(h, 1, 1), VORN_OK);
    ASSERT_EQ(t.opened(), 3);
    EXPECT_EQ(t.requests.back().start, 212);
    vorn_close(h);
    EXPECT_TRUE(t.each_closed_once());
}

// The calls in sets are made in order and the last one decides: {1, 0} ends up off and {0, 7} on.
// An empty list leaves the default, which is off.
TEST(HandleSetters, RequireAcceptRangesAnyNonzeroTurnsItOn) {
    struct Row {
        std::vector<int> sets;
        int warnings;
    } rows[] = {
        {{}, 0}, {{7}, 1}, {{-1}, 1}, {{1, 0}, 0}, {{0, 7}, 1},
    };
    for (const Row &r : rows) {
        ScriptTransport t;
        // The server answers the length request but says it does not accept ranges, which is the
        // condition the setting watches for.
        Answer probe;
        probe.status = 200;
        probe.content_length = 10;
        probe.accept_ranges = 0;
        t.push(probe);
        vorn_backend b = t.backend();
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        for (int on : r.sets) EXPECT_EQ(vorn_set_require_accept_ranges(h, on), VORN_OK);
        int64_t len = 0;
        // The length is still returned with the setting on; the missing range support adds a
        // warning and does not fail the call.
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        EXPECT_EQ(vorn_warning_count(h), r.warnings) << ::testing::PrintToString(r.sets);
        vorn_close(h);
    }
}

// ---------------------------------------------------------------------------
// Cache size and the bypass that follows it
// ---------------------------------------------------------------------------

// Observes the effective cache size and bypass of a block-mode handle from the
// requests its reads make: a read through the cache asks for cache_size bytes
// and copies out of the cache (one hit); a direct read asks for exactly what
// it wants and makes no hit.
class CacheProbe {
public:
    // A constructor returns no value and cannot use gtest's ASSERT macros, so a failed open is
    // left for each test to catch by checking h() before it goes on.
    CacheProbe() : data_(vt::pattern(4 << 20)) {
        t_.serve(data_);
        b_ = t_.backend();
        h_ = vorn_open(&b_, "mem:x");
        vorn_set_strategy(h_, VORN_STRATEGY_BLOCK);
    }
    ~CacheProbe() { vorn_close(h_); }
    vorn_handle *h() { return h_; }
    ScriptTransport &t() { return t_; }

    struct Route {
        bool via_cache;
        int64_t asked;
    };
    // A read of len bytes far from any block read so far.
    Route read_fresh(size_t len) {
        // The offsets step by 200000, more than the largest cache size (65536) and the longest
        // read (65537) used here, so no block left from an earlier read can answer this one. Each
        // call must therefore make exactly one request.
        const int64_t off = next_off_;
        next_off_ += 200000;
        const size_t before = t_.requests.size();
        const uint64_t hits = vorn_stat_cache_hits(h_);
        std::string buf(len, '\0');
        size_t n = 0;
        EXPECT_EQ(vorn_read_at(h_, off, &buf[0], len, &n), VORN_OK);
        EXPECT_EQ(t_.requests.size(), before + 1);
        // n may be less than len. A read of 24583 bytes through an 8192-byte cache makes one
        // request of 8192 bytes, so it can return at most that many; only the bytes given are
        // compared.
        buf.resize(n);
        EXPECT_EQ(buf, data_.substr(off, n));
        const vt::Request &r = t_.requests.back();
        EXPECT_EQ(r.start, off);
        // Both ends of a requested range are included, hence the + 1: a request from 400 to 4495
        // asks for 4096 bytes. A read through the cache raises the hit count by one even though it
        // had to fetch the block first.
        return {vorn_stat_cache_hits(h_) == hits + 1, r.end - r.start + 1};
    }

    // Finds out which sizes are in force by reading around the limits. The zero cases come first
    // because they change the rule: a zero cache makes every read direct whatever the bypass, and
    // a zero bypass sends reads of any length through the cache.
    void expect(size_t cache, size_t bypass) {
        if (cache == 0) {  // no cache: every read is direct
            for (size_t len : {(size_t)1, (size_t)9000}) {
                Route r = read_fresh(len);
                EXPECT_FALSE(r.via_cache) << len;
                EXPECT_EQ(r.asked, (int64_t)len);
            }
            return;
        }
        if (bypass == 0) {  // never bypassed
            // Longer than three whole blocks, so any bypass near the cache size would have made
            // this read direct.
            Route r = read_fresh(3 * cache + 7);
            EXPECT_TRUE(r.via_cache);
            EXPECT_EQ(r.asked, (int64_t)cache);
            return;
        }
        // Only a read longer than the bypass goes direct. With a cache of 4096 and a bypass of
        // 65536, a read of 65536 asks for 4096 bytes through the cache, and one of 65537 asks for
        // exactly 65537.
        Route at = read_fresh(bypass);
        EXPECT_TRUE(at.via_cache) << "read of exactly the bypass";
        EXPECT_EQ(at.asked, (int64_t)cache);
        Route over = read_fresh(bypass + 1);
        EXPECT_FALSE(over.via_cache) << "read of bypass + 1";
        EXPECT_EQ(over.asked, (int64_t)bypass + 1);
    }

private:
    // The handle works through the transport, so it must be closed before the transport goes away.
    // The destructor does this in its body, which runs before the members are destroyed.
    std::string data_;
    ScriptTransport t_;
    vorn_backend b_;
    vorn_handle *h_;
    int64_t next_off_ = 0;
};

// A new cache size moves the bypass along only when the bypass is 0 or 8192 at that moment. So
// 4096 then 65536 leaves it at 4096: the first call moves it from 8192, and the second finds 4096
// and leaves it. Setting the size already in force changes nothing, even with a bypass of 0.
TEST(HandleCacheSize, BypassFollowsOnlyFromZeroOrTheDefault) {
    const size_t kTooBig = (size_t)INT32_MAX + 1;
    struct Op {
        char what;  // 'c' = vorn_set_cache_size, 'b' = vorn_set_large_read_bypass
        size_t value;
        int rc;
    };
    // The operations run in order on a fresh handle, and cache and bypass are the sizes that must
    // be in force after the last one. A refused operation must leave both as they were.
    struct Row {
        const char *what;
        std::vector<Op> ops;
        size_t cache, bypass;
    } rows[] = {
        {"fresh", {}, 8192, 8192},
        {"same size changes nothing", {{'c', 8192, VORN_OK}}, 8192, 8192},
        {"smaller size pulls the default bypass", {{'c', 4096, VORN_OK}}, 4096, 4096},
        {"a bypass that followed once stays",
         {{'c', 4096, VORN_OK}, {'c', 65536, VORN_OK}},
         65536,
         4096},
        {"the caller's bypass stays", {{'b', 65536, VORN_OK}, {'c', 4096, VORN_OK}}, 4096, 65536},
        {"zero cache zeroes the bypass", {{'c', 0, VORN_OK}}, 0, 0},
        {"then the bypass follows again", {{'c', 0, VORN_OK}, {'c', 4096, VORN_OK}}, 4096, 4096},
        {"an explicit zero bypass follows", {{'b', 0, VORN_OK}, {'c', 4096, VORN_OK}}, 4096, 4096},
        {"same size keeps a zero bypass", {{'b', 0, VORN_OK}, {'c', 8192, VORN_OK}}, 8192, 0},
        {"compared with 8192, not with the old size",
         {{'c', 4096, VORN_OK}, {'b', 8192, VORN_OK}, {'c', 16384, VORN_OK}},
         16384,
         16384},
        {"a bypass equal to the old size is left",
         {{'c', 16384, VORN_OK}, {'c', 8192, VORN_OK}},
         8192,
         16384},
        {"another bypass survives a zero cache",
         {{'b', 100, VORN_OK}, {'c', 0, VORN_OK}, {'c', 4096, VORN_OK}},
         4096,
         100},
        {"sizes above INT32_MAX are refused",
         {{'c', kTooBig, VORN_E_INVALID_ARG}, {'c', SIZE_MAX, VORN_E_INVALID_ARG}},
         8192,
         8192},
        {"a refused size keeps a changed one",
         {{'c', 4096, VORN_OK}, {'c', kTooBig, VORN_E_INVALID_ARG}},
         4096,
         4096},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CacheProbe p;
        ASSERT_NE(p.h(), nullptr);
        for (const Op &op : r.ops) {
            int rc = op.what == 'c' ? vorn_set_cache_size(p.h(), op.value)
                                    : vorn_set_large_read_bypass(p.h(), op.value);
            EXPECT_EQ(rc, op.rc) << op.what << " " << op.value;
        }
        EXPECT_EQ(vorn_last_error(p.h()), VORN_OK);
        p.expect(r.cache, r.bypass);
    }
}

// The reads all lie inside the block fetched first, so a change in the total request count can
// only mean that the block was dropped.
TEST(HandleCacheSize, OnlyANewSizeEmptiesTheCachedBlock) {
    CacheProbe p;
    vorn_handle *h = p.h();
    ASSERT_NE(h, nullptr);
    char buf[100];
    size_t n = 0;
    // Returns the total number of requests so far, not the number this read made. It uses EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    auto requests_after_read_at = [&](int64_t off) {
        EXPECT_EQ(vorn_read_at(h, off, buf, sizeof buf, &n), VORN_OK);
        EXPECT_EQ(n, sizeof buf);
        return p.t().requests.size();
    };
    EXPECT_EQ(requests_after_read_at(0), 1u);  // block [0, 8192)
    EXPECT_EQ(vorn_set_cache_size(h, 8192), VORN_OK);
    EXPECT_EQ(requests_after_read_at(100), 1u);  // same size: still cached
    EXPECT_EQ(vorn_set_cache_size(h, (size_t)INT32_MAX + 1), VORN_E_INVALID_ARG);
    EXPECT_EQ(requests_after_read_at(200), 1u);  // refused size: still cached
    // Strategy switches leave the block alone.
    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    EXPECT_EQ(requests_after_read_at(300), 1u);
    EXPECT_EQ(vorn_set_cache_size(h, 4096), VORN_OK);
    // Bytes 400 to 499 were still covered by the old block [0, 8192), so the second request shows
    // that the resize dropped it. The new block starts at the read's own offset and is not aligned
    // to a multiple of the cache size.
    EXPECT_EQ(requests_after_read_at(400), 2u);  // new size: emptied, refilled from 400
    EXPECT_EQ(p.t().requests.back().start, 400);
    EXPECT_EQ(p.t().requests.back().end, 400 + 4096 - 1);
    EXPECT_EQ(vorn_set_cache_size(h, 0), VORN_OK);
    // The previous block covered 400 to 4495, which includes this read, so the third request shows
    // that a size of 0 drops the block too. The request then ends at 549, just what the caller
    // wanted.
    EXPECT_EQ(requests_after_read_at(450), 3u);  // no cache: direct
    EXPECT_EQ(p.t().requests.back().end, 450 + 100 - 1);
}

// ---------------------------------------------------------------------------
// The live stream across strategy switches and close
// ---------------------------------------------------------------------------

TEST(HandleStrategy, SwitchToBlockModeClosesTheLiveStream) {
    // Follows one handle through the strategies. The position must survive each switch, while the
    // open stream survives only those between the two streaming values.
    const std::string data = vt::pattern(10000);
    ScriptTransport t;
    t.serve(data);
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_n(h, 100), got_ok(data.substr(0, 100)));
    ASSERT_EQ(t.opened(), 1);

    // 1 <-> 2 keeps the stream, and so does a rejected value.
    EXPECT_EQ(vorn_set_strategy(h, 2), VORN_OK);
    EXPECT_EQ(vorn_set_strategy(h, 3), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    EXPECT_EQ(vorn_set_strategy(h, 2), VORN_OK);
    EXPECT_EQ(count_in_log(t, "close#"), 0);
    EXPECT_EQ(read_n(h, 100), got_ok(data.substr(100, 100)));
    EXPECT_EQ(t.opened(), 1);

    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    // The close happens inside the setter itself, not at the next read, so switching to block mode
    // releases the connection at once.
    EXPECT_EQ(t.log.back(), "close#1");
    EXPECT_EQ(t.open_now(), 0);
    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);  // nothing left to close
    EXPECT_EQ(count_in_log(t, "close#"), 1);

    // Back in stream mode, the next read opens a new stream at the position.
    EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    EXPECT_EQ(t.opened(), 1);  // switching opens nothing
    // The two earlier reads took 200 bytes, and neither the closed stream nor the switches moved
    // the position, so the new request starts at 200. Its end of -1 marks it as open-ended.
    EXPECT_EQ(read_n(h, 100), got_ok(data.substr(200, 100)));
    ASSERT_EQ(t.opened(), 2);
    EXPECT_EQ(t.requests.back().start, 200);
    EXPECT_EQ(t.requests.back().end, -1);
    vorn_close(h);
    EXPECT_EQ(t.log.back(), "close#2");
    EXPECT_TRUE(t.each_closed_once());
}

// A stream whose body has been read to the end still counts as open and must be closed with the
// handle, exactly once.
TEST(HandleClose, ClosesTheLiveStreamOnce) {
    ScriptTransport t;
    t.serve(vt::pattern(1000));
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:x");
    ASSERT_NE(h, nullptr);
    // Asking for 2000 bytes of a 1000-byte body returns the 1000 there are without an error, and
    // it takes the stream to its end.
    EXPECT_EQ(read_n(h, 2000), got_ok(vt::pattern(1000)));  // live body ended, stream kept
    EXPECT_EQ(count_in_log(t, "close#"), 0);
    const size_t before = t.log.size();
    vorn_close(h);
    // Compares everything logged since before the close, so a second close or a stray request
    // would show up here as well as a missing close.
    EXPECT_EQ(std::vector<std::string>(t.log.begin() + before, t.log.end()),
              std::vector<std::string>({"close#1"}));
    EXPECT_TRUE(t.each_closed_once());
}

}  // namespace
