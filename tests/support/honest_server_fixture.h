// A test fixture: one handle on an honest range server (the script
// transport) of pattern bytes, with reads checked against the resource and
// every response checked closed exactly once at the end.
#pragma once

#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {

class HonestServerTest : public ::testing::Test {
protected:
    void open_on(size_t size, int strategy, unsigned seed, const char *url) {
        data = pattern(size, seed);
        t.serve(data);
        b = t.backend();
        h = vorn_open(&b, url);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), 0);
    }
    void TearDown() override {
        vorn_close(h);
        EXPECT_TRUE(t.each_closed_once());
        EXPECT_EQ(t.open_now(), 0);
    }
    // Reads len at the position and checks the bytes against the resource.
    Got read_checked(size_t len) {
        int64_t at = vorn_position(h);
        Got g = read_n(h, len);
        EXPECT_LE(g.n, len);
        if (g.n <= len && at >= 0 && static_cast<size_t>(at) + g.n <= data.size()) {
            EXPECT_EQ(g.bytes, data.substr(static_cast<size_t>(at), g.n)) << "read at " << at;
        }
        return g;
    }
    size_t nreq() const { return t.requests.size(); }

    ScriptTransport t;
    vorn_backend b{};
    vorn_handle *h = nullptr;
    std::string data;
};

}  // namespace vt
