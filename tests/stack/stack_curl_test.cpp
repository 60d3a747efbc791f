// libvorn_stack over libvorn_curl and the test nginx: handles on one stack
// share one pool of connections and one cache of blocks, so the same reads
// through many handles reach nginx fewer times than through a stack each;
// the counts of the wire and the layer say what happened; prefetch fills
// the layer.
#include "nginx_fixture.h"
#include "vorn_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vn::server;

constexpr int kHandles = 6;

// Reads the same 64 KiB from the middle of the file through each handle,
// checking every byte.
void read_middle(vorn_handle *h) {
    std::vector<unsigned char> buf(65536);
    size_t n = 0;
    ASSERT_EQ(vorn_read_at(h, 500000, buf.data(), buf.size(), &n), VORN_OK)
        << vorn_last_error_msg(h);
    ASSERT_EQ(n, buf.size());
    EXPECT_EQ(std::memcmp(buf.data(), server().data().data() + 500000, n), 0);
}

struct Seen {
    size_t requests = 0;       // in nginx's log
    uint64_t connections = 0;  // opened, over every stack
};

// Runs kHandles handles, each on a stack of its own or all on one.
Seen run_handles(bool shared, int32_t layer) {
    const std::string tag = vn::unique_tag(shared ? "stack-shared" : "stack-apart");
    const std::string header = "X-Test: " + tag;
    const char *hdr = header.c_str();
    const std::string url = server().url("/ranged/data.bin");
    vorn_stack_options o{};
    o.layer = layer;
    std::vector<vorn_stack *> stacks;
    for (int i = 0; i < (shared ? 1 : kHandles); ++i)
        stacks.push_back(vorn_stack_new(&o, nullptr, 0));
    for (int i = 0; i < kHandles; ++i) {
        vorn_handle *h = nullptr;
        char err[256] = "";
        EXPECT_EQ(
            vorn_stack_open(stacks[shared ? 0 : i], url.c_str(), &hdr, 1, &h, err, sizeof err),
            VORN_OK)
            << err;
        if (h != nullptr) read_middle(h);
        vorn_close(h);
    }
    Seen seen;
    for (vorn_stack *s : stacks) {
        vorn_stack_counts c{};
        EXPECT_EQ(vorn_stack_stats(s, &c), VORN_OK);
        EXPECT_EQ(c.has_wire, 1);
        EXPECT_EQ(c.has_layer, layer == VORN_STACK_LAYER_OFF ? 0 : 1);
        EXPECT_GT(c.wire.requests, 0u);
        seen.connections += c.wire.connections;
        vorn_stack_free(s);
    }
    seen.requests = server().log_for(tag, 1).size();
    return seen;
}

TEST(StackNetwork, HandlesOnOneStackShareItsLayer) {
    const Seen shared = run_handles(true, VORN_STACK_LAYER_AUTO);
    const Seen apart = run_handles(false, VORN_STACK_LAYER_AUTO);
    EXPECT_LT(shared.requests, apart.requests);
    EXPECT_LT(shared.connections, apart.connections);
    // Without the layer each handle asks for its own bytes.
    EXPECT_GE(run_handles(true, VORN_STACK_LAYER_OFF).requests, size_t(kHandles));
}

TEST(StackNetwork, PrefetchFillsTheLayer) {
    vorn_stack_options o{};
    o.strategy = VORN_STACK_STRATEGY_BLOCK;
    o.block_cache_size = 16384;
    vorn_stack *s = vorn_stack_new(&o, nullptr, 0);
    ASSERT_NE(s, nullptr);
    const std::string url = server().url("/ranged/data.bin");
    vorn_cache_range r = {100000, 200000};
    ASSERT_EQ(vorn_stack_prefetch(s, url.c_str(), nullptr, 0, &r, 1), VORN_OK);
    vorn_stack_counts before{};
    ASSERT_EQ(vorn_stack_stats(s, &before), VORN_OK);
    EXPECT_GE(before.layer.prefetched_bytes, 200000u);
    vorn_handle *h = nullptr;
    ASSERT_EQ(vorn_stack_open(s, url.c_str(), nullptr, 0, &h, nullptr, 0), VORN_OK);
    std::vector<unsigned char> buf(50000);
    size_t n = 0;
    ASSERT_EQ(vorn_read_at(h, 120000, buf.data(), buf.size(), &n), VORN_OK);
    EXPECT_EQ(std::memcmp(buf.data(), server().data().data() + 120000, n), 0);
    vorn_close(h);
    vorn_stack_counts after{};
    ASSERT_EQ(vorn_stack_stats(s, &after), VORN_OK);
    EXPECT_GT(after.layer.hits, before.layer.hits);
    EXPECT_EQ(after.wire.requests, before.wire.requests);
    vorn_stack_free(s);
}

}  // namespace
