// What a request carries, and where: the caller's header lines and URL
// credentials go only to the origin the caller named, redirects lead only
// to http and https and never from https down to http, lines that would
// split a request are refused, and the proxy environment variables steer
// nothing. Against the fault server's three origins (127.0.0.1, ::1,
// another port) and the private nginx's TLS listener.
#include "fault_fixture.h"
#include "nginx_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

// Percent-encodes a URL for a query value.
std::string query_escape(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A request through the transport record alone; the body read to its end.
struct Exchange {
    int open_rc = -1;
    int status = 0;
    std::string err;
    size_t body = 0;
    vorn_curl_counts wire{};
};

Exchange fetch(const std::string &url, const std::vector<std::string> &lines,
               const vorn_curl_options *o = nullptr) {
    Exchange x;
    vorn_backend b = vorn_backend_curl(o);
    EXPECT_NE(b.ctx, nullptr);
    std::vector<const char *> ptrs;
    for (const std::string &l : lines) ptrs.push_back(l.c_str());
    vorn_request req{};
    req.url = url.c_str();
    req.start = 0;
    req.end = -1;
    req.headers = ptrs.empty() ? nullptr : ptrs.data();
    req.nheaders = int32_t(ptrs.size());
    vorn_response *r = nullptr;
    x.open_rc = b.open(b.ctx, &req, &r);
    if (r) {
        const char *m = b.err_msg(r);
        x.err = m ? m : "";
        if (x.open_rc == 0) {
            x.status = b.http_status(r);
            char buf[65536];
            size_t n = 0;
            while (b.read(r, buf, sizeof buf, &n) == 0 && n > 0) x.body += n;
        }
        b.close(r);
    }
    vorn_backend_curl_stats(&b, &x.wire);
    vorn_backend_curl_free(&b);
    return x;
}

// Values that must reach the opened origin only.
const std::vector<std::string> kSecretLines = {"X-Api-Key: KEY-1111",
                                               "Authorization: Bearer AUTH-2222",
                                               "Cookie: c=COOKIE-3333",
                                               "Private-Token: PRIV-4444",
                                               "Proxy-Authorization: Basic PROXY-5555",
                                               "X-Amz-Security-Token: AMZ-6666"};
const char *const kSecrets[] = {"KEY-1111",  "AUTH-2222",  "COOKIE-3333",
                                "PRIV-4444", "PROXY-5555", "AMZ-6666"};
// base64("alice:UPW-7777"), as libcurl sends the URL's credentials.
const char kBasic[] = "Authorization: Basic YWxpY2U6VVBXLTc3Nzc=";

TEST(CurlOrigins, CallerLinesAndCredentialsStayWithTheirOrigin) {
    ASSERT_TRUE(fault_server().running());
    FaultServer &fs = fault_server();
    struct Row {
        const char *what;
        // Location of the first hop, from the tag's echo path.
        std::string (*to)(const std::string &echo);
        bool with_lines;  // false: only the URL's credentials
        bool kept;
    };
    auto same_rel = [](const std::string &e) { return e; };
    auto same_abs = [](const std::string &e) { return fault_server().url(e); };
    auto other_host = [](const std::string &e) { return fault_server().other_host_url(e); };
    auto other_port = [](const std::string &e) { return fault_server().other_port_url(e); };
    auto credentials_elsewhere = [](const std::string &e) {
        std::string u = fault_server().other_host_url(e);
        return u.insert(7, "alice:UPW-7777@");  // the URL's credentials, written out
    };
    auto away_and_back = [](const std::string &e) {
        return fault_server().other_host_url("/hop?to=" + query_escape(fault_server().url(e)));
    };
    const Row rows[] = {
        {"same origin, relative", same_rel, true, true},
        {"same origin, absolute", same_abs, true, true},
        {"same origin, credentials only", same_abs, false, true},
        {"another host", other_host, true, false},
        {"another host, credentials only", other_host, false, false},
        {"another port", other_port, true, false},
        {"another host named with the URL's credentials", credentials_elsewhere, false, false},
        // The lines go to the opened origin again on the way back.
        {"away and back", away_and_back, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string tag = FaultServer::tag("origin");
        const std::string echo = "/echo/" + tag + "/1000";
        std::string start = fs.url("/hop?to=" + query_escape(row.to(echo)));
        start.insert(7, "alice:UPW-7777@");
        const Exchange x = fetch(start, row.with_lines ? kSecretLines : std::vector<std::string>{});
        ASSERT_EQ(x.open_rc, 0) << x.err;
        EXPECT_EQ(x.status, 206);
        EXPECT_EQ(x.body, 1000u);
        const std::string seen = fs.echoed(tag);
        ASSERT_FALSE(seen.empty()) << "the redirect was not followed";
        if (row.with_lines) {
            for (const char *s : kSecrets)
                EXPECT_EQ(seen.find(s) != std::string::npos, row.kept) << s << " in\n" << seen;
        } else {
            EXPECT_EQ(seen.find(kBasic) != std::string::npos, row.kept) << seen;
        }
        if (!row.kept) {
            EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
        }
    }
}

TEST(CurlOrigins, RedirectsLeadOnlyToHttpAndHttps) {
    ASSERT_TRUE(fault_server().running());
    struct Row {
        const char *what;
        std::string to;
        const char *err;
    } rows[] = {
        {"ftp", "ftp://127.0.0.1/file", "redirect to a scheme other than http or https refused"},
        {"file", "file:///etc/passwd", "redirect to a scheme other than http or https refused"},
        {"gopher", "gopher://127.0.0.1/", "redirect to a scheme other than http or https refused"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Exchange x = fetch(fault_server().url("/hop?to=" + query_escape(row.to)), {});
        EXPECT_EQ(x.open_rc, -1);
        EXPECT_EQ(x.err, row.err);
        EXPECT_EQ(x.wire.requests, 1u);
    }
}

TEST(CurlOrigins, HttpsNeverRedirectsToHttp) {
    vn::Nginx &ng = vn::server();
    ASSERT_TRUE(ng.running());
    if (!ng.has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_curl_options o{};
    const std::string ca = ng.cert_file();
    o.ca_file = ca.c_str();
    // Refused before any request reaches the plain listener.
    const std::string down = vn::unique_tag("downgrade");
    const Exchange x = fetch(ng.https_url("/to-plain"), {"X-Test: " + down}, &o);
    EXPECT_EQ(x.open_rc, -1);
    EXPECT_EQ(x.err, "redirect from https to http refused");
    EXPECT_EQ(x.wire.requests, 1u);
    // The same hop from the plain listener is followed.
    const Exchange plain = fetch(ng.url("/to-plain"), {}, &o);
    EXPECT_EQ(plain.open_rc, 0) << plain.err;
    EXPECT_EQ(plain.body, ng.data().size());
    // Within the TLS origin the lines go along.
    const std::string tag = vn::unique_tag("tls-same-origin");
    const Exchange same = fetch(ng.https_url("/redirect"), {"X-Test: " + tag}, &o);
    EXPECT_EQ(same.open_rc, 0) << same.err;
    EXPECT_EQ(same.body, ng.data().size());
    std::vector<vn::LogLine> log = ng.log_for(tag, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].uri, "/ranged/data.bin");
    EXPECT_EQ(ng.log_for(down, 1).size(), 1u);  // the https request only
}

TEST(CurlOrigins, LinesThatWouldSplitARequestAreRefused) {
    ASSERT_TRUE(fault_server().running());
    const char *rows[] = {"X-A: 1\r\nX-Injected: 2", "X-A: 1\nX-Injected: 2", "X-A: 1\r",
                          "\r\nGET /smuggled HTTP/1.1"};
    for (const char *line : rows) {
        SCOPED_TRACE(line);
        const std::string tag = FaultServer::tag("split");
        const Exchange x =
            fetch(fault_server().url("/echo/" + tag + "/1000"), {"X-Fine: yes", line});
        EXPECT_EQ(x.open_rc, -1);
        EXPECT_EQ(x.err, "header line with CR or LF refused");
        EXPECT_EQ(x.wire.requests, 0u);
        EXPECT_EQ(fault_server().echoed(tag), "");
    }
}

// A port bound on 127.0.0.1 with no listener.
struct ClosedPort {
    int fd = -1, port = 0;
    ClosedPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd); }
};

TEST(CurlOrigins, TheProxyEnvironmentSteersNothing) {
    ASSERT_TRUE(fault_server().running());
    ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed.port);
    const char *vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    for (const char *v : vars) setenv(v, v[0] == 'n' || v[0] == 'N' ? "*" : dead_proxy.c_str(), 1);
    // No proxy given: the proxy variables do not divert the request.
    const Exchange direct = fetch(fault_server().url("/ok/1000"), {});
    EXPECT_EQ(direct.open_rc, 0) << direct.err;
    EXPECT_EQ(direct.body, 1000u);
    // A proxy given: no_proxy does not let a host bypass it.
    vorn_curl_options o{};
    o.proxy = dead_proxy.c_str();
    o.max_retries = -1;
    const Exchange proxied = fetch(fault_server().url("/ok/1000"), {}, &o);
    EXPECT_EQ(proxied.open_rc, -1);
    EXPECT_EQ(proxied.body, 0u);
    for (const char *v : vars) unsetenv(v);
}

}  // namespace
