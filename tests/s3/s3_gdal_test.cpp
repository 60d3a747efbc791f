// GDAL's own programs on /vsivorn/s3:// names, with the keys and the store
// in GDAL's AWS_* options (set here in the environment, where GDAL reads
// them): gdalinfo reads a GeoTIFF from the test store as it reads the local
// file, and a refused secret ends it with the store's named error and no
// secret in its output.
#include "s3_fixture.h"
#include "test_store.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace vs3;

std::string bin(const std::string &program) { return std::string(VORN_GDAL_BIN) + "/" + program; }

class S3Gdal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vorn_s3_gdal.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        {
            FILE *f = fopen((dir_ + "/grid.asc").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "ncols 300\nnrows 200\nxllcorner 0\nyllcorner 0\ncellsize 1\n");
            for (int r = 0; r < 200; ++r)
                for (int c = 0; c < 300; ++c) fprintf(f, c == 299 ? "%d\n" : "%d ", (r * c) % 251);
            fclose(f);
        }
        setenv("GDAL_DRIVER_PATH", VORN_GDAL_PLUGIN_DIR, 1);
        vt::Outcome made = vt::run_process({bin("gdal_translate"), "-q", "-of", "COG", "-co",
                                            "BLOCKSIZE=64", dir_ + "/grid.asc", dir_ + "/cog.tif"},
                                           dir_);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string err;
        store_ = new S3Store;
        ASSERT_TRUE(store_->start({"--key", std::string(kKeyId) + ":" + kSecret, "--object",
                                   "bkt/maps/cog.tif=" + dir_ + "/cog.tif"},
                                  &err))
            << err;
        setenv("AWS_S3_ENDPOINT", store_->endpoint().substr(strlen("http://")).c_str(), 1);
        setenv("AWS_HTTPS", "NO", 1);
        setenv("AWS_VIRTUAL_HOSTING", "FALSE", 1);
        setenv("AWS_ACCESS_KEY_ID", kKeyId, 1);
    }
    static void TearDownTestSuite() {
        delete store_;
        std::filesystem::remove_all(dir_);
    }
    // gdalinfo -checksum on name, the secret given as AWS_SECRET_ACCESS_KEY.
    static vt::Outcome info(const std::string &name, const char *secret) {
        setenv("AWS_SECRET_ACCESS_KEY", secret, 1);
        return vt::run_process({bin("gdalinfo"), "-checksum", name}, dir_);
    }
    static std::string dir_;
    static S3Store *store_;
};
std::string S3Gdal::dir_;
S3Store *S3Gdal::store_;

// gdalinfo's output without the lines that name the file itself.
std::string without_names(const std::string &out) {
    std::string kept;
    size_t b = 0;
    while (b < out.size()) {
        size_t e = out.find('\n', b);
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(b, e - b);
        if (line.find("Files:") == std::string::npos && line.find("cog.tif") == std::string::npos)
            kept += line + "\n";
        b = e + 1;
    }
    return kept;
}

TEST_F(S3Gdal, GdalinfoReadsTheObjectAsTheLocalFile) {
    const vt::Outcome local = info(dir_ + "/cog.tif", kSecret);
    ASSERT_EQ(local.status, 0) << local.err;
    const vt::Outcome remote = info("/vsivorn/s3://bkt/maps/cog.tif", kSecret);
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(without_names(remote.out), without_names(local.out));
    EXPECT_NE(remote.out.find("Checksum="), std::string::npos);
    // Every request was signed and verified; GDAL's looks for siblings
    // (cog.tif.aux.xml, ...) are not found, as with any store.
    for (const vs3::Seen &s : store_->seen())
        EXPECT_TRUE(s.status < 400 || s.code == "NoSuchKey") << s.path << " " << s.code;
}

TEST_F(S3Gdal, ARefusedSecretIsNamedWithoutSecrets) {
    const vt::Outcome r = info("/vsivorn/s3://bkt/maps/cog.tif", kWrongSecret);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("SignatureDoesNotMatch"), std::string::npos) << r.err;
    expect_no_secret(r.out + r.err);
}

}  // namespace
