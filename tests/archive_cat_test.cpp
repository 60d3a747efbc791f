// The archive_cat example on the simulated transport: for archives of each
// format written here, its listing and each member's bytes equal what
// libarchive reads from the local bytes, a zip listing leaves the member
// data unread, and a faulty server ends in an error exit, never in wrong
// output.
#include "archive_cat_run.h"
#include "archive_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn.h"

namespace {

using vt::ArchiveFormat;
using vt::ArchiveMember;

constexpr ArchiveFormat kFormats[] = {ArchiveFormat::kZip, ArchiveFormat::kSevenZip,
                                      ArchiveFormat::kTar, ArchiveFormat::kTarGz};

// An empty member, small ones, one larger than the example's largest read,
// and names in directories.
std::vector<ArchiveMember> sample_members() {
    return {{"readme.txt", "hello, remote archive\n"},
            {"empty", ""},
            {"data/big.bin", vt::noise(1500000, 1)},
            {"data/sub/small.bin", vt::noise(3000, 2)},
            {"last.bin", vt::noise(70000, 3)}};
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(b, e - b));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool is_beginning_of(const std::string &part, const std::string &whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

class ArchiveCatTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn_archive_cat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    vt::ArchiveCatRun run(const std::vector<std::string> &args) const {
        return vt::run_archive_cat(args, dir_);
    }

    std::string dir_;
};

TEST_F(ArchiveCatTest, ListsAndExtractsEachFormatLikeTheLocalFile) {
    const std::vector<ArchiveMember> members = sample_members();
    for (ArchiveFormat f : kFormats) {
        const std::string bytes = vt::make_archive(f, members);
        ASSERT_FALSE(bytes.empty()) << vt::format_name(f);
        const std::string file = write(std::string("a.") + vt::format_name(f), bytes);
        std::string local;
        ASSERT_TRUE(vt::read_local(bytes, nullptr, &local));
        // 7z keeps the empty member after the others.
        ASSERT_EQ(sorted_lines(local), sorted_lines(vt::names(members))) << vt::format_name(f);
        for (const char *strategy : {"block", "stream"}) {
            SCOPED_TRACE(std::string(vt::format_name(f)) + ", " + strategy);
            vt::ArchiveCatRun r = run({"--strategy", strategy, "--fake-file", file, "mem:a"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, local);
            EXPECT_EQ(r.size, int64_t(bytes.size())) << r.err;
            for (const ArchiveMember &m : members) {
                SCOPED_TRACE(m.name);
                std::string want;
                ASSERT_TRUE(vt::read_local(bytes, m.name.c_str(), &want));
                ASSERT_EQ(want, m.data);
                r = run({"--strategy", strategy, "--fake-file", file, "mem:a", m.name});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(r.out == want)
                    << "member bytes differ: " << r.out.size() << " of " << want.size() << " bytes";
            }
        }
    }
}

TEST_F(ArchiveCatTest, ZipListingLeavesTheMemberDataUnread) {
    // About 12 MB of members; the listing reads the end record, the central
    // directory, and one small read per member for its local header.
    std::vector<ArchiveMember> members;
    for (int i = 0; i < 80; ++i)
        members.push_back({"part/" + std::to_string(i) + ".bin", vt::noise(150000, uint32_t(i))});
    const std::string bytes = vt::make_archive(ArchiveFormat::kZip, members);
    ASSERT_FALSE(bytes.empty());
    const std::string file = write("many.zip", bytes);
    vt::ArchiveCatRun r = run({"--fake-file", file, "mem:many.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, vt::names(members));
    EXPECT_GT(r.fetched, 0u) << r.err;
    EXPECT_LT(r.fetched, bytes.size() / 20) << r.err;
    // One request per local header; a few growing reads for the format
    // bids at the front (up to 48 KiB), the end record and the directory.
    EXPECT_LE(r.requests, members.size() + 16) << r.err;
}

// Every fault flag of the simulated transport, on every format, listing and
// extracting, in both modes: the run either succeeds with exactly the local
// output, or exits 1 with a message, having written at most the beginning of
// the right output. Flags that leave the bytes intact must succeed; flags
// that make every request fail must fail. A server that consistently says
// the resource ends early is believed: a tar, which needs no end marker,
// then lists fewer members, but never other ones.
TEST_F(ArchiveCatTest, FaultsEndInAnErrorNeverInWrongOutput) {
    enum Expect { kSucceeds, kFails, kEither, kShorterListing };
    struct Case {
        const char *name;
        int flags;
        Expect expect;
    };
    const Case cases[] = {
        {"trickle", VORN_FAKE_TRICKLE, kSucceeds},
        {"no_accept_ranges", VORN_FAKE_NO_ACCEPT_RANGES, kSucceeds},
        {"truncate", VORN_FAKE_TRUNCATE, kEither},
        {"short_entity_length", VORN_FAKE_SHORT_ENTITY_LENGTH, kShorterListing},
        {"wrong_entity_length", VORN_FAKE_WRONG_ENTITY_LENGTH, kEither},
        {"unknown_length", VORN_FAKE_UNKNOWN_LENGTH, kEither},
        {"ignore_range", VORN_FAKE_IGNORE_RANGE, kEither},
        {"ignore_range_advertised", VORN_FAKE_IGNORE_RANGE_ADVERTISED, kEither},
        {"always_416", VORN_FAKE_ALWAYS_416, kFails},
        {"not_found", VORN_FAKE_NOT_FOUND, kFails},
        {"timeout", VORN_FAKE_TIMEOUT, kFails},
        {"dns_fail", VORN_FAKE_DNS_FAIL, kFails},
        {"refused", VORN_FAKE_REFUSED, kFails},
    };
    const std::vector<ArchiveMember> members = sample_members();
    const char *big = "data/big.bin";
    for (ArchiveFormat f : kFormats) {
        const std::string bytes = vt::make_archive(f, members);
        std::string listing, data;
        ASSERT_TRUE(vt::read_local(bytes, nullptr, &listing));
        ASSERT_TRUE(vt::read_local(bytes, big, &data));
        const std::string file = write(std::string("f.") + vt::format_name(f), bytes);
        for (const Case &c : cases) {
            for (const char *strategy : {"block", "stream"}) {
                for (const char *member : {static_cast<const char *>(nullptr), big}) {
                    SCOPED_TRACE(std::string(vt::format_name(f)) + ", " + c.name + ", " + strategy +
                                 (member ? ", extract" : ", list"));
                    std::vector<std::string> args = {"--strategy",   strategy,
                                                     "--fake-file",  file,
                                                     "--fake-flags", std::to_string(c.flags),
                                                     "mem:f"};
                    if (member) args.push_back(member);
                    const std::string &want = member ? data : listing;
                    vt::ArchiveCatRun r = run(args);
                    if (r.status == 0 && c.expect == kShorterListing && !member) {
                        EXPECT_TRUE(is_beginning_of(r.out, want)) << "members not in the archive";
                    } else if (r.status == 0) {
                        EXPECT_NE(c.expect, kFails) << r.err;
                        EXPECT_TRUE(r.out == want) << "wrong output with exit status 0";
                    } else {
                        EXPECT_NE(c.expect, kSucceeds) << r.err;
                        EXPECT_EQ(r.status, 1) << r.err;
                        EXPECT_EQ(r.err.rfind("archive_cat: ", 0), 0u) << r.err;
                        EXPECT_TRUE(is_beginning_of(r.out, want))
                            << "output before the failure is not a beginning of the right one";
                    }
                }
            }
        }
    }
}

TEST_F(ArchiveCatTest, BadArchivesMembersAndUsage) {
    const std::string zip = write("a.zip", vt::make_archive(ArchiveFormat::kZip, sample_members()));
    const std::string junk = write("junk.bin", vt::noise(100000, 9));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {{"--fake-file", zip, "mem:a", "no/such/member"}, 1, "no member named no/such/member"},
        {{"--fake-file", junk, "mem:junk"}, 1, "archive_cat: "},
        {{"--fake-file", dir_ + "/missing", "mem:a"}, 2, "cannot read"},
        {{"mem:a"}, 2, "needs --fake-file"},
        {{"--fake-flags", "8", "http://127.0.0.1:1/a.zip"}, 2, "mem: URLs only"},
        {{"ftp://example/a.zip"}, 2, "'ftp:' is not supported"},
        {{}, 2, "usage:"},
        {{"--strategy", "fast", "--fake-file", zip, "mem:a"}, 2, "usage:"},
        {{"--fake-flags", "x", "--fake-file", zip, "mem:a"}, 2, "usage:"},
        {{"--fake-file", zip, "mem:a", "m", "extra"}, 2, "usage:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(vt::join(c.args));
        vt::ArchiveCatRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
