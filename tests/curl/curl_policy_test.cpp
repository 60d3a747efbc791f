// The libcurl transport's pure decisions, each from a table of cases:
// where a redirect may lead and what goes along, which proxy settings can
// be used, which header lines may go on the wire, which codings are
// refused, and when a time limit is hit. Compiled from the transport's own
// sources (they are hidden in the library).
#include "curl_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vcurl;

TEST(CurlPolicy, RedirectHops) {
    const char *const opened = "http://u:pw@example.org/a/b";
    struct Row {
        const char *from, *to;
        hop kind;
        const char *why;
        const char *url;  // the URL the hop asks; nullptr: not checked
    } rows[] = {
        {opened, "http://example.org/c", hop::same, nullptr, "http://u:pw@example.org/c"},
        {opened, "http://EXAMPLE.org:80/c", hop::same, nullptr, "http://u:pw@EXAMPLE.org:80/c"},
        {opened, "http://v:other@example.org/c", hop::same, nullptr,
         "http://v:other@example.org/c"},
        {opened, "http://example.org:8080/c", hop::foreign, nullptr, "http://example.org:8080/c"},
        {opened, "https://example.org/c", hop::foreign, nullptr, "https://example.org/c"},
        {opened, "http://example.net/c", hop::foreign, nullptr, "http://example.net/c"},
        {opened, "http://u:pw@example.net/c", hop::foreign, nullptr, "http://example.net/c"},
        {opened, "http://127.0.0.2/c", hop::foreign, nullptr, nullptr},
        // Back to the opened origin from a foreign hop.
        {"http://example.net/x", "http://example.org/d", hop::same, nullptr, nullptr},
        {"https://example.net/x", "http://example.org/d", hop::refused, kRedirectDowngradeText,
         nullptr},
        {"https://example.org/x", "HTTP://example.org/d", hop::refused, kRedirectDowngradeText,
         nullptr},
        {"https://example.org/x", "https://example.net/d", hop::foreign, nullptr, nullptr},
        {opened, "ftp://example.org/c", hop::refused, kRedirectSchemeText, nullptr},
        {opened, "file:///etc/passwd", hop::refused, kRedirectSchemeText, nullptr},
        {opened, "javascript:alert(1)", hop::refused, kRedirectSchemeText, nullptr},
        {opened, "http://exa mple.org/", hop::refused, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        const char *why = "unset";
        const hop got = judge_hop(opened, row.from, row.to, &why);
        EXPECT_EQ(got, row.kind);
        if (got == hop::refused) {
            ASSERT_NE(why, nullptr);
            if (row.why) {
                EXPECT_STREQ(why, row.why);
            }
        } else {
            EXPECT_EQ(why, nullptr);
        }
        if (row.url) {
            char *u = hop_url(opened, row.to, got);
            ASSERT_NE(u, nullptr);
            EXPECT_STREQ(u, row.url);
            free(u);
        }
    }
    for (int s : {300, 301, 302, 303, 304, 305, 307, 308, 200, 400})
        EXPECT_EQ(redirect_status(s) != 0, s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
            << s;
}

TEST(CurlPolicy, ProxySettings) {
    struct Row {
        const char *proxy;
        bool usable;
    } rows[] = {
        {"http://127.0.0.1:3128", true},
        {"https://proxy.example:443", true},
        {"socks5h://u:p@127.0.0.1:1080", true},
        {"socks4://h:1", true},
        {"socks4a://h:1", true},
        {"socks5://h", true},
        {"127.0.0.1:3128", true},  // no scheme: http
        {"gopher://u:p@127.0.0.1:1/", false},
        {"ftp://h/", false},
        {"http://", false},
        {"http://[::1", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.proxy);
        const char *why = proxy_problem(row.proxy);
        EXPECT_EQ(why == nullptr, row.usable) << (why ? why : "");
        if (why) {
            EXPECT_EQ(strncmp(why, "bad proxy setting: ", 19), 0);
            EXPECT_EQ(strstr(why, "u:p"), nullptr);
        }
    }
}

TEST(CurlPolicy, HeaderLinesAndCodings) {
    struct Line {
        const char *line;
        bool ok;
    } lines[] = {
        {"X-Api-Key: abc", true},    {"X-A:", true},      {"X-A: a\tb", true},
        {"X-A: 1\r\nX-B: 2", false}, {"X-A: 1\n", false}, {"\rX-A: 1", false},
    };
    for (const Line &l : lines) EXPECT_EQ(line_ok(l.line) != 0, l.ok) << l.line;

    struct Coding {
        const char *value;
        bool encoded;
    } codings[] = {
        {"identity", false}, {"IDENTITY", false}, {" identity ", false},    {"", false},
        {"gzip", true},      {"br", true},        {"identity, gzip", true}, {"gzip,identity", true},
        {"x-custom", true},
    };
    for (const Coding &c : codings) {
        SCOPED_TRACE(c.value);
        answer_head h;
        head_reset(&h);
        head_line(&h, "HTTP/1.1 206 Partial Content\r\n", 30);
        head_line(&h, "Content-Range: bytes 0-9/100\r\n", 30);
        const std::string line = std::string("Content-Encoding: ") + c.value + "\r\n";
        head_line(&h, line.c_str(), line.size());
        EXPECT_EQ(h.encoded != 0, c.encoded);
        const body_verdict v = judge_answer(&h, 0, 9);
        EXPECT_EQ(v.fail != nullptr && strcmp(v.fail, kEncodedText) == 0, c.encoded);
        EXPECT_EQ(judge_head(&h).fail != nullptr, c.encoded);
        // Other statuses' bodies are never resource bytes: not judged.
        h.status = 404;
        EXPECT_EQ(judge_head(&h).fail, nullptr);
    }
}

TEST(CurlPolicy, TimeLimits) {
    // stall 2 s: the window moves once 2 bytes are in, and fails after 2 s
    // without them; total 5 s from the call's start at t = 0.
    struct Step {
        int64_t now, progress;
        limit_hit hit;
        int64_t wait;  // -1: not checked
    } steps[] = {
        {0, 0, limit_hit::none, 1000},
        {1500, 1, limit_hit::none, 500},   // 1 byte: the window stays
        {1900, 2, limit_hit::none, 1000},  // 2 bytes: moved to 1900
        {3800, 3, limit_hit::none, 100},
        {3900, 3, limit_hit::stall, -1},  // 2 s since 1900, 1 byte
    };
    call_limits k;
    limits_start(&k, 0, 5000, 0);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        int64_t wait = -2;
        EXPECT_EQ(check_limits(&k, s.now, s.progress, 2, 1, &wait), s.hit);
        if (s.wait >= 0) {
            EXPECT_EQ(wait, s.wait);
        }
    }
    // A rate of 100 bytes/s over the same 2 s: 150 bytes do not move the
    // window, and it fails at 2 s; 200 bytes move it.
    limits_start(&k, 0, 0, 0);
    int64_t wait = 0;
    EXPECT_EQ(check_limits(&k, 1000, 150, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 2000, 199, 2, 100, &wait), limit_hit::stall);
    limits_start(&k, 0, 0, 0);
    EXPECT_EQ(check_limits(&k, 1900, 200, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 3000, 250, 2, 100, &wait), limit_hit::none);
    limits_start(&k, 1000, 5000, 0);
    EXPECT_EQ(check_limits(&k, 5900, 100000, 2, 1, &wait), limit_hit::none);
    EXPECT_EQ(wait, 100);  // the deadline, at 6000, comes first
    EXPECT_EQ(check_limits(&k, 6000, 200000, 2, 1, &wait), limit_hit::total);
    EXPECT_EQ(check_limits(&k, 6000, 200000, 0, 1, &wait), limit_hit::total);
    // No limits: never hit, checked again within a second.
    limits_start(&k, 0, 0, 0);
    EXPECT_EQ(check_limits(&k, 1000000, 0, 0, 1, &wait), limit_hit::none);
    EXPECT_EQ(wait, 1000);
    // Waits that would end past the deadline are refused.
    limits_start(&k, 0, 1000, 0);
    EXPECT_EQ(wait_within(&k, 500, 400), 400);
    EXPECT_EQ(wait_within(&k, 500, 500), -1);
    limits_start(&k, 0, 0, 0);
    EXPECT_EQ(wait_within(&k, 500, 100000), 100000);
}

}  // namespace
