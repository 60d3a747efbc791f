// libvorn_stack over libvorn_curl and the test nginx: handles on one stack
// share one pool of connections and one cache of blocks, so the same reads
// through many handles reach nginx fewer times than through a stack each;
// the counts of the wire and the layer say what happened; prefetch fills
// the layer.
#include "fault_fixture.h"
#include "nginx_fixture.h"
#include "start_line.h"
#include "vorn_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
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

// The layer learns each answer's validator from libvorn_curl: with the
// transport's own change detection off, blocks of a resource cached before
// its ETag changed are never served beside blocks of the new version; the
// read fails with "resource changed".
TEST(StackNetwork, TheLayerRefusesBlocksOfAChangedResource) {
    ASSERT_TRUE(vn::fault_server().running());
    const std::string tag = vn::FaultServer::tag("stack-changed");
    const std::string header = "X-Test: " + tag;
    const char *hdr = header.c_str();
    const std::string url = vn::fault_server().url("/res/300000?conditionals=0");
    vorn_stack_options o{};
    o.layer = VORN_STACK_LAYER_ON;
    o.strategy = VORN_STACK_STRATEGY_BLOCK;
    o.network.no_change_detection = 1;
    vorn_stack *s = vorn_stack_new(&o, nullptr, 0);
    ASSERT_NE(s, nullptr);
    vorn_handle *h = nullptr;
    ASSERT_EQ(vorn_stack_open(s, url.c_str(), &hdr, 1, &h, nullptr, 0), VORN_OK);
    std::vector<unsigned char> buf(300000);
    size_t n = 0;
    ASSERT_EQ(vorn_read_at(h, 0, buf.data(), 8192, &n), VORN_OK) << vorn_last_error_msg(h);
    vorn_close(h);
    ASSERT_TRUE(vn::fault_server().bump(tag));
    ASSERT_EQ(vorn_stack_open(s, url.c_str(), &hdr, 1, &h, nullptr, 0), VORN_OK);
    EXPECT_NE(vorn_read_at(h, 0, buf.data(), buf.size(), &n), VORN_OK) << n << " bytes";
    EXPECT_NE(std::string(vorn_last_error_msg(h)).find("resource changed"), std::string::npos)
        << vorn_last_error_msg(h);
    vorn_close(h);
    vorn_stack_free(s);
}

// Stream-mode handles that miss the same blocks at once share the requests
// that fetch them: 16 handles reading the whole file together make a few
// requests for each block, not 16, and pull a few times the file, not 16.
TEST(StackNetwork, StreamHandlesMissingTheSameBlocksShareTheirFetches) {
    constexpr int kReaders = 16;
    const std::string tag = vn::unique_tag("stack-single-flight");
    const std::string header = "X-Test: " + tag;
    const char *hdr = header.c_str();
    const std::string url = server().url("/ranged/data.bin");
    const std::vector<unsigned char> &want = server().data();
    vorn_stack_options o{};
    o.layer = VORN_STACK_LAYER_ON;
    o.strategy = VORN_STACK_STRATEGY_STREAM;
    vorn_stack *s = vorn_stack_new(&o, nullptr, 0);
    ASSERT_NE(s, nullptr);
    std::vector<vorn_handle *> handles(kReaders, nullptr);
    for (vorn_handle *&h : handles)
        ASSERT_EQ(vorn_stack_open(s, url.c_str(), &hdr, 1, &h, nullptr, 0), VORN_OK);
    std::vector<int> wrong(kReaders, 0);
    std::vector<std::thread> threads;
    vt::StartLine line_up(kReaders);
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            std::vector<unsigned char> buf(want.size());
            line_up.arrive_and_wait();
            size_t got = 0, n = 0;
            while (got < buf.size() &&
                   vorn_read(handles[size_t(i)], buf.data() + got,
                             std::min<size_t>(65536, buf.size() - got), &n) == VORN_OK &&
                   n > 0)
                got += n;
            wrong[size_t(i)] = got != want.size() || std::memcmp(buf.data(), want.data(), got) != 0;
        });
    }
    for (std::thread &t : threads) t.join();
    for (vorn_handle *h : handles) vorn_close(h);
    vorn_stack_free(s);
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(wrong[size_t(i)], 0) << "reader " << i;

    // Each request's bytes on the wire: from its range's start, as many as
    // nginx sent.
    constexpr size_t kBlock = 4096;
    std::vector<int> fetched(want.size() / kBlock + 1, 0);
    uint64_t sent = 0;
    for (const vn::LogLine &l : server().log_for(tag, 1)) {
        if (l.method != "GET") continue;
        size_t start = 0;
        if (l.range.rfind("bytes=", 0) == 0) start = std::stoull(l.range.substr(6));
        sent += l.body_bytes_sent;
        for (size_t b = start / kBlock;
             b * kBlock < start + l.body_bytes_sent && b < fetched.size(); ++b)
            ++fetched[b];
    }
    EXPECT_LE(*std::max_element(fetched.begin(), fetched.end()), 4);
    EXPECT_LE(sent, 3 * want.size());
}

}  // namespace
