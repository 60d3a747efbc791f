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

// Starts a response's limits at now, its first wait begun then.
void begin(call_limits *k, int64_t now, long total_ms, int64_t progress) {
    limits_start(k, now, total_ms);
    stall_restart(k, progress);
    int64_t wait = 0;
    check_limits(k, now, progress, 0, 1, &wait);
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
    limits_start(&k, 0, 5000);
    stall_restart(&k, 0);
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
    begin(&k, 0, 0, 0);
    int64_t wait = 0;
    EXPECT_EQ(check_limits(&k, 1000, 150, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 2000, 199, 2, 100, &wait), limit_hit::stall);
    begin(&k, 0, 0, 0);
    EXPECT_EQ(check_limits(&k, 1900, 200, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 3000, 250, 2, 100, &wait), limit_hit::none);
    begin(&k, 1000, 5000, 0);
    EXPECT_EQ(check_limits(&k, 5900, 100000, 2, 1, &wait), limit_hit::none);
    EXPECT_EQ(wait, 100);  // the deadline, at 6000, comes first
    EXPECT_EQ(check_limits(&k, 6000, 200000, 2, 1, &wait), limit_hit::total);
    EXPECT_EQ(check_limits(&k, 6000, 200000, 0, 1, &wait), limit_hit::total);
    // No limits: never hit, checked again within a second.
    begin(&k, 0, 0, 0);
    EXPECT_EQ(check_limits(&k, 1000000, 0, 0, 1, &wait), limit_hit::none);
    EXPECT_EQ(wait, 1000);
    // Waits that would end past the deadline are refused.
    limits_start(&k, 0, 1000);
    EXPECT_EQ(wait_within(&k, 500, 400), 400);
    EXPECT_EQ(wait_within(&k, 500, 500), -1);
    limits_start(&k, 0, 0);
    EXPECT_EQ(wait_within(&k, 500, 100000), 100000);
}

TEST(CurlPolicy, StallWindowRunsAcrossCalls) {
    // 100 bytes/s over 2 s. Each read is a call of its own with a deadline
    // of its own; the window counts the time its calls waited, never the
    // time between them.
    call_limits k;
    int64_t wait = 0;
    begin(&k, 0, 0, 0);
    // Read 1 waits 0..600 for 10 bytes; the caller is away until 5000.
    EXPECT_EQ(check_limits(&k, 600, 10, 2, 100, &wait), limit_hit::none);
    wait_ends(&k, 600);
    // Read 2, a new call: its deadline is its own, the window runs on.
    limits_start(&k, 5000, 3000);
    EXPECT_EQ(check_limits(&k, 5000, 20, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(wait, 1000);
    EXPECT_EQ(check_limits(&k, 6000, 30, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(wait, 400);  // 1600 of 2000 waited
    wait_ends(&k, 6100);
    limits_start(&k, 6100, 3000);
    EXPECT_EQ(check_limits(&k, 6100, 40, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 6400, 40, 2, 100, &wait), limit_hit::stall);

    // Many short reads, each served by a few bytes at 10 bytes/s: the
    // rule holds over their sum, as over one long wait.
    begin(&k, 0, 0, 0);
    limit_hit hit = limit_hit::none;
    int64_t t = 0, got = 0;
    while (hit == limit_hit::none && t < 10000) {
        limits_start(&k, t, 0);
        check_limits(&k, t, got, 2, 100, &wait);
        t += 100;
        got += 1;
        hit = check_limits(&k, t, got, 2, 100, &wait);
        if (hit == limit_hit::none) wait_ends(&k, t);
    }
    EXPECT_EQ(hit, limit_hit::stall);
    EXPECT_EQ(t, 2000);

    // Bytes that came while the caller was away count toward the window.
    begin(&k, 0, 0, 0);
    EXPECT_EQ(check_limits(&k, 1900, 0, 2, 100, &wait), limit_hit::none);
    wait_ends(&k, 1900);
    EXPECT_EQ(check_limits(&k, 9000, 200, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 10900, 200, 2, 100, &wait), limit_hit::none);
    EXPECT_EQ(check_limits(&k, 11000, 200, 2, 100, &wait), limit_hit::stall);
}

}  // namespace
