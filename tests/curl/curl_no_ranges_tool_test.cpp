// `vorn cat` over a server that ignores ranges (nginx with max_ranges 0): in
// stream mode the whole-resource answer to the first GET is the stream, so
// the file is copied byte for byte with one request; block mode gets its
// first read from the same kind of answer and is refused further in.
#include "tool_process.h"
#include "nginx_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vt::join;
using vt::Outcome;

class CurlNoRangesToolTest : public vt::ToolProcess {};

// Straight from the transport, one request answered with the whole file.
// Through the cache layer (the default), the layer's first window is
// answered with the whole file too, which it does not keep: it drops that
// answer and passes the open-ended GET on as it came, one request more.
TEST_F(CurlNoRangesToolTest, CatCopiesTheWholeFile) {
    vn::Nginx &srv = vn::server();
    const std::string data(srv.data().begin(), srv.data().end());
    struct Case {
        std::vector<std::string> options;
        size_t requests;
    };
    const Case cases[] = {
        {{"--no-cache-layer"}, 1},
        {{"--no-cache-layer", "--strategy", "stream"}, 1},
        {{}, 2},
        {{"--strategy", "stream"}, 2},
    };
    for (const Case &c : cases) {
        const std::string tag = vn::unique_tag("noranges-cat");
        std::vector<std::string> args = {"cat", "--header", "X-Test: " + tag};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(srv.url("/norange/data.bin"));
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.size(), data.size());
        EXPECT_TRUE(r.out == data) << "bytes differ";
        const std::vector<vn::LogLine> log = srv.log_for(tag, c.requests);
        ASSERT_EQ(log.size(), c.requests);
        for (const vn::LogLine &l : log) EXPECT_EQ(l.status, 200);
    }
}

TEST_F(CurlNoRangesToolTest, BlockModeGetsTheFirstReadOnly) {
    vn::Nginx &srv = vn::server();
    const std::string data(srv.data().begin(), srv.data().end());
    Outcome r = run({"cat", "--strategy", "block", srv.url("/norange/data.bin")});
    EXPECT_EQ(r.status, 33);  // no ranges
    EXPECT_NE(r.err.find("no_ranges"), std::string::npos) << r.err;
    // The first read's bytes, from the answer to a GET from byte 0; the
    // next read asks further in.
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_LT(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data.substr(0, r.out.size()));
}

}  // namespace
