/*
 * Writes one object of 300000 pseudo-random bytes to a temporary directory and starts two stores
 * that serve it under several names. Both get the same arguments, except that the second also gets
 * a clock skew. A GoogleTest global environment does this before the first test and undoes it
 * after the last. The accessors at the end return what SetUp left in the globals, so they may be
 * called only while tests run, not from static initialisers.
 */
#include "test_store.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <random>

namespace vs3 {
namespace {

std::vector<unsigned char> g_object;
std::string g_dir;
S3Store *g_store, *g_skewed;

class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/vorn_s3_objects.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
        std::mt19937 rng(7);
        g_object.resize(300000);
        for (unsigned char &c : g_object) c = static_cast<unsigned char>(rng());
        const std::string obj = g_dir + "/obj.bin";
        FILE *f = fopen(obj.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(g_object.data(), 1, g_object.size(), f);
        fclose(f);
        const std::vector<std::string> common = {
            "--key",      std::string(kKeyId) + ":" + kSecret,
            "--key",      std::string(kTempId) + ":" + kTempSecret + ":" + kToken,
            "--key",      std::string(kOldId) + ":" + kOldSecret + ":" + kOldToken,
            "--expired",  kOldToken,
            "--object",   "bkt/dir/obj.bin=" + obj,
            "--object",   "bkt/busy.bin=" + obj,
            "--object",   "bkt/broken.bin=" + obj,
            "--busy",     "bkt/busy.bin",
            "--break",    "bkt/broken.bin=70000",
            "--redirect", "bkt/away=plain:bkt/dir/obj.bin",
            "--redirect", "bkt/hop=store:bkt/dir/obj.bin"};
        std::string err;
        g_store = new S3Store;
        ASSERT_TRUE(g_store->start(common, &err)) << err;
        std::vector<std::string> skewed = common;
        skewed.insert(skewed.end(), {"--skew", "3600"});
        g_skewed = new S3Store;
        ASSERT_TRUE(g_skewed->start(skewed, &err)) << err;
    }
    void TearDown() override {
        delete g_store;
        delete g_skewed;
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of it, so nothing here deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace

const std::vector<unsigned char> &object() { return g_object; }
S3Store &store() { return *g_store; }
S3Store &skewed_store() { return *g_skewed; }

void expect_no_secret(const std::string &text) {
    for (const char *s : {kSecret, kTempSecret, kToken, kOldSecret, kOldToken, kKeyId, kTempId,
                          kOldId, kWrongSecret})
        EXPECT_EQ(text.find(s), std::string::npos) << text;
}

}  // namespace vs3
