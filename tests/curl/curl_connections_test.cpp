// Kept connections: one on which anything arrived after its answer is never
// used again, and a request that fails on a reused connection before any
// answer is made again once on a new one. Against the fault server, with
// retries off so that nothing else can hide a failure.
#include "fault_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

struct Got {
    int rc = -1;
    int status = 0;
    std::string err;
    std::vector<unsigned char> body;
};

Got request(const vorn_backend &b, const std::string &url, int head, int64_t start, int64_t end) {
    Got g;
    vorn_request req{};
    req.url = url.c_str();
    req.head = head;
    req.start = start;
    req.end = end;
    vorn_response *r = nullptr;
    g.rc = b.open(b.ctx, &req, &r);
    if (!r) return g;
    if (g.rc == 0) {
        g.status = b.http_status(r);
        unsigned char buf[16384];
        size_t n = 0;
        while (b.read(r, buf, sizeof buf, &n) == 0 && n > 0)
            g.body.insert(g.body.end(), buf, buf + n);
    } else {
        const char *m = b.err_msg(r);
        g.err = m ? m : "";
    }
    b.close(r);
    return g;
}

TEST(CurlConnections, NothingAfterAnAnswerIsReadAsTheNext) {
    ASSERT_TRUE(fault_server().running());
    struct Row {
        const char *what;
        const char *path;
        int first_head;    // the first request is a HEAD
        uint64_t retries;  // made on a new connection, over the three rounds
    } rows[] = {
        {"HEAD answered with a body", "/after/head-body/5000", 1, 0},
        {"a second response after each answer", "/after/second/5000/", 0, 0},
        // Each round's request goes out on the connection the one before
        // left (the server keeps it), so each finds the junk.
        {"stray bytes on the reused connection", "/after/junk-on-reuse/5000", 0, 3},
        {"closed when reused", "/after/drop-on-reuse/5000", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_curl_options o{};
        o.max_retries = -1;
        vorn_backend b = vorn_backend_curl(&o);
        ASSERT_NE(b.ctx, nullptr);
        // The stray responses are written after their answers; each is
        // waited for, so that it is there when the next request could go out.
        const std::string tag = FaultServer::tag("after");
        const bool stray = std::string(row.path).back() == '/';
        const std::string url = fault_server().url(row.path + (stray ? tag : ""));
        Got first = request(b, url, row.first_head, row.first_head ? -1 : 0, -1);
        ASSERT_EQ(first.rc, 0) << first.err;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            if (stray) {
                ASSERT_TRUE(fault_server().wait_sent(tag, round + 1));
            }
            Got g = request(b, url, 0, 100, 199);
            ASSERT_EQ(g.rc, 0) << g.err;
            EXPECT_EQ(g.status, 206);
            ASSERT_EQ(g.body.size(), 100u);
            for (size_t i = 0; i < g.body.size(); ++i)
                if (g.body[i] != FaultServer::byte_at(100 + int64_t(i))) {
                    ADD_FAILURE() << "byte " << i << " is not the resource's";
                    break;
                }
        }
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
        if (row.retries > 0) {
            EXPECT_EQ(c.retries, row.retries);
        }
        vorn_backend_curl_free(&b);
    }
}

}  // namespace
