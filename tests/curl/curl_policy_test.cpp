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

TEST(CurlPolicy, RedirectHops) {
    const char *const opened = "http://u:pw@example.org/a/b";
    struct Row {
        const char *from, *to;
        vcurl_hop hop;
        const char *why;
        const char *url;  // the URL the hop asks; nullptr: not checked
    } rows[] = {
        {opened, "http://example.org/c", VCURL_HOP_SAME, nullptr, "http://u:pw@example.org/c"},
        {opened, "http://EXAMPLE.org:80/c", VCURL_HOP_SAME, nullptr,
         "http://u:pw@EXAMPLE.org:80/c"},
        {opened, "http://v:other@example.org/c", VCURL_HOP_SAME, nullptr,
         "http://v:other@example.org/c"},
        {opened, "http://example.org:8080/c", VCURL_HOP_FOREIGN, nullptr,
         "http://example.org:8080/c"},
        {opened, "https://example.org/c", VCURL_HOP_FOREIGN, nullptr, "https://example.org/c"},
        {opened, "http://example.net/c", VCURL_HOP_FOREIGN, nullptr, "http://example.net/c"},
        {opened, "http://u:pw@example.net/c", VCURL_HOP_FOREIGN, nullptr, "http://example.net/c"},
        {opened, "http://127.0.0.2/c", VCURL_HOP_FOREIGN, nullptr, nullptr},
        // Back to the opened origin from a foreign hop.
        {"http://example.net/x", "http://example.org/d", VCURL_HOP_SAME, nullptr, nullptr},
        {"https://example.net/x", "http://example.org/d", VCURL_HOP_REFUSED,
         VCURL_REDIRECT_DOWNGRADE_TEXT, nullptr},
        {"https://example.org/x", "HTTP://example.org/d", VCURL_HOP_REFUSED,
         VCURL_REDIRECT_DOWNGRADE_TEXT, nullptr},
        {"https://example.org/x", "https://example.net/d", VCURL_HOP_FOREIGN, nullptr, nullptr},
        {opened, "ftp://example.org/c", VCURL_HOP_REFUSED, VCURL_REDIRECT_SCHEME_TEXT, nullptr},
        {opened, "file:///etc/passwd", VCURL_HOP_REFUSED, VCURL_REDIRECT_SCHEME_TEXT, nullptr},
        {opened, "javascript:alert(1)", VCURL_HOP_REFUSED, VCURL_REDIRECT_SCHEME_TEXT, nullptr},
        {opened, "http://exa mple.org/", VCURL_HOP_REFUSED, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        const char *why = "unset";
        const vcurl_hop hop = vcurl_judge_hop(opened, row.from, row.to, &why);
        EXPECT_EQ(hop, row.hop);
        if (hop == VCURL_HOP_REFUSED) {
            ASSERT_NE(why, nullptr);
            if (row.why) {
                EXPECT_STREQ(why, row.why);
            }
        } else {
            EXPECT_EQ(why, nullptr);
        }
        if (row.url) {
            char *u = vcurl_hop_url(opened, row.to, hop);
            ASSERT_NE(u, nullptr);
            EXPECT_STREQ(u, row.url);
            free(u);
        }
    }
    for (int s : {300, 301, 302, 303, 304, 305, 307, 308, 200, 400})
        EXPECT_EQ(vcurl_redirect_status(s) != 0,
                  s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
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
        const char *why = vcurl_proxy_problem(row.proxy);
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
    for (const Line &l : lines) EXPECT_EQ(vcurl_line_ok(l.line) != 0, l.ok) << l.line;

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
        vcurl_head h;
        vcurl_head_reset(&h);
        vcurl_head_line(&h, "HTTP/1.1 206 Partial Content\r\n", 30);
        vcurl_head_line(&h, "Content-Range: bytes 0-9/100\r\n", 30);
        const std::string line = std::string("Content-Encoding: ") + c.value + "\r\n";
        vcurl_head_line(&h, line.c_str(), line.size());
        EXPECT_EQ(h.encoded != 0, c.encoded);
        const vcurl_verdict v = vcurl_judge(&h, 0, 9);
        EXPECT_EQ(v.fail != nullptr && strcmp(v.fail, VCURL_ENCODED_TEXT) == 0, c.encoded);
        EXPECT_EQ(vcurl_judge_head(&h).fail != nullptr, c.encoded);
        // Other statuses' bodies are never resource bytes: not judged.
        h.status = 404;
        EXPECT_EQ(vcurl_judge_head(&h).fail, nullptr);
    }
}

TEST(CurlPolicy, TimeLimits) {
    // stall 2 s: the window moves once 2 bytes are in, and fails after 2 s
    // without them; total 5 s from the call's start at t = 0.
    struct Step {
        int64_t now, progress;
        vcurl_limit_hit hit;
        int64_t wait;  // -1: not checked
    } steps[] = {
        {0, 0, VCURL_LIMIT_NONE, 1000},
        {1500, 1, VCURL_LIMIT_NONE, 500},   // 1 byte: the window stays
        {1900, 2, VCURL_LIMIT_NONE, 1000},  // 2 bytes: moved to 1900
        {3800, 3, VCURL_LIMIT_NONE, 100},
        {3900, 3, VCURL_LIMIT_STALL, -1},  // 2 s since 1900, 1 byte
    };
    vcurl_limits k;
    vcurl_limits_start(&k, 0, 5000, 0);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        int64_t wait = -2;
        EXPECT_EQ(vcurl_check_limits(&k, s.now, s.progress, 2, &wait), s.hit);
        if (s.wait >= 0) {
            EXPECT_EQ(wait, s.wait);
        }
    }
    vcurl_limits_start(&k, 1000, 5000, 0);
    int64_t wait = 0;
    EXPECT_EQ(vcurl_check_limits(&k, 5900, 100000, 2, &wait), VCURL_LIMIT_NONE);
    EXPECT_EQ(wait, 100);  // the deadline, at 6000, comes first
    EXPECT_EQ(vcurl_check_limits(&k, 6000, 200000, 2, &wait), VCURL_LIMIT_TOTAL);
    EXPECT_EQ(vcurl_check_limits(&k, 6000, 200000, 0, &wait), VCURL_LIMIT_TOTAL);
    // No limits: never hit, checked again within a second.
    vcurl_limits_start(&k, 0, 0, 0);
    EXPECT_EQ(vcurl_check_limits(&k, 1000000, 0, 0, &wait), VCURL_LIMIT_NONE);
    EXPECT_EQ(wait, 1000);
    // Waits that would end past the deadline are refused.
    vcurl_limits_start(&k, 0, 1000, 0);
    EXPECT_EQ(vcurl_wait_within(&k, 500, 400), 400);
    EXPECT_EQ(vcurl_wait_within(&k, 500, 500), -1);
    vcurl_limits_start(&k, 0, 0, 0);
    EXPECT_EQ(vcurl_wait_within(&k, 500, 100000), 100000);
}

}  // namespace
