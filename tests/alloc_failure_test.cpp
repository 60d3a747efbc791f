// Allocation failure sweeps: each scenario runs once with its first
// allocating call failing, once with its second failing, and so on, until a
// run makes no call fail. Every run must end in the scenario's normal result
// or in the one outcome allowed for that failure, with every block that the
// run allocated freed once the handle and the transport are closed.
#include "alloc_harness.h"
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using alloc::sweep;

// Built on the first call and kept for the rest of the process, so pointers into it stay valid for
// the transports that serve it. Every resource in these tests is this text or its first 1000
// bytes, apart from the empty one.
const std::string &payload() {
    static const std::string p = vt::pattern(65536, 11);
    return p;
}

// A negative offset is refused before the cast to size_t, and the bounds check keeps memcmp inside
// the payload. With n 0 the answer is true for an offset up to 65536, so a read that delivered
// nothing passes.
bool same_bytes(const unsigned char *buf, int64_t at, size_t n) {
    return at >= 0 && (size_t)at + n <= payload().size() &&
           memcmp(buf, payload().data() + at, n) == 0;
}

// Compares the raw bytes of the whole record, so one callback or context pointer left set is
// enough to fail it.
bool all_zero(const vorn_backend &b) {
    static const vorn_backend zero{};
    return memcmp(&b, &zero, sizeof b) == 0;
}

class AllocFailure : public ::testing::Test {
protected:
    void SetUp() override {
        VORN_REQUIRE_ALLOC_HARNESS();
        (void)payload();  // built before anything is armed
    }
    // GoogleTest runs this also when an ASSERT ended the test early, so a failure point armed in
    // one test cannot reach into the next.
    void TearDown() override { alloc::disarm(); }
};

// --- open ---------------------------------------------------------------

TEST_F(AllocFailure, OpenFailureLeavesNothingAllocated) {
    static const char *const lines[] = {"X-A: 1", "X-B: 2", "X-C: 3"};
    // A count of 0 or below must mean no header array even though the headers pointer is set,
    // hence 2 calls in the last two rows against 3 with real headers.
    struct Row {
        const char *name;
        const char *const *headers;
        int nheaders;
        bool plain;  // vorn_open rather than vorn_open_with_headers
        int points;  // handle, cache buffer, header array
    } rows[] = {
        {"open", nullptr, 0, true, 2},
        {"open_with_headers", lines, 3, false, 3},
        {"open_with_headers_count_0", lines, 0, false, 2},
        {"open_with_headers_count_neg", lines, -1, false, 2},
    };
    for (const Row &row : rows) {
        // One transport serves the whole sweep. The request count of 1 checked in the last run
        // therefore also shows that the failed opens before it sent nothing.
        vt::ScriptTransport t;
        t.serve(payload());
        vorn_backend b = t.backend();
        // The callback gets the number of the call to fail and returns whether a call did fail;
        // the first false ends the sweep. The result is the number of failing runs, so with 2
        // allocating calls the callback runs three times and points is 2.
        int points = sweep(row.name, [&](long fail_at) {
            alloc::arm(fail_at);
            vorn_handle *h =
                row.plain ? vorn_open(&b, "mem:open")
                          : vorn_open_with_headers(&b, "mem:open", row.headers, row.nheaders);
            alloc::disarm();
            bool fired = alloc::fired();
            // A failing open has to clean up after itself: the live count must be 0 before
            // vorn_close is reached, since the caller got no handle through which to free
            // anything.
            if (fired) {
                EXPECT_EQ(h, nullptr) << row.name << " at call " << fail_at;
                EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;
                vorn_close(h);
                return fired;
            }
            EXPECT_NE(h, nullptr) << row.name;
            unsigned char buf[100];
            size_t n = 0;
            EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
            EXPECT_EQ(n, sizeof buf);
            EXPECT_TRUE(same_bytes(buf, 0, n));
            EXPECT_EQ(t.requests.size(), 1u);
            // The EXPECT above does not stop the test, so the index is guarded. Without headers
            // the request must carry a null pointer, not just a count of 0.
            if (!t.requests.empty()) {
                EXPECT_EQ(t.requests[0].nheaders, row.nheaders > 0 ? row.nheaders : 0);
                EXPECT_EQ(t.requests[0].headers == nullptr, row.nheaders <= 0);
            }
            vorn_close(h);
            // Frees made after disarm still lower the live count, which is why the handle can be
            // closed with the harness already off.
            EXPECT_EQ(alloc::live(), 0) << row.name;
            return fired;
        });
        EXPECT_EQ(points, row.points) << row.name;
        EXPECT_TRUE(t.each_closed_once()) << row.name;
    }
}

// --- cache resize ---------------------------------------------------------

// In block mode with [0, 8192) cached, resizes the cache with each call
// failing in turn. A failed resize returns 12 and keeps the old buffer, its
// block, the size and the bypass; a successful one empties the cache.
TEST_F(AllocFailure, CacheResizeFailureKeepsOldBlockSizeAndBypass) {
    // Rows with 0 points make no allocating call, so their sweep is one successful run. Growing
    // and shrinking both take a new buffer, which leaves the old one intact if that call fails.
    struct Row {
        const char *name;
        size_t bytes;
        int points;
    } rows[] = {
        {"cache_grow_16384", 16384, 1},
        {"cache_shrink_4096", 4096, 1},
        {"cache_same_8192", 8192, 0},
        {"cache_none_0", 0, 0},
    };
    for (const Row &row : rows) {
        int points = sweep(row.name, [&](long fail_at) {
            // Transport and handle are built anew in each run, because the reads below change the
            // cache and add to the request log. They are set up before arming, so the resize holds
            // the first call that can fail.
            vt::ScriptTransport t;
            t.serve(payload());
            vorn_backend b = t.backend();
            vorn_handle *h = vorn_open(&b, "mem:cache");
            EXPECT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
            unsigned char buf[9000];
            size_t n = 0;
            EXPECT_EQ(vorn_read_at(h, 0, buf, 100, &n), VORN_OK);  // caches [0, 8192)
            // Baseline for the request counts below, which tell a read served from the cache from
            // one that went to the server.
            const size_t before = t.requests.size();

            alloc::arm(fail_at);
            int rc = vorn_set_cache_size(h, row.bytes);
            alloc::disarm();
            // The harness results are taken right after disarming, before the checks and further
            // reads run.
            bool fired = alloc::fired();
            const alloc::Counts c = alloc::counts();

            if (fired) {
                EXPECT_EQ(rc, VORN_E_OOM) << row.name << " at call " << fail_at;
            } else {
                EXPECT_EQ(rc, VORN_OK) << row.name;
                // Asking for the size already in force must not touch the buffer at all: no
                // allocation and no free, so the cached block survives.
                if (row.bytes == 8192) {
                    EXPECT_EQ(c.calls + c.frees, 0) << row.name;
                }
            }
            EXPECT_EQ(vorn_last_error(h), VORN_OK) << row.name;  // neither 12 nor 0 is recorded

            // The old state survives a failed resize and also a resize to the same size. Otherwise
            // both cache size and bypass take the new value: after 4096 a read above 4096 bytes
            // goes direct, and after 0 there is no cache left to fill.
            const bool kept = fired || row.bytes == 8192;
            const size_t cache = kept ? 8192 : row.bytes;
            const size_t bypass = kept ? 8192 : row.bytes;

            // A read inside the old block: served without a request when kept.
            memset(buf, 0xff, sizeof buf);
            EXPECT_EQ(vorn_read_at(h, 200, buf, 100, &n), VORN_OK);
            EXPECT_EQ(n, 100u);
            EXPECT_TRUE(same_bytes(buf, 200, n)) << row.name;
            // Bytes 200 to 299 lie in the old block [0, 8192), so a kept cache adds no request.
            // After a successful resize the block is gone and the same read costs one.
            EXPECT_EQ(t.requests.size(), before + (kept ? 0 : 1)) << row.name;
            // A refill asks for the cache size in force.
            EXPECT_EQ(vorn_read_at(h, 30000, buf, 100, &n), VORN_OK);
            EXPECT_TRUE(same_bytes(buf, 30000, n)) << row.name;
            EXPECT_EQ(t.requests.size(), before + (kept ? 1 : 2)) << row.name;
            EXPECT_EQ(t.requests.back().start, 30000);
            // Request ends are inclusive. From 30000 a kept 8192 cache asks up to 38191 and a 4096
            // cache up to 34095, while with no cache just the 100 wanted bytes are requested, up
            // to 30099.
            EXPECT_EQ(t.requests.back().end, 30000 + (int64_t)(cache ? cache : 100) - 1)
                << row.name << " at call " << fail_at;
            // A read of 9000 goes straight to the transport only past the bypass.
            const bool direct = cache == 0 || (bypass > 0 && 9000 > bypass);
            // With 8192 or 4096 in force 9000 exceeds the bypass, and the request ends at 58999.
            // With 16384 it does not, so a whole block is requested, ending at 66383 even though
            // the resource has 65536 bytes.
            EXPECT_EQ(vorn_read_at(h, 50000, buf, 9000, &n), VORN_OK);
            EXPECT_EQ(n, 9000u);
            EXPECT_TRUE(same_bytes(buf, 50000, n)) << row.name;
            EXPECT_EQ(t.requests.back().end, 50000 + (int64_t)(direct ? 9000 : cache) - 1)
                << row.name << " at call " << fail_at;

            vorn_close(h);
            EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;
            EXPECT_TRUE(t.each_closed_once());
            return fired;
        });
        EXPECT_EQ(points, row.points) << row.name;
    }
}

// --- warnings ---------------------------------------------------------------

// A probe under require_accept_ranges against a server without
// Accept-Ranges. Its allocations are the transport's response and the
// warning's copy: without the response the probe fails with 1; without the
// copy the warning is dropped and the count stays, while the rest of the
// probe's work stands.
TEST_F(AllocFailure, ProbeWarningCopyFailureDropsTheWarning) {
    // In the last row the server states no length, so nothing is learned and vorn_length probes
    // again on each call. The two calls made before arming leave two warnings, and the armed call
    // must still return 7 when the warning's copy is what fails.
    struct Row {
        const char *name;
        int flags;
        bool seek_from_end;  // vorn_seek(h, -10, 2) instead of vorn_length
        int earlier_warnings;
        int ok_rc;
    } rows[] = {
        {"probe_length", VORN_FAKE_NO_ACCEPT_RANGES, false, 0, 0},
        {"probe_seek_end", VORN_FAKE_NO_ACCEPT_RANGES, true, 0, 0},
        {"probe_no_length_again", VORN_FAKE_NO_ACCEPT_RANGES | VORN_FAKE_UNKNOWN_LENGTH, false, 2,
         7},
    };
    for (const Row &row : rows) {
        vorn_backend b = vorn_backend_fake_mode(payload().data(), payload().size(), row.flags);
        ASSERT_NE(b.open, nullptr);
        int points = sweep(row.name, [&](long fail_at) {
            vorn_handle *h = vorn_open(&b, "mem:probe");
            EXPECT_EQ(vorn_set_require_accept_ranges(h, 1), VORN_OK);
            int64_t len = 0;
            for (int i = 0; i < row.earlier_warnings; i++) (void)vorn_length(h, &len);
            EXPECT_EQ(vorn_warning_count(h), row.earlier_warnings);
            // The counter is compared with this value after the armed call. It must rise by
            // exactly one in each run, including the one where the transport had no memory for its
            // response.
            const uint64_t requests = vorn_stat_requests(h);

            alloc::arm(fail_at);
            int rc = row.seek_from_end ? vorn_seek(h, -10, 2) : vorn_length(h, &len);
            alloc::disarm();
            bool fired = alloc::fired();

            EXPECT_EQ(vorn_stat_requests(h), requests + 1) << row.name;
            if (rc == 1) {
                // The response could not be allocated: no answer, no warning.
                EXPECT_TRUE(fired) << row.name;
                EXPECT_STREQ(vorn_last_error_msg(h), "open_range failed") << row.name;
                EXPECT_EQ(vorn_warning_count(h), row.earlier_warnings) << row.name;
            } else {
                EXPECT_EQ(rc, row.ok_rc) << row.name << " at call " << fail_at;
                // Reaching this branch with fired set means the response was allocated and the
                // warning's copy was not. The count must then stay where it was, while the return
                // code and the learned lack of range support are the same as in a clean run.
                EXPECT_EQ(vorn_warning_count(h), row.earlier_warnings + (fired ? 0 : 1))
                    << row.name << " at call " << fail_at;
                EXPECT_EQ(vorn_supports_ranges(h), 0) << row.name << " at call " << fail_at;
                if (row.seek_from_end) {
                    EXPECT_EQ(vorn_position(h), 65536 - 10);
                }
            }
            // The list must hold complete texts after a dropped warning, with no empty slot, and
            // the index just past the last one must give null.
            for (int i = 0; i < vorn_warning_count(h); i++)
                EXPECT_STREQ(vorn_warning(h, i), "Accept-Ranges missing on HEAD");
            EXPECT_EQ(vorn_warning(h, vorn_warning_count(h)), nullptr);

            vorn_close(h);
            EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;
            return fired;
        });
        // Call 1 is the response, call 2 the copy of the warning, and the third run has nothing
        // left to fail.
        EXPECT_EQ(points, 2) << row.name;
        vorn_backend_fake_free(&b);
    }
}

// --- report -----------------------------------------------------------------

// The members of a flat JSON object of strings and integers, as raw text
// pairs; false for anything else.
bool parse_flat_object(const std::string &s,
                       std::vector<std::pair<std::string, std::string>> *out) {
    size_t i = 0;
    // Reads a string at i and leaves i behind its closing quote. The token keeps its quotes and
    // escapes, so two members are compared exactly as they were written.
    auto string_at = [&](std::string *tok) {
        if (i >= s.size() || s[i] != '"') return false;
        size_t start = i++;
        while (i < s.size() && s[i] != '"') {
            if ((unsigned char)s[i] < 0x20) return false;
            // An escape is skipped together with the byte after it, so an escaped quote does not
            // end the string. A backslash as the last byte moves i past the end, which the size
            // check after the loop catches.
            i += s[i] == '\\' ? 2 : 1;
        }
        if (i >= s.size()) return false;
        *tok = s.substr(start, ++i - start);
        return true;
    };
    auto integer_at = [&](std::string *tok) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        // At least one digit is needed, so a lone minus sign is refused. A fraction is caught
        // later: from 1.5 this takes the 1, and the caller then finds a dot where a comma or brace
        // must stand.
        if (i == digits) return false;
        *tok = s.substr(start, i - start);
        return true;
    };
    // The caller passes the same vector in run after run, so members left from the previous report
    // have to go first.
    out->clear();
    if (s.empty() || s[i++] != '{') return false;
    if (i < s.size() && s[i] == '}') return i + 1 == s.size();
    for (;;) {
        std::string key, value;
        if (!string_at(&key) || i >= s.size() || s[i++] != ':') return false;
        if (!(i < s.size() && s[i] == '"' ? string_at(&value) : integer_at(&value))) return false;
        out->emplace_back(key, value);
        if (i >= s.size()) return false;
        if (s[i] == '}') return i + 1 == s.size();
        // After a comma the loop demands another key, so a trailing comma before the closing brace
        // is refused. The closing brace itself must be the last byte of the text.
        if (s[i++] != ',') return false;
    }
}

// Whether got's members are a subsequence of ref's, values included.
bool members_subset(const std::vector<std::pair<std::string, std::string>> &got,
                    const std::vector<std::pair<std::string, std::string>> &ref) {
    // j moves forward through ref and does not go back. With ref a, b, c the list a, c passes,
    // while c, a fails because the search for a starts behind c. Stepping past a match stops one
    // member of ref from matching twice.
    size_t j = 0;
    for (const auto &m : got) {
        while (j < ref.size() && ref[j] != m) j++;
        if (j == ref.size()) return false;
        j++;
    }
    return true;
}

// After traffic, a first report is taken; more traffic follows and the
// report is asked for again with each call failing in turn. The result is
// either "{}" (the constant, the earlier text left in place) or the
// handle's text with some members missing.
TEST_F(AllocFailure, ReportFailureGivesEmptyObjectOrMissingMembers) {
    struct Row {
        const char *name;
        std::string url;
    } rows[] = {
        {"report_short_url", "mem:report/a"},
        {"report_long_url", "https://example.test/" + std::string(3000, 'p') + "/end?q=1"},
    };
    vorn_backend b = vorn_backend_fake(payload().data(), payload().size());
    ASSERT_NE(b.open, nullptr);
    for (const Row &row : rows) {
        // One traffic run: returns the handle after the first report, whose
        // text is copied into *earlier.
        auto setup = [&](std::string *earlier, const char **earlier_ptr) {
            // The same traffic in each run makes the final report repeatable: read 0 to 99, seek
            // back to 50, read up to 150, report, skip to 2150, read 10. The traffic after the
            // first report makes the second one differ from it.
            vorn_handle *h = vorn_open(&b, row.url.c_str());
            unsigned char buf[200];
            size_t n = 0;
            EXPECT_EQ(vorn_read(h, buf, 100, &n), VORN_OK);
            EXPECT_EQ(vorn_seek(h, 50, 0), VORN_OK);
            EXPECT_EQ(vorn_read(h, buf, 100, &n), VORN_OK);
            *earlier_ptr = vorn_result_json(h);
            *earlier = *earlier_ptr;
            EXPECT_EQ(vorn_seek(h, 2000, 1), VORN_OK);
            EXPECT_EQ(vorn_read(h, buf, 10, &n), VORN_OK);
            return h;
        };
        std::string earlier, full;
        const char *earlier_ptr = nullptr;
        {
            vorn_handle *h = setup(&earlier, &earlier_ptr);
            // Copied into a string before the handle is closed, because the text returned by
            // vorn_result_json lives in the handle.
            full = vorn_result_json(h);
            vorn_close(h);
        }
        std::vector<std::pair<std::string, std::string>> ref, got;
        ASSERT_TRUE(parse_flat_object(full, &ref)) << full;
        ASSERT_EQ(ref.size(), 16u) << full;
        // If both reports were equal, the later check that a failed report leaves the earlier text
        // in place could not tell old text from new.
        ASSERT_NE(full, earlier);

        int empty = 0, partial = 0;
        int points = sweep(row.name, [&](long fail_at) {
            vorn_handle *h = setup(&earlier, &earlier_ptr);
            alloc::arm(fail_at);
            const char *r = vorn_result_json(h);
            alloc::disarm();
            bool fired = alloc::fired();
            // The handle is still open and was allocated before arming, so it is not counted. Zero
            // here means the report released its own working memory before returning, on success
            // and on failure.
            EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;

            if (strcmp(r, "{}") == 0) {
                empty++;
                EXPECT_TRUE(fired) << row.name;
                EXPECT_NE(r, earlier_ptr) << "\"{}\" must be the constant, not the handle's text";
                EXPECT_EQ(std::string(earlier_ptr), earlier) << row.name << " at call " << fail_at;
            } else {
                // A report that was written reuses the handle's buffer, so the pointer matches the
                // first report's and the earlier text has been overwritten.
                EXPECT_EQ(r, earlier_ptr) << row.name;
                std::string text = r;
                EXPECT_TRUE(parse_flat_object(text, &got))
                    << row.name << " at call " << fail_at << ": " << text;
                EXPECT_TRUE(members_subset(got, ref))
                    << row.name << " at call " << fail_at << ": " << text;
                // A failed allocation may cost members but must not alter the ones that remain,
                // which members_subset checks by value. The run without a failure has to match the
                // reference text exactly.
                if (fired && got.size() < ref.size()) partial++;
                if (!fired) {
                    EXPECT_EQ(text, full);
                }
            }
            vorn_close(h);
            EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;
            return fired;
        });
        EXPECT_GE(points, 3) << row.name;  // document, its values, the written text
        // These two checks make sure that the sweep really met both outcomes; otherwise the
        // branches above could pass without having been run.
        EXPECT_GT(empty, 0) << row.name;
        EXPECT_GT(partial, 0) << row.name;  // a value pool that cannot grow
        std::printf("[  sweep   ] %s: %d gave {}, %d lost members\n", row.name, empty, partial);
    }
    vorn_backend_fake_free(&b);
}

// --- simulated transport ------------------------------------------------------

TEST_F(AllocFailure, FakeConstructorFailureGivesZeroRecord) {
    struct Row {
        const char *name;
        const void *data;
        size_t size;
        int flags;  // -1: vorn_backend_fake
    } rows[] = {
        {"fake", payload().data(), 1000, -1},
        {"fake_mode", payload().data(), 1000, VORN_FAKE_TRICKLE},
        {"fake_empty", nullptr, 0, -1},
    };
    for (const Row &row : rows) {
        int points = sweep(row.name, [&](long fail_at) {
            vorn_backend b;
            // Starting from 0xff bytes, a zero record can come only from what the constructor
            // returned.
            memset(&b, 0xff, sizeof b);
            alloc::arm(fail_at);
            b = row.flags < 0 ? vorn_backend_fake(row.data, row.size)
                              : vorn_backend_fake_mode(row.data, row.size, row.flags);
            alloc::disarm();
            bool fired = alloc::fired();
            if (fired) {
                EXPECT_TRUE(all_zero(b)) << row.name << " at call " << fail_at;
                EXPECT_EQ(alloc::live(), 0) << row.name << " at call " << fail_at;
                // The zero record must be harmless to later calls: opening on it gives null, and
                // it is still handed to the free function.
                EXPECT_EQ(vorn_open(&b, "mem:zero"), nullptr) << row.name;
                vorn_backend_fake_free(&b);
                return fired;
            }
            EXPECT_NE(b.open, nullptr);
            vorn_handle *h = vorn_open(&b, "mem:fake");
            unsigned char buf[100];
            size_t n = 0;
            int rc = vorn_read(h, buf, sizeof buf, &n);
            // For the empty resource the read's result is left open. The run still has to open,
            // close and free without leaving a block behind.
            if (row.size) {
                EXPECT_EQ(rc, VORN_OK);
                EXPECT_EQ(n, sizeof buf);
                EXPECT_TRUE(same_bytes(buf, 0, n));
            }
            vorn_close(h);
            vorn_backend_fake_free(&b);
            EXPECT_EQ(alloc::live(), 0) << row.name;
            return fired;
        });
        // The empty resource makes two calls as well, so its data buffer is allocated even for
        // size 0.
        EXPECT_EQ(points, 2) << row.name;  // context and data buffer
    }
}

// Calls the transport's open directly, without a handle. Simulated DNS failure and failed
// allocation both return -1, and the difference is in out: the first still stores a response that
// must be closed, the second stores null.
TEST_F(AllocFailure, FakeOpenFailureStoresNoResponse) {
    struct Shape {
        const char *name;
        int head;
        // Inclusive byte positions, with -1 for a bound that is not given: 100 and 199 ask for 100
        // bytes, 100 and -1 for everything from 100 on.
        int64_t start, end;
    } shapes[] = {
        {"probe", 1, -1, -1},
        {"open_ended", 0, 100, -1},
        {"bounded", 0, 100, 199},
        {"no_range", 0, -1, -1},
    };
    struct Mode {
        const char *name;
        int flags;
        int ok_rc;
    } modes[] = {
        {"plain", 0, 0},
        {"dns_fail", VORN_FAKE_DNS_FAIL, -1},
        {"not_found", VORN_FAKE_NOT_FOUND, 0},
    };
    for (const Mode &mode : modes) {
        vorn_backend b = vorn_backend_fake_mode(payload().data(), 1000, mode.flags);
        ASSERT_NE(b.open, nullptr);
        for (const Shape &shape : shapes) {
            const std::string name = std::string("fake_open_") + mode.name + "_" + shape.name;
            int points = sweep(name, [&](long fail_at) {
                vorn_request req;
                memset(&req, 0, sizeof req);
                req.url = "mem:fake";
                req.head = shape.head;
                req.start = shape.start;
                req.end = shape.end;
                vorn_response *out;
                // A pointer that is not null beforehand shows that open itself stores null when it
                // fails for lack of memory.
                memset(&out, 0xff, sizeof out);
                alloc::arm(fail_at);
                int rc = b.open(b.ctx, &req, &out);
                alloc::disarm();
                bool fired = alloc::fired();
                if (fired) {
                    EXPECT_EQ(rc, -1) << name;
                    EXPECT_EQ(out, nullptr) << name;
                    EXPECT_EQ(alloc::live(), 0) << name;
                    return fired;
                }
                EXPECT_EQ(rc, mode.ok_rc) << name;
                EXPECT_NE(out, nullptr) << name;
                if (out) b.close(out);
                EXPECT_EQ(alloc::live(), 0) << name;
                return fired;
            });
            EXPECT_EQ(points, 1) << name;  // the response
        }
        vorn_backend_fake_free(&b);
    }
}

// --- a whole session ------------------------------------------------------------

// Everything from building the transport to freeing it runs armed: reads in
// both modes, forward skips, reopens, a probe with a warning, resizes and
// the report. With one call failing (or, sticky, every call from one on),
// each step must give its normal result or the error allowed for a failed
// allocation, deliver only correct bytes, and leave nothing allocated.
TEST_F(AllocFailure, SessionSurvivesEachFailure) {
    enum Op { kRead, kSeek, kSeekEnd, kReadAt, kStrategy, kCache, kLength, kReport };
    struct Step {
        Op op;
        int64_t arg;
        size_t len;
    };
    // The first seek goes to 65436, so the read of 200 gets the last 100 bytes. Seeking from 100
    // to 5000 goes forward, and from 5300 to 10 goes back. The read at 20050 overlaps the one
    // before it, and 9000 bytes exceed the default cache of 8192.
    static const Step steps[] = {
        {kSeekEnd, -100, 0},   {kRead, 0, 200},       {kSeek, 0, 0},     {kRead, 0, 100},
        {kSeek, 5000, 0},      {kRead, 0, 300},       {kSeek, 10, 0},    {kRead, 0, 50},
        {kLength, 0, 0},       {kCache, 16384, 0},    {kStrategy, 0, 0}, {kReadAt, 20000, 100},
        {kReadAt, 20050, 100}, {kReadAt, 1000, 9000}, {kCache, 4096, 0}, {kReadAt, 30000, 10},
        {kReport, 0, 0},       {kStrategy, 1, 0},     {kRead, 0, 64},    {kReport, 0, 0},
    };
    constexpr size_t kSteps = sizeof steps / sizeof steps[0];
    // Results go into plain fixed-size records while the harness is armed and are judged after
    // disarm, so the test's own checks do not allocate in between. text holds seven characters and
    // a terminator, just enough for the opening brace, the quoted name url and its colon.
    struct Result {
        int rc;
        size_t n;
        bool bytes_ok;
        int64_t pos_before, pos_after;
        char text[8];
    };

    for (bool sticky : {false, true}) {
        const std::string name = sticky ? "session_sticky" : "session";
        int points = sweep(name, [&](long fail_at) {
            static unsigned char buf[9000];
            Result res[kSteps];
            memset(res, 0, sizeof res);
            bool opened = false, built = false;
            int warnings = 0;

            alloc::arm(fail_at, sticky);
            vorn_backend b = vorn_backend_fake_mode(payload().data(), payload().size(),
                                                    VORN_FAKE_NO_ACCEPT_RANGES);
            built = b.open != nullptr;
            static const char *const lines[] = {"X-Session: 1"};
            vorn_handle *h = vorn_open_with_headers(&b, "mem:session", lines, 1);
            opened = h != nullptr;
            if (h) {
                vorn_set_require_accept_ranges(h, 1);
                for (size_t i = 0; i < kSteps; i++) {
                    const Step &s = steps[i];
                    Result &r = res[i];
                    // The expected bytes are taken from the actual position, since a failed seek
                    // leaves the handle elsewhere. If the first seek fails, the next read starts
                    // at 0 and has to deliver 200 bytes, not 100.
                    r.pos_before = vorn_position(h);
                    switch (s.op) {
                    case kRead:
                        r.rc = vorn_read(h, buf, s.len, &r.n);
                        // Compared at once, because the following steps read into the same buffer.
                        r.bytes_ok = same_bytes(buf, r.pos_before, r.n);
                        break;
                    case kReadAt:
                        r.rc = vorn_read_at(h, s.arg, buf, s.len, &r.n);
                        r.bytes_ok = same_bytes(buf, s.arg, r.n);
                        break;
                    case kSeek: r.rc = vorn_seek(h, s.arg, 0); break;
                    case kSeekEnd: r.rc = vorn_seek(h, s.arg, 2); break;
                    case kStrategy: r.rc = vorn_set_strategy(h, (int)s.arg); break;
                    case kCache: r.rc = vorn_set_cache_size(h, (size_t)s.arg); break;
                    case kLength: {
                        int64_t len = -1;
                        r.rc = vorn_length(h, &len);
                        r.n = (size_t)len;
                        break;
                    }
                    case kReport: {
                        const char *t = vorn_result_json(h);
                        for (size_t k = 0; k + 1 < sizeof r.text && t[k]; k++) r.text[k] = t[k];
                        break;
                    }
                    }
                    r.pos_after = vorn_position(h);
                }
                warnings = vorn_warning_count(h);
            }
            // Closing and freeing happen while still armed, so teardown is part of the sweep too.
            vorn_close(h);
            vorn_backend_fake_free(&b);
            alloc::disarm();
            bool fired = alloc::fired();
            const std::string at = name + " at call " + std::to_string(fail_at);

            EXPECT_EQ(alloc::live(), 0) << at;
            if (!fired) {
                EXPECT_TRUE(built && opened) << at;
                EXPECT_EQ(warnings, 1) << at;
            }
            if (!built) {
                // When the transport could not be built, the open was still tried on its zero
                // record and must have been refused.
                EXPECT_FALSE(opened) << at;
            }
            if (!opened) return fired;
            // The one warning may be lost to a failed copy, but a retry after a failure must not
            // record it twice.
            EXPECT_LE(warnings, 1) << at;
            for (size_t i = 0; i < kSteps; i++) {
                const Step &s = steps[i];
                const Result &r = res[i];
                const std::string where = at + ", step " + std::to_string(i);
                switch (s.op) {
                case kRead:
                case kReadAt: {
                    // A failed request: code 1 with nothing delivered. Otherwise
                    // the bytes asked for, or the end of the resource.
                    int64_t from = s.op == kRead ? r.pos_before : s.arg;
                    // Near the end the resource limits the read: from 65436 a request for 200
                    // bytes gives min(200, 100), so 100. A shorter count with VORN_OK would be a
                    // silent loss, so it fails the test.
                    size_t full = (size_t)std::min<int64_t>((int64_t)s.len, 65536 - from);
                    if (r.rc == VORN_E_TRANSPORT) {
                        EXPECT_TRUE(fired) << where;
                        EXPECT_EQ(r.n, 0u) << where;
                    } else {
                        EXPECT_EQ(r.rc, VORN_OK) << where;
                        EXPECT_EQ(r.n, full) << where;
                    }
                    EXPECT_TRUE(r.bytes_ok) << where;
                    break;
                }
                case kSeek:
                case kSeekEnd:
                    // Reopens and probes need a response; a skip needs nothing.
                    EXPECT_TRUE(r.rc == VORN_OK || (fired && r.rc == VORN_E_TRANSPORT))
                        << where << " rc " << r.rc;
                    // A seek that fails must leave the position as it was, so that the reads after
                    // it still deliver the bytes belonging to the position reported.
                    if (r.rc != VORN_OK) {
                        EXPECT_EQ(r.pos_after, r.pos_before) << where;
                    }
                    break;
                case kLength:
                    // Known from any earlier answer; otherwise a probe that may fail.
                    if (r.rc == VORN_OK)
                        EXPECT_EQ(r.n, 65536u) << where;
                    else
                        EXPECT_TRUE(fired && r.rc == VORN_E_TRANSPORT) << where << " rc " << r.rc;
                    break;
                case kCache:
                    EXPECT_TRUE(r.rc == VORN_OK || (fired && r.rc == VORN_E_OOM))
                        << where << " rc " << r.rc;
                    break;
                case kStrategy: EXPECT_EQ(r.rc, VORN_OK) << where; break;
                case kReport:
                    EXPECT_TRUE(strcmp(r.text, "{}") == 0 || strncmp(r.text, "{\"", 2) == 0)
                        << where << ": " << r.text;
                    if (!fired) {
                        EXPECT_STREQ(r.text, "{\"url\":") << where;
                    }
                    break;
                }
            }
            return fired;
        });
        // Building the transport takes 2 calls and opening with headers 3, as the tests above
        // establish. More than 5 therefore means that the steps of the session were also made to
        // fail.
        EXPECT_GT(points, 5) << name;
    }
}

}  // namespace
