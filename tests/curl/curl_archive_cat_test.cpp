// The archive_cat example over http: archives of each format written here
// are served by the private nginx; the listing and the members' bytes equal
// what libarchive reads from the local bytes, and a zip listing leaves the
// member data unread.
#include "archive_cat_run.h"
#include "archive_writer.h"
#include "served_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using vt::ArchiveFormat;
using vt::ArchiveMember;

class CurlArchiveCatTest : public vn::ServedFilesTest {
protected:
    vt::ArchiveCatRun run(const std::vector<std::string> &args) const {
        return vt::run_archive_cat(args, dir_);
    }
};

TEST_F(CurlArchiveCatTest, ListsAndExtractsEachFormatLikeTheLocalFile) {
    const std::vector<ArchiveMember> members = {{"notes.txt", "over http\n"},
                                                {"data/big.bin", vt::noise(2500000, 11)},
                                                {"data/small.bin", vt::noise(5000, 12)}};
    for (ArchiveFormat f : {ArchiveFormat::kZip, ArchiveFormat::kSevenZip, ArchiveFormat::kTar,
                            ArchiveFormat::kTarGz}) {
        const std::string bytes = vt::make_archive(f, members);
        std::string listing;
        ASSERT_TRUE(vt::read_local(bytes, nullptr, &listing)) << vt::format_name(f);
        const std::string url = serve(std::string("archive.") + vt::format_name(f), bytes);
        for (const char *strategy : {"block", "stream"}) {
            SCOPED_TRACE(std::string(vt::format_name(f)) + ", " + strategy);
            vt::ArchiveCatRun r = run({"--strategy", strategy, url});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, listing);
            EXPECT_EQ(r.size, int64_t(bytes.size())) << r.err;
            for (const ArchiveMember &m : members) {
                SCOPED_TRACE(m.name);
                r = run({"--strategy", strategy, url, m.name});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(r.out == m.data) << r.out.size() << " of " << m.data.size() << " bytes";
            }
        }
    }
}

TEST_F(CurlArchiveCatTest, ZipListingLeavesTheMemberDataUnread) {
    std::vector<ArchiveMember> members;
    for (int i = 0; i < 60; ++i)
        members.push_back({"part-" + std::to_string(i) + ".bin", vt::noise(200000, uint32_t(i))});
    const std::string bytes = vt::make_archive(ArchiveFormat::kZip, members);
    vt::ArchiveCatRun r = run({serve("many.zip", bytes)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, vt::names(members));
    EXPECT_GT(r.fetched, 0u) << r.err;
    EXPECT_LT(r.fetched, bytes.size() / 20) << r.err;
    // One request per local header; a few growing reads for the format
    // bids at the front (up to 48 KiB), the end record and the directory.
    EXPECT_LE(r.requests, members.size() + 16) << r.err;
}

// Over http the example reads through the cache layer unless told not to:
// then its closing lines say what the layer asked of the server, and that is
// what nginx logged; without it, nginx logged the handle's own requests.
// Members of 50 KB put the local headers closer than what the link carries
// in one round trip on loopback: the layer may read through the member data
// between them then, but never more than the archive, in fewer requests.
TEST_F(CurlArchiveCatTest, ReadsThroughTheCacheLayerByDefault) {
    for (size_t member_size : {size_t(200000), size_t(50000)}) {
        SCOPED_TRACE("members of " + std::to_string(member_size) + " bytes");
        std::vector<ArchiveMember> members;
        for (int i = 0; i < 30; ++i)
            members.push_back(
                {"m-" + std::to_string(i) + ".bin", vt::noise(member_size, uint32_t(i))});
        const std::string bytes = vt::make_archive(ArchiveFormat::kZip, members);
        static const std::regex layer_line(
            "through the cache layer: ([0-9]+) requests, ([0-9]+) bytes");
        for (bool layered : {true, false}) {
            SCOPED_TRACE(layered ? "with the layer" : "--no-cache-layer");
            const std::string name =
                std::to_string(member_size) + (layered ? "-layered.zip" : "-unlayered.zip");
            const std::string url = serve(name, bytes);
            std::vector<std::string> args = {url};
            if (!layered) args.insert(args.begin(), "--no-cache-layer");
            vt::ArchiveCatRun r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, vt::names(members));
            vn::server().log_for("flush", 0);  // waits until nginx has logged everything before
            uint64_t logged = 0;
            for (const vn::LogLine &l : vn::server().read_log())
                logged += l.uri == "/ranged/" + name;
            std::smatch m;
            ASSERT_EQ(std::regex_search(r.err, m, layer_line), layered) << r.err;
            if (layered) {
                EXPECT_EQ(logged, std::stoull(m[1])) << r.err;
                EXPECT_LE(logged, r.requests) << r.err;
                // A local header's blocks (4 KiB each) per member and the end
                // record with the directory, or, read through, the archive.
                EXPECT_LE(std::stoull(m[2]),
                          std::max(members.size() * 3 * 4096 + 65536, bytes.size() + 65536))
                    << r.err;
                EXPECT_LE(std::stoull(m[1]), r.requests) << r.err;
            } else {
                EXPECT_EQ(logged, r.requests) << r.err;
            }
        }
    }
}

TEST_F(CurlArchiveCatTest, FailuresExitWithOne) {
    const std::string junk = serve("junk.bin", vt::noise(100000, 3));
    for (const std::string &url :
         {junk, vn::server().url("/missing/none.zip"), vn::server().refused_url()}) {
        SCOPED_TRACE(url);
        vt::ArchiveCatRun r = run({url});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("archive_cat: ", 0), 0u) << r.err;
    }
}

}  // namespace
