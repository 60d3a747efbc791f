// `vorn cat` over a server that ignores ranges (nginx with max_ranges 0): in
// stream mode the whole-resource answer to the first GET is the stream, so
// the file is copied byte for byte with one request; block mode gets its
// first read from the same kind of answer and is refused further in.
#include "../tool_process.h"
#include "nginx_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vt::join;
using vt::Outcome;

class CurlNoRangesToolTest : public vt::ToolProcess {};

TEST_F(CurlNoRangesToolTest, CatCopiesTheWholeFile) {
    vn::Nginx &srv = vn::server();
    const std::string data(srv.data().begin(), srv.data().end());
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"--strategy", "stream"}}) {
        const std::string tag = vn::unique_tag("noranges-cat");
        std::vector<std::string> args = {"cat", "--header", "X-Test: " + tag};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(srv.url("/norange/data.bin"));
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.size(), data.size());
        EXPECT_TRUE(r.out == data) << "bytes differ";
        // One request, answered with the whole file.
        const std::vector<vn::LogLine> log = srv.log_for(tag, 1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].status, 200);
    }
}

TEST_F(CurlNoRangesToolTest, BlockModeGetsTheFirstReadOnly) {
    vn::Nginx &srv = vn::server();
    const std::string data(srv.data().begin(), srv.data().end());
    Outcome r = run({"cat", "--strategy", "block", srv.url("/norange/data.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no_ranges"), std::string::npos) << r.err;
    // The first read's bytes, from the answer to a GET from byte 0; the
    // next read asks further in.
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_LT(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data.substr(0, r.out.size()));
}

}  // namespace
