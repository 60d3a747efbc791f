// The libcurl transport driven through its record alone, against the test
// nginx: how requests go out, what the queries say, how the body is pulled,
// connection reuse, failures and options.
#include "nginx_fixture.h"
#include "vorn_curl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" int vorn_curl_c_smoke(void);

namespace {

using vn::LogLine;
using vn::server;

const int64_t kAny = -2;  // a query whose value the row does not pin

struct Backend {
    vorn_backend b;
    explicit Backend(const vorn_curl_options *o = nullptr) : b(vorn_backend_curl(o)) {}
    ~Backend() { vorn_backend_curl_free(&b); }
};

struct Opened {
    int rc = -1;
    vorn_response *resp = nullptr;
};

Opened open_req(const vorn_backend &b, const std::string &url, int head, int64_t start, int64_t end,
                const std::vector<const char *> &headers = {}) {
    vorn_request req{};
    req.url = url.c_str();
    req.head = head;
    req.start = start;
    req.end = end;
    req.headers = headers.empty() ? nullptr : headers.data();
    req.nheaders = int32_t(headers.size());
    Opened o;
    o.rc = b.open(b.ctx, &req, &o.resp);
    return o;
}

// Reads the whole body with read sizes drawn from rng (1 byte to 100 KB),
// checking the end is reported again on every later read.
std::string read_body(const vorn_backend &b, vorn_response *r, std::mt19937 *rng) {
    std::string body;
    std::vector<char> buf(100000);
    for (;;) {
        size_t cap = 1 + (*rng)() % buf.size();
        if ((*rng)() % 4 == 0) cap = 1 + (*rng)() % 16;
        size_t n = ~size_t(0);
        EXPECT_EQ(b.read(r, buf.data(), cap, &n), 0);
        EXPECT_LE(n, cap);
        if (n == 0 || n > cap) break;
        body.append(buf.data(), n);
    }
    for (int again = 0; again < 2; ++again) {
        size_t n = ~size_t(0);
        EXPECT_EQ(b.read(r, buf.data(), buf.size(), &n), 0);
        EXPECT_EQ(n, 0u) << "the end of the body is reported on every later read";
    }
    return body;
}

std::string slice(int64_t from, int64_t to_incl) {
    const std::vector<unsigned char> &d = server().data();
    return std::string(d.begin() + from, d.begin() + to_incl + 1);
}

class CurlTransport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server().running()) << "the test nginx is not running"; }
    static int64_t size() { return int64_t(server().data().size()); }
};

TEST_F(CurlTransport, AnswersDescribeTheFinalResponse) {
    const int64_t N = size();
    // nginx names Accept-Ranges on its 200 answers only, and not where
    // ranges are off.
    struct Row {
        const char *what;
        const char *path;
        int head;
        int64_t start, end;
        int status;
        int64_t cl, el;
        int ar;
        int64_t rs, re;
        int64_t body_from, body_to;  // expected body bytes, or -1 for none checked
        const char *sent_method;
        const char *sent_range;
    };
    const Row rows[] = {
        {"probe", "/ranged/data.bin", 1, -1, -1, 200, N, N, 1, -1, -1, -1, -1, "HEAD", "-"},
        {"open-ended from 0", "/ranged/data.bin", 0, 0, -1, 206, N, N, 0, 0, N - 1, 0, N - 1, "GET",
         "bytes=0-"},
        {"open-ended near the end", "/ranged/data.bin", 0, N - 10, -1, 206, 10, N, 0, N - 10, N - 1,
         N - 10, N - 1, "GET", nullptr},
        {"bounded", "/ranged/data.bin", 0, 1000, 1999, 206, 1000, N, 0, 1000, 1999, 1000, 1999,
         "GET", "bytes=1000-1999"},
        {"whole resource", "/ranged/data.bin", 0, -1, -1, 200, N, N, 1, -1, -1, 0, N - 1, "GET",
         "-"},
        {"past the end", "/ranged/data.bin", 0, N + 5, -1, 416, kAny, N, 0, -1, -1, -1, -1, "GET",
         nullptr},
        {"ranges ignored", "/norange/data.bin", 0, 100, -1, 200, N, N, 0, -1, -1, 0, N - 1, "GET",
         "bytes=100-"},
        {"not found", "/missing/none.bin", 0, 0, -1, 404, kAny, -1, 0, -1, -1, -1, -1, "GET",
         "bytes=0-"},
        {"redirected bounded", "/redirect", 0, 5, 9, 206, 5, N, 0, 5, 9, 5, 9, "GET", "bytes=5-9"},
        {"redirected probe", "/redirect", 1, -1, -1, 200, N, N, 1, -1, -1, -1, -1, "HEAD", "-"},
        {"redirected to a 404", "/redirect-missing", 0, 0, -1, 404, kAny, -1, 0, -1, -1, -1, -1,
         "GET", "bytes=0-"},
    };
    std::mt19937 rng(1234);
    Backend t;
    ASSERT_NE(t.b.ctx, nullptr);
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string id = vn::unique_tag("answers-" + std::to_string(i++));
        std::string hdr = "X-Test: " + id;
        Opened o =
            open_req(t.b, server().url(row.path), row.head, row.start, row.end, {hdr.c_str()});
        ASSERT_EQ(o.rc, 0);
        ASSERT_NE(o.resp, nullptr);
        for (int twice = 0; twice < 2; ++twice) {  // pure: same answers again
            EXPECT_EQ(t.b.http_status(o.resp), row.status);
            if (row.cl != kAny) {
                EXPECT_EQ(t.b.content_length(o.resp), row.cl);
            }
            EXPECT_EQ(t.b.entity_length(o.resp), row.el);
            if (row.ar != kAny) {
                EXPECT_EQ(t.b.accept_ranges(o.resp), row.ar);
            }
            EXPECT_EQ(t.b.range_start(o.resp), row.rs);
            EXPECT_EQ(t.b.range_end(o.resp), row.re);
        }
        if (!row.head) {
            std::string body = read_body(t.b, o.resp, &rng);
            if (row.body_from >= 0) {
                EXPECT_TRUE(body == slice(row.body_from, row.body_to))
                    << "body of " << body.size() << " bytes differs from the file's slice";
                EXPECT_EQ(t.b.bytes_from_wire(o.resp), int64_t(body.size()));
            }
        }
        t.b.close(o.resp);

        std::vector<LogLine> log = server().log_for(id, 1);
        ASSERT_FALSE(log.empty()) << "the request never reached nginx";
        const LogLine &last = log.back();  // after a redirect: the final request
        EXPECT_EQ(last.method, row.sent_method);
        if (row.sent_range)
            EXPECT_EQ(last.range, row.sent_range);
        else
            EXPECT_EQ(last.range, "bytes=" + std::to_string(row.start) + "-");
        EXPECT_EQ(last.accept_encoding, "-");
        EXPECT_EQ(last.user_agent, "vorn_curl/1.0");
        EXPECT_EQ(log.size(), std::string(row.path).rfind("/redirect", 0) == 0 ? 2u : 1u);
    }
}

TEST_F(CurlTransport, ReadsPullABoundedWayAhead) {
    Backend t;
    std::mt19937 rng(99);
    // Nothing reads the first response while a second one runs to its end on
    // the same context: the first must not pull its body meanwhile.
    Opened a = open_req(t.b, server().url("/ranged/data.bin"), 0, 0, -1);
    ASSERT_EQ(a.rc, 0);
    char head[10];
    size_t n = 0;
    ASSERT_EQ(t.b.read(a.resp, head, sizeof head, &n), 0);
    ASSERT_EQ(n, sizeof head);
    Opened b = open_req(t.b, server().url("/ranged/data.bin"), 0, 0, -1);
    ASSERT_EQ(b.rc, 0);
    EXPECT_TRUE(read_body(t.b, b.resp, &rng) == slice(0, size() - 1));
    t.b.close(b.resp);
    // An HTTP/1.1 response starts out holding 32 KiB for its reader, beyond
    // the one chunk of up to 256 KiB libcurl hands over at a time.
    EXPECT_LE(t.b.bytes_from_wire(a.resp), int64_t(sizeof head) + (32 + 256) * 1024)
        << "an unread response kept receiving";

    // It still continues exactly where it stopped, whatever the read sizes.
    std::string rest = read_body(t.b, a.resp, &rng);
    EXPECT_TRUE(std::string(head, sizeof head) + rest == slice(0, size() - 1));
    t.b.close(a.resp);

    // Closing mid-body aborts that transfer only; the context goes on.
    const std::string abort_tag = vn::unique_tag("abort"), abort_hdr = "X-Test: " + abort_tag;
    Opened c = open_req(t.b, server().url("/ranged/data.bin"), 0, 0, -1, {abort_hdr.c_str()});
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(t.b.read(c.resp, head, sizeof head, &n), 0);
    t.b.close(c.resp);
    Opened d = open_req(t.b, server().url("/ranged/data.bin"), 0, 100, 199);
    ASSERT_EQ(d.rc, 0);
    EXPECT_TRUE(read_body(t.b, d.resp, &rng) == slice(100, 199));
    t.b.close(d.resp);
    std::vector<LogLine> log = server().log_for(abort_tag, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 206);
}

TEST_F(CurlTransport, ReusesConnectionsWhereHttpAllows) {
    Backend t;
    std::mt19937 rng(7);
    const std::string tag = vn::unique_tag("reuse"), hdr = "X-Test: " + tag;
    const std::vector<const char *> h{hdr.c_str()};
    auto finish = [&](Opened o, bool probe) {
        ASSERT_EQ(o.rc, 0);
        if (!probe) read_body(t.b, o.resp, &rng);
        t.b.close(o.resp);
    };
    finish(open_req(t.b, server().url("/ranged/data.bin"), 1, -1, -1, h), true);
    for (int i = 0; i < 5; ++i)
        finish(open_req(t.b, server().url("/ranged/data.bin"), 0, i * 5000, i * 5000 + 4999, h),
               false);
    finish(open_req(t.b, server().url("/missing/x"), 0, 0, -1, h), false);
    finish(open_req(t.b, server().url("/ranged/data.bin"), 0, 0, -1, h), false);  // whole body

    std::vector<LogLine> log = server().log_for(tag, 8);
    ASSERT_EQ(log.size(), 8u);
    std::set<std::string> conns;
    for (const LogLine &l : log) conns.insert(l.connection);
    EXPECT_EQ(conns.size(), 1u) << "every request ran to its end, so one connection serves all";
}

// The wire counts against what nginx logged: exact when every body ran to
// its end; with bodies abandoned mid-way, between what the core fetched and
// what nginx sent.
TEST_F(CurlTransport, WireCountsTellWhatTheNetworkCarried) {
    {
        Backend t;
        std::mt19937 rng(11);
        const std::string tag = vn::unique_tag("wire-whole"), hdr = "X-Test: " + tag;
        const std::vector<const char *> h{hdr.c_str()};
        for (int i = 0; i < 4; ++i) {
            Opened o =
                open_req(t.b, server().url("/ranged/data.bin"), 0, i * 7000, i * 7000 + 6999, h);
            ASSERT_EQ(o.rc, 0);
            read_body(t.b, o.resp, &rng);
            t.b.close(o.resp);
        }
        Opened o = open_req(t.b, server().url("/missing/x"), 0, 0, -1, h);
        ASSERT_EQ(o.rc, 0);
        read_body(t.b, o.resp, &rng);
        t.b.close(o.resp);
        std::vector<LogLine> log = server().log_for(tag, 5);
        ASSERT_EQ(log.size(), 5u);
        uint64_t sent = 0;
        std::set<std::string> conns;
        for (const LogLine &l : log) {
            sent += l.body_bytes_sent;
            conns.insert(l.connection);
        }
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&t.b, &c), 0);
        EXPECT_EQ(c.wire_bytes, sent);
        EXPECT_EQ(c.connections, conns.size());
        EXPECT_EQ(c.connections, 1u);
    }
    {
        // Stream mode, reading a little here and there: each reseek
        // abandons an open-ended body the server goes on sending.
        Backend t;
        const std::string tag = vn::unique_tag("wire-abandoned"), hdr = "X-Test: " + tag;
        const char *lines[] = {hdr.c_str()};
        vorn_handle *vh =
            vorn_open_with_headers(&t.b, server().url("/ranged/data.bin").c_str(), lines, 1);
        ASSERT_NE(vh, nullptr);
        ASSERT_EQ(vorn_set_strategy(vh, VORN_STRATEGY_STREAM), VORN_OK);
        std::mt19937 rng(5);
        const size_t size = server().data().size();
        unsigned char buf[4096];
        for (int i = 0; i < 10; ++i) {
            size_t n = 0;
            ASSERT_EQ(vorn_read_at(vh, int64_t(rng() % (size - sizeof buf)), buf, sizeof buf, &n),
                      0);
        }
        const uint64_t fetched = vorn_stat_bytes_fetched(vh), requests = vorn_stat_requests(vh);
        vorn_close(vh);
        std::vector<LogLine> log = server().log_for(tag, size_t(requests));
        ASSERT_EQ(log.size(), size_t(requests));
        uint64_t sent = 0;
        std::set<std::string> conns;
        for (const LogLine &l : log) {
            sent += l.body_bytes_sent;
            conns.insert(l.connection);
        }
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&t.b, &c), 0);
        EXPECT_GT(c.wire_bytes, fetched) << "bytes thrown away at each close are not counted";
        EXPECT_LE(c.wire_bytes, sent);
        EXPECT_EQ(c.connections, conns.size());
        printf("note: fetched %llu, wire %llu, nginx sent %llu bytes over %zu connections\n",
               (unsigned long long)fetched, (unsigned long long)c.wire_bytes,
               (unsigned long long)sent, conns.size());
    }
}

TEST_F(CurlTransport, FailuresCarryKindAndCurlText) {
    // The time-outs are asked once each (retries off), to keep the test
    // short; the refusal is retried at once, and the last attempt's failure
    // is what comes back.
    vorn_curl_options fast{};
    fast.retry_delay_ms = -1;
    vorn_curl_options quick{};
    quick.total_timeout_ms = 300;
    quick.max_retries = -1;
    vorn_curl_options stall{};
    stall.stall_timeout_s = 1;
    stall.max_retries = -1;
    vorn_curl_options few{};
    few.max_redirects = 3;
    // Proxy settings with credentials in them: reported as the proxy's
    // fault, never as the resource's name, and never with the password.
    vorn_curl_options bad_proxy{};
    bad_proxy.proxy = "gopher://bob:PXSECRET@127.0.0.1:1/";
    vorn_curl_options lost_proxy{};
    lost_proxy.proxy = "http://bob:PXSECRET@vorn-curl-test.invalid:1";
    struct Row {
        const char *what;
        std::string url;
        const vorn_curl_options *opts;
        int kind;
        const char *text;  // part of libcurl's message
        uint64_t retries;  // made inside the open
    };
    const Row rows[] = {
        {"refused", server().refused_url(), &fast, VORN_XPORT_REFUSED, "onnect", 3},
        {"total time-out", server().url("/slow/data.bin"), &quick, VORN_XPORT_TIMEOUT, "timed out",
         0},
        {"stalled", server().silent_url(), &stall, VORN_XPORT_TIMEOUT, "too slow", 0},
        {"redirect loop", server().url("/loop"), &few, 0, "Maximum (3) redirects", 0},
        {"scheme not allowed", "file:///etc/hostname", nullptr, 0, "file", 0},
        {"name resolution", "http://vorn-curl-test.invalid/x", nullptr, VORN_XPORT_DNS, "resolve",
         0},
        {"name resolution, URL with a password", "http://bob:URLSECRET@vorn-curl-test.invalid/x",
         nullptr, VORN_XPORT_DNS, "resolve", 0},
        {"proxy of another scheme", server().url("/ranged/data.bin"), &bad_proxy, 0,
         "bad proxy setting", 0},
        {"proxy that does not resolve", server().url("/ranged/data.bin"), &lost_proxy, 0,
         "proxy: ", 0},
    };
    // Nothing may be written to stdout or stderr, whatever fails.
    char path[] = "/tmp/vorn_curl_out.XXXXXX";
    int cap = mkstemp(path);
    ASSERT_GE(cap, 0);
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(cap, 1);
    dup2(cap, 2);
    std::vector<std::string> report;
    for (const Row &row : rows) {
        Backend t(row.opts);
        Opened o = open_req(t.b, row.url, 0, 0, -1, {"Authorization: Bearer s3cr3t-token"});
        std::string r = std::string(row.what) + ": rc " + std::to_string(o.rc);
        if (o.rc == 0 || !o.resp) {
            report.push_back(r + ", no failure stored");
            if (o.resp) t.b.close(o.resp);
            continue;
        }
        int kind = t.b.xport(o.resp);
        const char *msg = t.b.err_msg(o.resp);
        vorn_curl_counts wire{};
        vorn_backend_curl_stats(&t.b, &wire);
        report.push_back(r + " kind " + std::to_string(kind) + " text " + (msg ? msg : "(null)") +
                         " retries " + std::to_string(wire.retries));
        t.b.close(o.resp);
    }
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    struct stat st {};
    fstat(cap, &st);
    close(cap);
    unlink(path);
    EXPECT_EQ(st.st_size, 0) << "the transport wrote to stdout or stderr";

    ASSERT_EQ(report.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < report.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(report[i]);
        if ((row.kind == VORN_XPORT_DNS || row.text == std::string("proxy: ")) &&
            report[i].find(" kind " + std::to_string(VORN_XPORT_TIMEOUT)) != std::string::npos) {
            printf("note: the resolver timed out; resolution failure not checked\n");
            continue;
        }
        EXPECT_NE(report[i].find(" kind " + std::to_string(row.kind) + " text "),
                  std::string::npos);
        EXPECT_NE(report[i].find(row.text), std::string::npos);
        EXPECT_NE(report[i].find(" retries " + std::to_string(row.retries)), std::string::npos);
        EXPECT_EQ(report[i].find("s3cr3t"), std::string::npos);
        EXPECT_EQ(report[i].find("SECRET"), std::string::npos);
    }
}

TEST_F(CurlTransport, OptionsTakeSafeDefaults) {
    // NULL options and a zero record are the same defaults.
    vorn_curl_options zero{};
    for (const vorn_curl_options *o : {static_cast<const vorn_curl_options *>(nullptr),
                                       static_cast<const vorn_curl_options *>(&zero)}) {
        Backend t(o);
        ASSERT_NE(t.b.ctx, nullptr);
        for (void *slot :
             {(void *)t.b.open, (void *)t.b.read, (void *)t.b.close, (void *)t.b.http_status,
              (void *)t.b.content_length, (void *)t.b.entity_length, (void *)t.b.accept_ranges,
              (void *)t.b.range_start, (void *)t.b.range_end, (void *)t.b.xport,
              (void *)t.b.err_msg, (void *)t.b.bytes_from_wire})
            EXPECT_NE(slot, nullptr);
        // Redirects are followed by default; with them off the 302 is the answer.
        Opened r = open_req(t.b, server().url("/redirect"), 1, -1, -1);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(t.b.http_status(r.resp), 200);
        t.b.close(r.resp);
    }
    vorn_curl_options noredir{};
    noredir.no_redirects = 1;
    {
        Backend t(&noredir);
        Opened r = open_req(t.b, server().url("/redirect"), 1, -1, -1);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(t.b.http_status(r.resp), 302);
        t.b.close(r.resp);
    }

    // The user agent: given, or none at all.
    struct Ua {
        const char *given;
        const char *logged;
    } uas[] = {{"probe-agent/2", "probe-agent/2"}, {"", "-"}};
    for (const Ua &u : uas) {
        vorn_curl_options o{};
        o.user_agent = u.given;
        Backend t(&o);
        std::string id = vn::unique_tag(std::string("ua-") + u.logged);
        std::string hdr = "X-Test: " + id;
        Opened r = open_req(t.b, server().url("/ranged/data.bin"), 1, -1, -1, {hdr.c_str()});
        ASSERT_EQ(r.rc, 0);
        t.b.close(r.resp);
        std::vector<LogLine> log = server().log_for(id, 1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].user_agent, u.logged);
    }

    // Proxy variables in the environment are not used: with one naming a
    // refused port, a direct request still succeeds.
    std::string refused = server().refused_url();
    std::string bad_proxy = refused.substr(0, refused.find('/', 8));
    setenv("http_proxy", bad_proxy.c_str(), 1);
    {
        Backend t;
        Opened r = open_req(t.b, server().url("/ranged/data.bin"), 1, -1, -1);
        EXPECT_EQ(r.rc, 0);
        if (r.resp) t.b.close(r.resp);
    }
    unsetenv("http_proxy");

    // A proxy that is given is used: nginx answers a request for a host name
    // that does not resolve when it is asked as the proxy.
    std::string proxy = server().url("");
    vorn_curl_options po{};
    po.proxy = proxy.c_str();
    {
        Backend t(&po);
        const std::string tag = vn::unique_tag("proxied"), hdr = "X-Test: " + tag;
        Opened r =
            open_req(t.b, "http://vorn-origin.invalid/ranged/data.bin", 0, 10, 19, {hdr.c_str()});
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(t.b.http_status(r.resp), 206);
        std::mt19937 rng(3);
        EXPECT_TRUE(read_body(t.b, r.resp, &rng) == slice(10, 19));
        t.b.close(r.resp);
        EXPECT_EQ(server().log_for(tag, 1).size(), 1u);
    }

    EXPECT_EQ(vorn_curl_c_smoke(), 0);

    // Freeing clears the context; freeing again or NULL does nothing.
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    vorn_backend_curl_free(&b);
    EXPECT_EQ(b.ctx, nullptr);
    vorn_backend_curl_free(&b);
    vorn_backend_curl_free(nullptr);
}

TEST_F(CurlTransport, TlsIsVerifiedUnlessInsecure) {
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    std::string ca = server().cert_file();
    vorn_curl_options with_ca{};
    with_ca.ca_file = ca.c_str();
    vorn_curl_options insecure{};
    insecure.insecure = 1;
    struct Row {
        const char *what;
        const vorn_curl_options *opts;
        bool ok;
    } rows[] = {{"default", nullptr, false},
                {"own CA file", &with_ca, true},
                {"insecure", &insecure, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Backend t(row.opts);
        Opened r = open_req(t.b, server().https_url("/ranged/data.bin"), 0, 0, 99);
        ASSERT_NE(r.resp, nullptr);
        if (row.ok) {
            ASSERT_EQ(r.rc, 0) << t.b.err_msg(r.resp);
            EXPECT_EQ(t.b.http_status(r.resp), 206);
            std::mt19937 rng(5);
            EXPECT_TRUE(read_body(t.b, r.resp, &rng) == slice(0, 99));
        } else {
            EXPECT_NE(r.rc, 0);
            EXPECT_EQ(t.b.xport(r.resp), 0);
            const char *msg = t.b.err_msg(r.resp);
            ASSERT_NE(msg, nullptr);
            EXPECT_NE(std::string(msg).find("certificate"), std::string::npos) << msg;
        }
        t.b.close(r.resp);
    }
}

}  // namespace
