// The zip_list example, run as a process over archives built here: its
// listing, how little of a large archive it fetches, and what it refuses.
#include "script_transport.h"
#include "tool_process.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using vt::listing;
using vt::make_zip;
using vt::Member;
using vt::ZipOptions;

// --- running the example --------------------------------------------------

struct Outcome : vt::Outcome {
    uint64_t fetched = 0, size = 0;  // from the closing line on stderr
};

// The example is built beside the tests: build/tests/zip_list_test and
// build/examples/zip_list.
std::string example_path() {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "examples" / "zip_list").string();
}

class ZipListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn_zip_list_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(access(example_path().c_str(), X_OK), 0) << "no example at " << example_path();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &bytes) const {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    Outcome run(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {example_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        static_cast<vt::Outcome &>(r) = vt::run_process(argv, dir_);
        std::smatch m;
        static const std::regex stats("fetched ([0-9]+) of ([0-9]+) bytes");
        if (std::regex_search(r.err, m, stats)) {
            r.fetched = std::stoull(m[1]);
            r.size = std::stoull(m[2]);
        }
        return r;
    }

    Outcome list(const std::string &zip, const std::string &strategy) const {
        return run({"--strategy", strategy, "--fake-file", write("a.zip", zip), "mem:a.zip"});
    }

    std::string dir_;
};

const char *const kStrategies[] = {"stream", "block"};

std::vector<Member> mixed_members() {
    return {
        {"README", "read me\n", "", ""},
        {"dir/", "", "", ""},
        {"dir/with space and \xc3\xa9.txt", vt::pattern(5000, 1), "", ""},
        {std::string(1000, 'n') + ".bin", vt::pattern(300, 2), "", ""},  // long name
        // Extra field and file comment: the walk must skip both.
        {"dir/extra", "x", std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9),
         "a file comment"},
    };
}

TEST_F(ZipListTest, ListsEveryMemberInBothStrategies) {
    struct Case {
        const char *what;
        std::vector<Member> members;
        ZipOptions options;
    };
    ZipOptions commented;
    commented.comment = "archive comment";
    // A comment holding an end-record signature whose own comment length does
    // not reach the end: the backward search meets it first and must pass.
    ZipOptions decoy;
    decoy.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0') + "and after it";
    ZipOptions longest;
    longest.comment = vt::pattern(65535, 3);
    ZipOptions zip64;
    zip64.zip64 = true;
    zip64.comment = "zip64";
    const Case cases[] = {
        {"commented", mixed_members(), commented},
        {"no members", {}, {}},
        {"decoy signature in the comment", mixed_members(), decoy},
        {"longest comment", mixed_members(), longest},
        {"zip64 end records", mixed_members(), zip64},
        // Directory beyond the tail window: read remotely.
        {"directory before the tail",
         {{"first", vt::pattern(200000, 4), "", ""}, {"second", "2", "", ""}},
         {}},
    };
    for (const Case &c : cases) {
        const std::string zip = make_zip(c.members, c.options);
        for (const char *strategy : kStrategies) {
            SCOPED_TRACE(std::string(c.what) + ", " + strategy);
            Outcome r = list(zip, strategy);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, listing(c.members));
            EXPECT_EQ(r.size, zip.size()) << r.err;
        }
    }
}

TEST_F(ZipListTest, LargeArchiveFetchesOnlyItsTailAndDirectory) {
    std::vector<Member> members;
    for (int i = 0; i < 400; ++i)
        members.push_back({"data/part-" + std::to_string(i) + std::string(60, '_') + ".bin",
                           vt::pattern(10000, unsigned(i)), "", ""});
    const std::string zip = make_zip(members, ZipOptions{"big", false, 0, 0});
    ASSERT_GT(zip.size(), 4000000u);
    for (const char *strategy : kStrategies) {
        SCOPED_TRACE(strategy);
        Outcome r = list(zip, strategy);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, listing(members));
        EXPECT_EQ(r.size, zip.size());
        // The 64 KiB window and a ~45 KiB directory out of 4 MB.
        EXPECT_GT(r.fetched, 0u) << r.err;
        EXPECT_LT(r.fetched, zip.size() * 3 / 100) << r.err;
    }
}

TEST_F(ZipListTest, RejectsWhatIsNotAnArchive) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    const std::vector<Member> two = {{"a", "1", "", ""}, {"b", "2", "", ""}};
    const std::string good = make_zip(two);
    // A comment length running past the end hides the only record.
    std::string cut = good;
    cut[cut.size() - 2] = 5;
    // A ZIP64 locator pointing at something that is not a ZIP64 end record.
    std::string bad64 = make_zip(two, ZipOptions{"", true, 0, 0});
    bad64[bad64.size() - 22 - 20 - 56] = 'X';
    const Case cases[] = {
        {"empty file", "", "no end record"},
        {"shorter than an end record", good.substr(good.size() - 21), "no end record"},
        {"no signature", vt::pattern(100000, 7), "no end record"},
        {"comment cut off", cut, "no end record"},
        {"directory past the end", make_zip(two, ZipOptions{"", false, 0, 1000}),
         "outside the archive"},
        {"entry count too high", make_zip(two, ZipOptions{"", false, 1, 0}),
         "corrupt central directory"},
        {"directory offset one byte early", make_zip(two, ZipOptions{"", false, 0, -1}),
         "corrupt central directory"},
        {"front of the archive cut off", good.substr(10), "outside the archive"},
        {"zip64 record missing", bad64, "bad ZIP64 end record"},
    };
    for (const Case &c : cases) {
        for (const char *strategy : kStrategies) {
            SCOPED_TRACE(std::string(c.what) + ", " + strategy);
            Outcome r = list(c.bytes, strategy);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.size, c.bytes.size()) << r.err;
        }
    }
}

TEST_F(ZipListTest, UsageErrorsExitWithTwo) {
    const std::string zip = write("a.zip", make_zip({{"a", "1", "", ""}}));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--fake-file", zip},
        {"--strategy", "random", "--fake-file", zip, "mem:a"},
        {"--fake-file", zip, "mem:a", "mem:b"},
        {"--unknown", "mem:a"},
        {"mem:a"},  // no bytes to serve
        {"--fake-file", dir_ + "/missing.zip", "mem:a"},
        {"--fake-file", zip, "http://example.invalid/a.zip"},  // bytes for mem: URLs only
        {"ftp://example.invalid/a.zip"},                       // no transport for ftp
    };
    for (const std::vector<std::string> &args : cases) {
        std::string line;
        for (const std::string &a : args) line += a + " ";
        SCOPED_TRACE(line);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("zip_list"), std::string::npos) << r.err;
    }
}

}  // namespace
