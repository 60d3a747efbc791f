// /vsivorn/ inside one process, through GDAL's file API on mem: names (the
// simulated transport, serving a generated file): stat, positions and the
// end-of-file flag as GDAL's own files keep them, multi-range reads with
// long touching spans cut in pieces, the same from several threads at once
// (this test also runs under ThreadSanitizer), and what is refused.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_file;  // the local file mem: names serve
std::vector<unsigned char> g_data;
const std::string kName = "/vsivorn/mem:data.bin";

class VsivornFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vorn_vsivorn_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_file = std::string(tmpl) + "/data.bin";
        g_data.resize(3 * 1024 * 1024 + 777);
        uint32_t s = 99;
        for (unsigned char &b : g_data) b = (s = s * 1664525u + 1013904223u) >> 24;
        FILE *f = std::fopen(g_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(g_data.data(), 1, g_data.size(), f), g_data.size());
        std::fclose(f);
        CPLSetConfigOption("VSIVORN_FAKE_FILE", g_file.c_str());
        void *plugin = dlopen(VORN_GDAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        auto reg = reinterpret_cast<void (*)()>(dlsym(plugin, "GDALRegisterMe"));
        ASSERT_NE(reg, nullptr);
        reg();
    }
    static void TearDownTestSuite() {
        std::remove(g_file.c_str());
        rmdir(g_file.substr(0, g_file.rfind('/')).c_str());
    }
};

TEST_F(VsivornFile, StatKnowsTheServedNameOnly) {
    VSIStatBufL st;
    ASSERT_EQ(VSIStatL(kName.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), g_data.size());
    EXPECT_TRUE(VSI_ISREG(st.st_mode));
    EXPECT_NE(VSIStatL("/vsivorn/mem:data.bin.aux.xml", &st), 0);
    EXPECT_NE(VSIStatL("/vsivorn/ftp://127.0.0.1/data.bin", &st), 0);
}

// Positions and the end-of-file flag: set only by a read that ran short,
// cleared by a seek; a seek past the end is allowed and reads nothing.
TEST_F(VsivornFile, ReadsSeeksAndTheEnd) {
    VSILFILE *f = VSIFOpenL(kName.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const vsi_l_offset size = g_data.size();
    struct Step {
        vsi_l_offset seek;
        int whence;
        size_t len;
        size_t got;  // bytes the read gives
        bool eof;    // after the read
    } steps[] = {
        {0, SEEK_SET, 100, 100, false},
        {50, SEEK_CUR, 4000, 4000, false},  // from 150
        {size - 10, SEEK_SET, 10, 10, false},
        {size - 10, SEEK_SET, 11, 10, true},
        {0, SEEK_END, 1, 0, true},
        {size + 5000, SEEK_SET, 8, 0, true},
        {1 << 20, SEEK_SET, 2 << 20, 2 << 20, false},
    };
    std::vector<unsigned char> buf;
    for (const Step &s : steps) {
        ASSERT_EQ(VSIFSeekL(f, s.seek, s.whence), 0);
        const vsi_l_offset at = VSIFTellL(f);
        EXPECT_FALSE(VSIFEofL(f)) << at;
        buf.assign(s.len, 0);
        EXPECT_EQ(VSIFReadL(buf.data(), 1, s.len, f), s.got) << at;
        EXPECT_EQ(VSIFTellL(f), at + s.got);
        EXPECT_EQ(VSIFEofL(f) != 0, s.eof) << at;
        for (size_t i = 0; i < s.got; ++i) ASSERT_EQ(buf[i], g_data[at + i]) << at + i;
    }
    // Counted in records, a short read gives the whole records only.
    ASSERT_EQ(VSIFSeekL(f, size - 10, SEEK_SET), 0);
    EXPECT_EQ(VSIFReadL(buf.data(), 4, 3, f), 2u);
    EXPECT_EQ(VSIFCloseL(f), 0);
}

// The ranges GDAL asks at once: long touching spans, short ones, one at the
// very end, out of order; each buffer gets its own bytes.
bool read_ranges_match(VSILFILE *f) {
    const vsi_l_offset size = g_data.size();
    const std::vector<std::pair<vsi_l_offset, size_t>> ranges = {
        {0, 1 << 20}, {1 << 20, 1 << 20},  {(2 << 20) + 5, 300},
        {17, 1},      {size - 4096, 4096}, {100000, 700000},
    };
    std::vector<std::vector<unsigned char>> bufs;
    std::vector<void *> ptrs;
    std::vector<vsi_l_offset> offsets;
    std::vector<size_t> sizes;
    for (const auto &r : ranges) bufs.emplace_back(r.second, 0);
    for (size_t i = 0; i < ranges.size(); ++i) {
        ptrs.push_back(bufs[i].data());
        offsets.push_back(ranges[i].first);
        sizes.push_back(ranges[i].second);
    }
    if (VSIFReadMultiRangeL(int(ranges.size()), ptrs.data(), offsets.data(), sizes.data(), f) != 0)
        return false;
    for (size_t i = 0; i < ranges.size(); ++i)
        for (size_t j = 0; j < sizes[i]; ++j)
            if (bufs[i][j] != g_data[offsets[i] + j]) return false;
    return true;
}

TEST_F(VsivornFile, MultiRangeReadsGiveEachRangeItsBytes) {
    VSILFILE *f = VSIFOpenL(kName.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(read_ranges_match(f));
    // A range past the end fails the call.
    unsigned char b[16];
    void *p = b;
    const vsi_l_offset at = g_data.size() - 8;
    const size_t len = sizeof b;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    EXPECT_EQ(VSIFReadMultiRangeL(1, &p, &at, &len, f), -1);
    CPLPopErrorHandler();
    VSIFCloseL(f);
}

TEST_F(VsivornFile, ThreadsReadAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> ok(6, 0);
    for (size_t t = 0; t < ok.size(); ++t)
        threads.emplace_back([t, &ok] {
            VSILFILE *f = VSIFOpenL(kName.c_str(), "rb");
            if (f == nullptr) return;
            ok[t] = read_ranges_match(f) && read_ranges_match(f);
            VSIFCloseL(f);
        });
    for (std::thread &t : threads) t.join();
    for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

TEST_F(VsivornFile, WritingIsRefused) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    for (const char *mode : {"wb", "ab", "r+b"})
        EXPECT_EQ(VSIFOpenL(kName.c_str(), mode), nullptr) << mode;
    CPLPopErrorHandler();
}

}  // namespace
