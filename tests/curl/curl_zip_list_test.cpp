// The zip_list example over http: an archive built here is served by the
// private nginx, and the lister prints its members while fetching only the
// tail and the central directory.
#include "tool_process.h"
#include "zip_writer.h"
#include "served_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Outcome : vt::Outcome {
    uint64_t fetched = 0, size = 0, requests = 0;  // from the closing line on stderr
    uint64_t wire_requests = 0;                    // what the cache layer asked of the transport
};

// Member data that does not repeat, so that a misplaced read shows.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x >> 7);
    }
    return s;
}

class CurlZipListTest : public vn::ServedFilesTest {
protected:
    Outcome run(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {VORN_ZIP_LIST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        static_cast<vt::Outcome &>(r) = vt::run_process(argv, dir_);
        std::smatch m;
        static const std::regex stats("fetched ([0-9]+) of ([0-9]+) bytes in ([0-9]+) requests");
        if (std::regex_search(r.err, m, stats)) {
            r.fetched = std::stoull(m[1]);
            r.size = std::stoull(m[2]);
            r.requests = std::stoull(m[3]);
        }
        static const std::regex wire("through the cache layer: ([0-9]+) requests");
        if (std::regex_search(r.err, m, wire)) r.wire_requests = std::stoull(m[1]);
        return r;
    }
};

TEST_F(CurlZipListTest, ListsALargeArchiveFromItsTailAndDirectory) {
    struct Case {
        const char *what;
        std::vector<vt::Member> members;
        vt::ZipOptions options;
    };
    // About 8 MB of members behind a directory of about 25 KB, which lies
    // inside the 64 KiB tail window.
    std::vector<vt::Member> many;
    for (int i = 0; i < 200; ++i)
        many.push_back({"data/part-" + std::to_string(i) + std::string(50, '_') + ".bin",
                        noise(40000, uint32_t(i)), "", ""});
    // A directory before the tail window: read with a request of its own.
    std::vector<vt::Member> early = {{"first", noise(2000000, 5), "", ""},
                                     {"second", "22", "", ""}};
    vt::ZipOptions long_comment;
    long_comment.comment = noise(65535, 99);
    std::vector<vt::Member> behind = {{"big/one", noise(3000000, 7), "", ""},
                                      {"big/two", noise(3000000, 8), "", ""}};
    vt::ZipOptions zip64;
    zip64.zip64 = true;
    zip64.comment = "zip64";
    const Case cases[] = {
        {"200 members", many, {}},
        {"directory before the longest comment", early, long_comment},
        {"zip64 end records after large members", behind, zip64},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string zip = vt::make_zip(c.members, c.options);
        const std::string target = serve("archive-" + std::to_string(++n) + ".zip", zip);
        for (const char *strategy : {"stream", "block"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + strategy);
            Outcome r = run({"--strategy", strategy, target});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, vt::listing(c.members));
            EXPECT_EQ(r.size, zip.size()) << r.err;
            // The tail window (64 KiB plus the end record) and the
            // directory: far below the archive.
            EXPECT_GT(r.fetched, 0u) << r.err;
            EXPECT_LT(r.fetched, zip.size() / 20) << r.err;
            // The length probe, the tail, and the directory when it lies
            // before the tail.
            EXPECT_LE(r.requests, 3u) << r.err;
            // The layer under it asks no more than the core did, in either
            // mode: a stream opened at the tail is one request to the end.
            EXPECT_GT(r.wire_requests, 0u) << r.err;
            EXPECT_LE(r.wire_requests, r.requests) << r.err;
        }
    }
}

TEST_F(CurlZipListTest, FailuresExitWithOne) {
    const std::string not_zip = serve("not-a-zip.bin", noise(100000, 3));
    struct Case {
        std::string url;
        const char *message;
    };
    const Case cases[] = {
        {not_zip, "no end record"},
        {vn::server().url("/missing/none.zip"), "zip_list:"},
        {vn::server().refused_url(), "zip_list:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Outcome r = run({c.url});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Local bytes are for mem: URLs only.
    Outcome r = run({"--fake-file", "/dev/null", not_zip});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("mem: URLs only"), std::string::npos) << r.err;
}

}  // namespace
