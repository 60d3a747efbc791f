// A fixture for tests that serve files of their own from the private nginx
// and run a program in a scratch folder: serve() puts bytes under /ranged/
// and returns their URL; the files and the folder go at the end of the test.
#pragma once

#include "nginx_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vn {

class ServedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn_served_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string &f : served_) std::remove(f.c_str());
        std::remove((dir_ + "/stdout").c_str());
        std::remove((dir_ + "/stderr").c_str());
        rmdir(dir_.c_str());
    }

    // Puts bytes in the server's tree under /ranged/NAME and returns its URL.
    std::string serve(const std::string &name, const std::string &bytes) {
        const std::string file = server().www_dir() + "/ranged/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        served_.push_back(file);
        return server().url("/ranged/" + name);
    }

    std::string dir_;  // the scratch folder programs run in
    std::vector<std::string> served_;
};

}  // namespace vn
