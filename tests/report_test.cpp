// The seven traffic counters, their reset, and the one-line JSON report:
// its exact text, escaping, UTF-8 checking, length cut, password masking,
// and what it does when memory runs out.
#include "alloc_harness.h"
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Helpers

// One handle on a programmable transport, closed at the end of the scope.
// A handle on a script transport of its own; its URL is "mem:1" unless
// given.
using Session = vt::ScriptHandle;
const char kUrl[] = "mem:1";

struct Counters {
    uint64_t requests, fetched, delivered, discarded, hits, misses, reopens;
    bool operator==(const Counters &o) const {
        return requests == o.requests && fetched == o.fetched && delivered == o.delivered &&
               discarded == o.discarded && hits == o.hits && misses == o.misses &&
               reopens == o.reopens;
    }
};

void PrintTo(const Counters &c, std::ostream *os) {
    *os << "{requests " << c.requests << ", fetched " << c.fetched << ", delivered " << c.delivered
        << ", discarded " << c.discarded << ", hits " << c.hits << ", misses " << c.misses
        << ", reopens " << c.reopens << "}";
}

Counters counters(const vorn_handle *h) {
    return {vorn_stat_requests(h),        vorn_stat_bytes_fetched(h), vorn_stat_bytes_delivered(h),
            vorn_stat_bytes_discarded(h), vorn_stat_cache_hits(h),    vorn_stat_cache_misses(h),
            vorn_stat_reopens(h)};
}

// The report of a fresh handle, with the URL as it appears inside the quotes.
std::string fresh_report(const std::string &url_json) {
    return "{\"url\":\"" + url_json +
           "\",\"strategy\":1,\"position\":0,\"length\":-1,\"supports_ranges\":-1,"
           "\"last_http\":0,\"last_error\":0,\"last_error_name\":\"ok\",\"requests\":0,"
           "\"bytes_fetched\":0,\"bytes_delivered\":0,\"bytes_discarded\":0,\"cache_hits\":0,"
           "\"cache_misses\":0,\"reopens\":0}";
}

// A 206 for the whole of data, from offset 0.
vt::Answer whole_206(const std::string &data) {
    vt::Answer a;
    a.status = 206;
    a.range_start = 0;
    a.range_end = static_cast<int64_t>(data.size()) - 1;
    a.entity_length = a.content_length = static_cast<int64_t>(data.size());
    a.body = data;
    return a;
}

// The report is read back with yyjson's own reader.
using ReadOpts = yyjson_doc *(*)(char *, size_t, yyjson_read_flag, const yyjson_alc *,
                                 yyjson_read_err *);
ReadOpts json_reader() { return &yyjson_read_opts; }

struct Member {
    std::string key;
    bool is_str;
    std::string str;
    int64_t num;
    bool operator==(const Member &o) const {
        return key == o.key && is_str == o.is_str && str == o.str && num == o.num;
    }
};

// Parses a report: true when text is one JSON object whose members are all
// strings or integers. The members come back in their order in the text.
bool parse_report(const std::string &text, std::vector<Member> *out) {
    out->clear();
    ReadOpts rd = json_reader();
    if (!rd) {
        ADD_FAILURE() << "yyjson reader not found";
        return false;
    }
    std::string copy = text;
    yyjson_doc *doc = rd(&copy[0], copy.size(), 0, nullptr, nullptr);
    if (!doc) return false;
    bool ok = yyjson_is_obj(yyjson_doc_get_root(doc));
    if (ok) {
        yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(doc));
        yyjson_val *key;
        while (ok && (key = yyjson_obj_iter_next(&it))) {
            yyjson_val *v = yyjson_obj_iter_get_val(key);
            Member m{std::string(yyjson_get_str(key), yyjson_get_len(key)), false, "", 0};
            if (yyjson_is_str(v)) {
                m.is_str = true;
                m.str.assign(yyjson_get_str(v), yyjson_get_len(v));
            } else if (yyjson_is_uint(v)) {
                m.num = static_cast<int64_t>(yyjson_get_uint(v));
            } else if (yyjson_is_sint(v)) {
                m.num = yyjson_get_sint(v);
            } else {
                ok = false;
            }
            out->push_back(m);
        }
    }
    yyjson_doc_free(doc);
    return ok;
}

const std::vector<std::string> kKeys = {"url",           "strategy",        "position",
                                        "length",        "supports_ranges", "last_http",
                                        "last_error",    "last_error_name", "requests",
                                        "bytes_fetched", "bytes_delivered", "bytes_discarded",
                                        "cache_hits",    "cache_misses",    "reopens",
                                        "content_range"};

// ---------------------------------------------------------------------------
// Report text

TEST(Report, NullHandleGivesSentinels) {
    EXPECT_STREQ(vorn_result_json(nullptr), "{}");
    EXPECT_EQ(counters(nullptr), (Counters{0, 0, 0, 0, 0, 0, 0}));
    vorn_stat_reset(nullptr);  // does nothing, and does not crash
}

// Whole report texts for typical states; each row is compared byte for byte,
// which also fixes the member order.
TEST(Report, ExactTextForTypicalStates) {
    const std::string data = vt::pattern(1000);
    struct Row {
        const char *name;
        std::function<void(Session &)> run;
        std::string want;
    } rows[] = {
        {"fresh handle", [](Session &) {}, fresh_report("mem:1")},
        {"first stream read of a 1000-byte resource",
         [&](Session &s) {
             s.t.serve(data);
             {
                 const vt::Got g = vt::read_n(s.h, 100);
                 ASSERT_EQ(g.rc, VORN_OK);
                 ASSERT_EQ(g.n, 100u);
             }
         },
         "{\"url\":\"mem:1\",\"strategy\":1,\"position\":100,\"length\":1000,"
         "\"supports_ranges\":1,\"last_http\":206,\"last_error\":0,\"last_error_name\":\"ok\","
         "\"requests\":1,\"bytes_fetched\":100,\"bytes_delivered\":100,\"bytes_discarded\":0,"
         "\"cache_hits\":0,\"cache_misses\":0,\"reopens\":1,"
         "\"content_range\":\"bytes 0-999/1000\"}"},
        {"strategy 2 is reported as 2",
         [&](Session &s) {
             s.t.serve(data);
             ASSERT_EQ(vorn_set_strategy(s.h, 2), VORN_OK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         "{\"url\":\"mem:1\",\"strategy\":2,\"position\":100,\"length\":1000,"
         "\"supports_ranges\":1,\"last_http\":206,\"last_error\":0,\"last_error_name\":\"ok\","
         "\"requests\":1,\"bytes_fetched\":100,\"bytes_delivered\":100,\"bytes_discarded\":0,"
         "\"cache_hits\":0,\"cache_misses\":0,\"reopens\":1,"
         "\"content_range\":\"bytes 0-999/1000\"}"},
        {"block-mode read",
         [&](Session &s) {
             s.t.serve(data);
             ASSERT_EQ(vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK), VORN_OK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         "{\"url\":\"mem:1\",\"strategy\":0,\"position\":100,\"length\":1000,"
         "\"supports_ranges\":1,\"last_http\":206,\"last_error\":0,\"last_error_name\":\"ok\","
         "\"requests\":1,\"bytes_fetched\":1000,\"bytes_delivered\":100,\"bytes_discarded\":0,"
         "\"cache_hits\":1,\"cache_misses\":1,\"reopens\":0,"
         "\"content_range\":\"bytes 0-999/1000\"}"},
        {"404 on the first read: error shown, no content range",
         [&](Session &s) {
             vt::Answer a;
             a.status = 404;
             a.content_length = 0;
             a.accept_ranges = 0;
             s.t.push(a);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_NOT_FOUND);
         },
         "{\"url\":\"mem:1\",\"strategy\":1,\"position\":0,\"length\":-1,"
         "\"supports_ranges\":-1,\"last_http\":404,\"last_error\":4,"
         "\"last_error_name\":\"not_found\",\"requests\":1,\"bytes_fetched\":0,"
         "\"bytes_delivered\":0,\"bytes_discarded\":0,\"cache_hits\":0,\"cache_misses\":0,"
         "\"reopens\":1}"},
        {"a later answer without a range drops content_range",
         [&](Session &s) {
             s.t.push(whole_206(data));
             vt::Answer plain;  // 200 that names no range and no lengths
             plain.status = 200;
             plain.body = data;
             s.t.push(plain);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vorn_seek(s.h, 0, 0), VORN_OK);  // backward: reopens
         },
         // The 200 from the first byte also shows the range was not honoured.
         "{\"url\":\"mem:1\",\"strategy\":1,\"position\":0,\"length\":1000,"
         "\"supports_ranges\":0,\"last_http\":200,\"last_error\":0,\"last_error_name\":\"ok\","
         "\"requests\":2,\"bytes_fetched\":100,\"bytes_delivered\":100,\"bytes_discarded\":0,"
         "\"cache_hits\":0,\"cache_misses\":0,\"reopens\":2}"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Session s(kUrl);
        ASSERT_NE(s.h, nullptr);
        r.run(s);
        EXPECT_EQ(std::string(vorn_result_json(s.h)), r.want);
    }
}

TEST(Report, MembersAreInFixedOrder) {
    Session s(kUrl);
    s.t.serve(vt::pattern(1000));
    ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
    std::vector<Member> m;
    ASSERT_TRUE(parse_report(vorn_result_json(s.h), &m));
    std::vector<std::string> keys;
    for (const Member &e : m) keys.push_back(e.key);
    EXPECT_EQ(keys, kKeys);
    EXPECT_EQ(m.back().str, "bytes 0-999/1000");
}

TEST(Report, MakesNoRequestAndChangesNothing) {
    {
        Session fresh(kUrl);  // the length is unknown, yet the report does not probe
        vorn_result_json(fresh.h);
        EXPECT_TRUE(fresh.t.log.empty());
    }
    Session s(kUrl);
    vt::Answer a = whole_206(vt::pattern(1000));
    a.fail_read_after = 300;
    s.t.push(a);
    ASSERT_EQ(vt::read_n(s.h, 1000).rc, VORN_E_TRANSPORT);  // live stream stays open
    const Counters before = counters(s.h);
    const size_t log_size = s.t.log.size();
    const std::string first = vorn_result_json(s.h);
    EXPECT_EQ(std::string(vorn_result_json(s.h)), first);
    EXPECT_EQ(counters(s.h), before);
    EXPECT_EQ(s.t.log.size(), log_size);
    EXPECT_EQ(vorn_last_error(s.h), VORN_E_TRANSPORT);
    EXPECT_STREQ(vorn_last_error_msg(s.h), "stream read failed");
    EXPECT_EQ(vorn_position(s.h), 300);
    EXPECT_EQ(vorn_warning_count(s.h), 0);
}

// One row per byte class: the URL is "mem:" followed by the raw text.
TEST(Report, EscapesUrlText) {
    struct Row {
        const char *name;
        std::string raw, json;
    } rows[] = {
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"tab", "a\tb", "a\\tb"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"backspace", "a\bb", "a\\bb"},
        {"form feed", "a\fb", "a\\fb"},
        {"0x01",
         "a\x01"
         "b",
         "a\\u0001b"},
        {"0x0B",
         "a\x0b"
         "b",
         "a\\u000Bb"},
        {"0x1B",
         "a\x1b"
         "b",
         "a\\u001Bb"},
        {"0x1F",
         "a\x1f"
         "b",
         "a\\u001Fb"},
        {"slash", "//host/a/b", "//host/a/b"},
        {"0x7F",
         "a\x7f"
         "b",
         "a\x7f"
         "b"},
        {"2-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"3-byte UTF-8",
         "\xe2\x82\xac"
         "1",
         "\xe2\x82\xac"
         "1"},
        {"4-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"mixed", "x\"\\\t\x1f/\xc3\xa9", "x\\\"\\\\\\t\\u001F/\xc3\xa9"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Session s("mem:" + r.raw);
        ASSERT_NE(s.h, nullptr);
        const std::string got = vorn_result_json(s.h);
        EXPECT_EQ(got, fresh_report("mem:" + r.json));
        std::vector<Member> m;
        ASSERT_TRUE(parse_report(got, &m));
        EXPECT_EQ(m.front().str, "mem:" + r.raw);  // the escapes decode to the URL
    }
}

TEST(Report, IllFormedUtf8GivesEmptyObject) {
    struct Row {
        const char *name;
        std::string url;
    } rows[] = {
        {"stray continuation", "mem:\x80"},
        {"stray continuation after a whole character",
         "mem:\xc3\xa9\xbf"
         "a"},
        {"lead byte 0xF8", "mem:\xf8\x88\x80\x80\x80"},
        {"byte 0xFF", "mem:a\xff"},
        {"2-byte character missing its continuation",
         "mem:\xc3"
         "a"},
        {"3-byte character missing its last continuation",
         "mem:\xe2\x82"
         "a"},
        {"2-byte character cut at the end", "mem:\xc3"},
        {"3-byte character cut at the end", "mem:\xe2\x82"},
        {"4-byte character cut at the end", "mem:\xf0\x9f\x98"},
        {"overlong 2-byte (C0)", "mem:\xc0\xaf"},
        {"overlong 2-byte (C1)", "mem:\xc1\xbf"},
        {"overlong 3-byte", "mem:\xe0\x80\xaf"},
        {"overlong 4-byte", "mem:\xf0\x8f\xbf\xbf"},
        {"surrogate U+D800", "mem:\xed\xa0\x80"},
        {"surrogate U+DFFF", "mem:\xed\xbf\xbf"},
        {"U+110000", "mem:\xf4\x90\x80\x80"},
        {"lead byte 0xF5", "mem:\xf5\x80\x80\x80"},
        {"ill-formed byte in a URL long enough to be shortened",
         "mem:" + std::string(100, 'a') + "\xff" + std::string(3900, 'a')},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Session s(r.url);
        ASSERT_NE(s.h, nullptr);
        EXPECT_STREQ(vorn_result_json(s.h), "{}");
        EXPECT_STREQ(vorn_result_json(s.h), "{}");
        EXPECT_TRUE(s.t.log.empty());
    }
}

// A fresh report is 241 bytes with the 5-byte URL "mem:1", so a plain URL of
// 3859 bytes makes it exactly 4095. A longer report stays one whole JSON
// document: its URL is shortened at a character boundary and ends in "...",
// just enough for the whole report, every counter included, to fit.
TEST(Report, CutToBufferSize) {
    const std::string url_fit = "mem:" + std::string(3855, 'a');
    ASSERT_EQ(url_fit.size(), 3859u);
    Session fit(url_fit);
    const std::string got_fit = vorn_result_json(fit.h);
    EXPECT_EQ(got_fit.size(), 4095u);
    EXPECT_EQ(got_fit, fresh_report(url_fit));
    std::vector<Member> m;
    EXPECT_TRUE(parse_report(got_fit, &m));

    const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    std::string euros = "mem:", smiles = "mem:", quotes = "mem:", controls = "mem:";
    while (euros.size() + 3 <= 4095) euros += euro;
    while (smiles.size() + 4 <= 4095) smiles += smile;
    quotes += std::string(4091, '"');
    controls += std::string(4091, '\x01');
    struct Row {
        const char *name;
        std::string url;
    } rows[] = {
        {"one byte over", url_fit + "b"},
        {"4095 plain bytes", "mem:" + std::string(4091, 'a')},
        {"3-byte characters", euros},
        {"3-byte characters after an odd start", "mem:a" + euros.substr(4, 4089)},
        {"4-byte characters", smiles},
        {"quotes, two bytes each in JSON", quotes},
        {"control bytes, six bytes each in JSON", controls},
        {"masked secrets growing the URL", "mem:?" +
                                               [] {
                                                   std::string q;
                                                   while (q.size() + 6 <= 4090) q += "sig=a&";
                                                   return q;
                                               }()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_LE(r.url.size(), 4095u);
        Session s(r.url);
        ASSERT_NE(s.h, nullptr);
        vorn_stat_reset(s.h);
        const std::string got = vorn_result_json(s.h);
        EXPECT_LE(got.size(), 4095u);
        EXPECT_GE(got.size(), 4095u - 8) << "cut no more than needed";
        ASSERT_TRUE(parse_report(got, &m)) << got.substr(0, 80);
        ASSERT_EQ(m.size(), 15u);
        EXPECT_EQ(m.back().key, "reopens");
        const std::string &shown = m.front().str;
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown.substr(shown.size() - 3), "...");
        // What is shown is the start of the (masked) URL.
        const std::string head = shown.substr(0, shown.size() - 3);
        if (std::string(r.name).find("masked") == std::string::npos)
            EXPECT_EQ(r.url.compare(0, head.size(), head), 0);
        else
            EXPECT_EQ(head.find("sig=a"), std::string::npos);
    }
}

// The report is meant for logs: its URL goes through the masker (whose
// rules url_mask_test covers case by case), and requests still carry the
// URL as given.
TEST(Report, MasksPasswordInUrl) {
    struct Row {
        const char *name;
        std::string url, shown;
    } rows[] = {
        {"password", "http://user:secret@example.com/file.bin",
         "http://user:xxxxx@example.com/file.bin"},
        {"signed URL", "https://h/f?X-Amz-Signature=abc&sig=d",
         "https://h/f?X-Amz-Signature=xxxxx&sig=xxxxx"},
        {"nothing to hide", "https://example.com/a:b@c/d", "https://example.com/a:b@c/d"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Session s(r.url);
        ASSERT_NE(s.h, nullptr);
        std::vector<Member> m;
        ASSERT_TRUE(parse_report(vorn_result_json(s.h), &m));
        EXPECT_EQ(m.front().key, "url");
        EXPECT_EQ(m.front().str, r.shown);
        // The URL reaches the transport unchanged, also after a report.
        s.t.serve("0123456789");
        int64_t len = 0;
        ASSERT_EQ(vorn_length(s.h, &len), VORN_OK);
        ASSERT_EQ(s.t.requests.size(), 1u);
        EXPECT_EQ(s.t.requests[0].url, r.url);
    }

    // A full-size URL whose mask is longer than its password: the report
    // still masks it (and is then cut to 4095 bytes like any long report).
    const std::string head = "http://u:p@h/";
    const std::string url = head + std::string(4095 - head.size(), 'a');
    Session s(url);
    const std::string got = vorn_result_json(s.h);
    EXPECT_EQ(got.size(), 4095u);
    EXPECT_EQ(got.compare(0, 27, "{\"url\":\"http://u:xxxxx@h/aa"), 0) << got.substr(0, 40);
    EXPECT_EQ(got.find("u:p@"), std::string::npos);
    s.t.serve("0123456789");
    int64_t len = 0;
    ASSERT_EQ(vorn_length(s.h, &len), VORN_OK);
    EXPECT_EQ(s.t.requests.at(0).url, url);
}

// ---------------------------------------------------------------------------
// Counters

// Each scenario starts on a fresh handle; the seven counters must come out
// exactly as listed, which shows each counter rises only where it should.
TEST(Stats, CountersPerScenario) {
    const std::string k1 = vt::pattern(1000);
    const std::string k64 = vt::pattern(65536);
    const std::string k300 = vt::pattern(300000);
    const int64_t skip = 3 * 65536 + 10;
    auto whole_200 = [&] {
        vt::Answer a;  // a server that ignores ranges: the whole resource
        a.status = 200;
        a.content_length = a.entity_length = 1000;
        a.body = k1;
        a.read_cap = 300;
        return a;
    };
    struct Row {
        const char *name;
        std::function<void(Session &)> run;
        Counters want;  // requests, fetched, delivered, discarded, hits, misses, reopens
    } rows[] = {
        {"stream read",
         [&](Session &s) {
             s.t.serve(k1);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         {1, 100, 100, 0, 0, 0, 1}},
        {"second stream read on the live stream",
         [&](Session &s) {
             s.t.serve(k1);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         {1, 200, 200, 0, 0, 0, 1}},
        {"stream read at the known end",
         [&](Session &s) {
             s.t.serve(k1);
             ASSERT_EQ(vt::read_n(s.h, 1000).rc, 0);
             {
                 const vt::Got g = vt::read_n(s.h, 10);
                 ASSERT_EQ(g.rc, VORN_OK);
                 ASSERT_EQ(g.n, 0u);
             }
         },
         {1, 1000, 1000, 0, 0, 0, 1}},
        {"stream read fails after 300 bytes",
         [&](Session &s) {
             vt::Answer a = whole_206(k1);
             a.fail_read_after = 300;
             s.t.push(a);
             {
                 const vt::Got g = vt::read_n(s.h, 1000);
                 ASSERT_EQ(g.rc, VORN_E_TRANSPORT);
                 ASSERT_EQ(g.n, 300u);
             }
         },
         {1, 300, 300, 0, 0, 0, 1}},
        {"positional read",
         [&](Session &s) {
             s.t.serve(k1);
             char buf[10];
             size_t n = 0;
             ASSERT_EQ(vorn_read_at(s.h, 500, buf, sizeof buf, &n), VORN_OK);
         },
         {1, 10, 10, 0, 0, 0, 1}},
        {"block miss and refill",
         [&](Session &s) {
             s.t.serve(k1);
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         {1, 1000, 100, 0, 1, 1, 0}},
        {"block full hit after a refill",
         [&](Session &s) {
             s.t.serve(k1);
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
         },
         {1, 1000, 200, 0, 2, 1, 0}},
        {"block partial hit and refill",
         [&](Session &s) {
             s.t.serve(k64);
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vt::read_n(s.h, 8192).rc, 0);
             ASSERT_EQ(vorn_seek(s.h, 4096, 0), VORN_OK);
             {
                 const vt::Got g = vt::read_n(s.h, 8192);
                 ASSERT_EQ(g.rc, VORN_OK);
                 ASSERT_EQ(g.n, 8192u);
             }
         },
         {2, 16384, 16384, 0, 3, 1, 0}},
        {"block direct read past the bypass",
         [&](Session &s) {
             s.t.serve(k64);
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vt::read_n(s.h, 20000).rc, 0);
         },
         {1, 20000, 20000, 0, 0, 1, 0}},
        {"block read past the end meets 416",
         [&](Session &s) {
             s.t.serve(k1);
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vorn_seek(s.h, 1000, 0), VORN_OK);
             {
                 const vt::Got g = vt::read_n(s.h, 10);
                 ASSERT_EQ(g.rc, VORN_OK);
                 ASSERT_EQ(g.n, 0u);
             }
         },
         {1, 0, 0, 0, 0, 1, 0}},
        {"forward skip on the live stream",
         [&](Session &s) {
             s.t.serve(k300);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vorn_seek(s.h, 100 + skip, 0), VORN_OK);
         },
         {1, 100 + skip, 100, skip, 0, 0, 1}},
        {"forward skip whose read fails in the second pass",
         [&](Session &s) {
             vt::Answer a = whole_206(k300);
             a.fail_read_after = 100 + 65536 + 1000;
             s.t.push(a);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vorn_seek(s.h, 100 + skip, 0), VORN_E_TRANSPORT);
         },
         {1, 100 + 65536 + 1000, 100, 65536, 0, 0, 1}},
        {"backward seek reopens",
         [&](Session &s) {
             s.t.serve(k1);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
             ASSERT_EQ(vorn_seek(s.h, 50, 0), VORN_OK);
             ASSERT_EQ(vt::read_n(s.h, 10).rc, 0);
         },
         {2, 110, 110, 0, 0, 0, 2}},
        {"whole-resource 200 drained (stream)",
         [&](Session &s) {
             s.t.push(whole_200());
             ASSERT_EQ(vorn_seek(s.h, 1, 0), VORN_OK);  // from byte 0 it would be used
             ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_NO_RANGES);
         },
         {1, 1000, 0, 0, 0, 0, 1}},
        {"whole-resource 200 drained (block)",
         [&](Session &s) {
             s.t.push(whole_200());
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vorn_seek(s.h, 1, 0), VORN_OK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_NO_RANGES);
         },
         {1, 1000, 0, 0, 0, 1, 0}},
        {"failed open (stream)",
         [&](Session &s) {
             // nothing scripted: open fails without a response
             ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_TRANSPORT);
         },
         {1, 0, 0, 0, 0, 0, 1}},
        {"failed open (block)",
         [&](Session &s) {
             vorn_set_strategy(s.h, VORN_STRATEGY_BLOCK);
             ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_TRANSPORT);
         },
         {1, 0, 0, 0, 0, 1, 0}},
        {"failed length probe",
         [&](Session &s) {
             int64_t len = 0;
             ASSERT_EQ(vorn_length(s.h, &len), VORN_E_TRANSPORT);
         },
         {1, 0, 0, 0, 0, 0, 0}},
        {"seek from the end probes once",
         [&](Session &s) {
             s.t.serve(k1);
             ASSERT_EQ(vorn_seek(s.h, -10, 2), VORN_OK);
             ASSERT_EQ(vorn_seek(s.h, -20, 2), VORN_OK);
         },
         {1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Session s(kUrl);
        ASSERT_NE(s.h, nullptr);
        r.run(s);
        EXPECT_EQ(counters(s.h), r.want);
    }
}

TEST(Stats, ResetZeroesCountersOnly) {
    Session s(kUrl);
    vt::Answer nf;
    nf.status = 404;
    nf.content_length = 0;
    s.t.push(nf);
    s.t.serve(vt::pattern(1000));
    ASSERT_EQ(vt::read_n(s.h, 100).rc, VORN_E_NOT_FOUND);
    ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
    ASSERT_EQ(counters(s.h), (Counters{2, 100, 100, 0, 0, 0, 2}));

    vorn_stat_reset(s.h);
    EXPECT_EQ(counters(s.h), (Counters{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(vorn_position(s.h), 100);
    EXPECT_EQ(vorn_last_error(s.h), VORN_E_NOT_FOUND);
    EXPECT_STREQ(vorn_last_error_msg(s.h), "HTTP 404");
    EXPECT_EQ(vorn_supports_ranges(s.h), 1);
    EXPECT_EQ(vorn_last_http_code(s.h), 206);
    EXPECT_STREQ(vorn_last_content_range(s.h), "bytes 0-999/1000");
    EXPECT_EQ(std::string(vorn_result_json(s.h)),
              "{\"url\":\"mem:1\",\"strategy\":1,\"position\":100,\"length\":1000,"
              "\"supports_ranges\":1,\"last_http\":206,\"last_error\":4,"
              "\"last_error_name\":\"not_found\",\"requests\":0,\"bytes_fetched\":0,"
              "\"bytes_delivered\":0,\"bytes_discarded\":0,\"cache_hits\":0,\"cache_misses\":0,"
              "\"reopens\":0,\"content_range\":\"bytes 0-999/1000\"}");

    // The live stream survives the reset: the next read makes no request.
    const size_t opens = s.t.requests.size();
    ASSERT_EQ(vt::read_n(s.h, 50).rc, 0);
    EXPECT_EQ(s.t.requests.size(), opens);
    EXPECT_EQ(counters(s.h), (Counters{0, 50, 50, 0, 0, 0, 0}));
    int64_t len = -5;
    EXPECT_EQ(vorn_length(s.h, &len), VORN_OK);  // still known: no probe
    EXPECT_EQ(len, 1000);
    EXPECT_EQ(vorn_stat_requests(s.h), 0u);
}

// ---------------------------------------------------------------------------
// Memory exhaustion while building the report
//
// The test binary's allocator (alloc_harness.h) refuses the n-th allocation
// made while the report is built. Sanitizer builds keep their own allocator
// and skip this.

// Refuse the 1st, 2nd, 3rd ... allocation of one report until a run refuses
// none. Each run must give either the constant "{}", leaving the text of the
// last good report in place, or the handle's report with at most the one
// member whose allocation was refused left out. Nothing may leak.
TEST(Report, AllocationFailureSweep) {
    VORN_REQUIRE_ALLOC_HARNESS();
    Session s("https://example.com/media/file.bin");
    s.t.serve(vt::pattern(1000));
    ASSERT_EQ(vt::read_n(s.h, 100).rc, 0);
    const char *buf = vorn_result_json(s.h);
    std::vector<Member> full, got;
    ASSERT_TRUE(parse_report(buf, &full));
    ASSERT_EQ(full.size(), kKeys.size());
    std::string last_good = buf;
    int empties = 0, partials = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("refused allocation " + std::to_string(k));
        ASSERT_LT(k, 1000);
        alloc::arm(k);
        const char *r = vorn_result_json(s.h);
        const bool fired = alloc::fired();
        const long live = alloc::live();
        alloc::disarm();
        EXPECT_EQ(live, 0) << "blocks leaked";
        if (!fired) {
            EXPECT_EQ(r, buf);
            EXPECT_TRUE(parse_report(r, &got));
            EXPECT_EQ(got, full);
            break;
        }
        if (r != buf) {
            empties++;
            EXPECT_STREQ(r, "{}");
            EXPECT_EQ(std::string(buf), last_good) << "a failed report rewrote the buffer";
            continue;
        }
        partials++;
        last_good = r;
        ASSERT_TRUE(parse_report(r, &got)) << r;
        // got must be full with at most one member left out.
        size_t i = 0, j = 0, missing = 0;
        while (i < full.size()) {
            if (j < got.size() && got[j] == full[i]) {
                i++;
                j++;
            } else {
                i++;
                missing++;
            }
        }
        EXPECT_EQ(j, got.size()) << r;
        EXPECT_LE(missing, 1u) << r;
    }
    EXPECT_GT(empties, 0);
    RecordProperty("empty_runs", empties);
    RecordProperty("partial_runs", partials);
}

}  // namespace
