// One libcurl transport shared by handles on several threads, one handle per
// thread, against the test nginx: each thread runs a fixed-seed mix of
// reads, positional reads, seeks and strategy switches, and every byte must
// be the file's. Built with ThreadSanitizer, a data race fails the run too.
#include "nginx_fixture.h"
#include "start_line.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vn::LogLine;
using vn::server;

constexpr int kThreads = 8;
constexpr int kOps = 80;

using vt::StartLine;

// What one thread saw: a count of faults and the first described, and the
// requests its handle made.
struct Findings {
    int bad = 0;
    std::string first;
    uint64_t requests = 0;
    int reads = 0, seeks = 0, switches = 0;
    void note(const std::string &what) {
        if (bad++ == 0) first = what;
    }
};

void run_mix(const vorn_backend *b, const std::string &tag, int index, Findings *f,
             StartLine *start) {
    const std::vector<unsigned char> &data = server().data();
    const int64_t N = int64_t(data.size());
    const std::string header = "X-Test: " + tag;
    const char *hdr = header.c_str();
    vorn_handle *h = vorn_open_with_headers(b, server().url("/ranged/data.bin").c_str(), &hdr, 1);
    start->arrive_and_wait();
    if (!h) {
        f->note("vorn_open failed");
        return;
    }
    std::mt19937_64 rng(7000 + uint64_t(index));
    int strategy = index % 2;
    vorn_set_strategy(h, strategy);
    int64_t pos = 0;  // where the handle must stand
    std::vector<unsigned char> buf(70000);

    // Reads n bytes at off (positional) or at pos, looping over short
    // reads, and checks them against the file.
    auto check_read = [&](bool positional, int64_t off, size_t n, int op) {
        size_t got = 0;
        while (got < n) {
            size_t k = 0;
            int rc = positional ? vorn_read_at(h, off + int64_t(got), buf.data() + got, n - got, &k)
                                : vorn_read(h, buf.data() + got, n - got, &k);
            got += k;
            if (rc != 0) {
                f->note("op " + std::to_string(op) + ": read failed: " + vorn_last_error_msg(h));
                return false;
            }
            if (k == 0) break;
        }
        const int64_t want = off >= N ? 0 : std::min<int64_t>(int64_t(n), N - off);
        if (int64_t(got) != want) {
            f->note("op " + std::to_string(op) + ": " + std::to_string(got) + " bytes at " +
                    std::to_string(off) + ", want " + std::to_string(want));
            return false;
        }
        if (got > 0 && memcmp(buf.data(), data.data() + off, got) != 0) {
            f->note("op " + std::to_string(op) + ": other bytes at " + std::to_string(off));
            return false;
        }
        return true;
    };

    for (int op = 0; op < kOps && f->bad == 0; ++op) {
        const unsigned choice = unsigned(rng() % 10);
        // Mostly small reads, now and then a long one that bypasses the
        // block cache or crosses a large part of the file.
        const size_t n = 1 + size_t(rng() % (rng() % 8 == 0 ? buf.size() : 9000));
        if (choice == 0) {
            strategy = 1 - strategy;
            if (vorn_set_strategy(h, strategy) != 0) f->note("vorn_set_strategy failed");
            ++f->switches;
        } else if (choice < 4) {
            // Offsets inside the file: in stream mode a reopen past its
            // end is a 416, which the core reports.
            const int64_t off = int64_t(rng() % uint64_t(N));
            if (!check_read(true, off, n, op)) break;
            // Block mode puts the position back; stream mode leaves it
            // after the bytes read, in step with its stream.
            if (strategy != 0) pos = std::min(off + int64_t(n), N);
            ++f->reads;
        } else if (choice < 7) {
            if (!check_read(false, pos, n, op)) break;
            pos = pos >= N ? pos : std::min(pos + int64_t(n), N);
            ++f->reads;
        } else {
            // Targets inside the file, from each base: forward skips,
            // backward reopens and long jumps.
            const int64_t target = int64_t(rng() % uint64_t(N));
            const int whence = int(rng() % 3);
            const int64_t offset = whence == 0 ? target : whence == 1 ? target - pos : target - N;
            if (vorn_seek(h, offset, whence) != 0) {
                f->note("op " + std::to_string(op) + ": seek failed: " + vorn_last_error_msg(h));
                break;
            }
            pos = target;
            ++f->seeks;
        }
        if (vorn_position(h) != pos) {
            f->note("op " + std::to_string(op) + ": position " + std::to_string(vorn_position(h)) +
                    ", want " + std::to_string(pos));
            break;
        }
    }
    f->requests = vorn_stat_requests(h);
    vorn_close(h);
}

TEST(CurlThreads, HandlesOnManyThreadsShareOneTransport) {
    ASSERT_TRUE(server().running()) << "the test nginx is not running";
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);

    std::vector<std::string> tags;
    for (int i = 0; i < kThreads; ++i)
        tags.push_back(vn::unique_tag("threads-" + std::to_string(i)));
    std::vector<Findings> found(kThreads);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(run_mix, &b, tags[i], i, &found[i], &start);
    for (std::thread &t : threads) t.join();

    uint64_t requests = 0;
    for (int i = 0; i < kThreads; ++i) {
        const Findings &f = found[i];
        EXPECT_EQ(f.bad, 0) << "thread " << i << ": " << f.first;
        // The mix took every path: reads, seeks and switches.
        EXPECT_GT(f.reads, 0) << "thread " << i;
        EXPECT_GT(f.seeks, 0) << "thread " << i;
        EXPECT_GT(f.switches, 0) << "thread " << i;
        requests += f.requests;
    }
    // The counts, kept under the context's lock, add up across threads; a
    // server that behaves costs nothing beyond the core's requests.
    vorn_curl_counts wire{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &wire), 0);
    EXPECT_EQ(wire.requests, requests);
    EXPECT_EQ(wire.retries + wire.resumes + wire.fallbacks + wire.changes, 0u);
    // Closing the transport ends every kept connection, so nginx has logged
    // each request once it is freed.
    vorn_backend_curl_free(&b);

    std::set<std::string> conns, etags;
    size_t logged = 0, unconditional = 0;
    for (int i = 0; i < kThreads; ++i) {
        std::vector<LogLine> log = server().log_for(tags[i], found[i].requests);
        EXPECT_EQ(log.size(), found[i].requests) << "thread " << i;
        logged += log.size();
        for (const LogLine &l : log) {
            conns.insert(l.connection);
            if (l.etag != "-") etags.insert(l.etag);
            if (l.if_match == "-")
                ++unconditional;
            else
                EXPECT_EQ(l.if_match, l.etag) << "thread " << i;
        }
    }
    // One URL, one validator shared by all threads: only requests made
    // before any answer was in went out without it.
    EXPECT_EQ(etags.size(), 1u);
    EXPECT_LE(unconditional, size_t(kThreads));
    EXPECT_EQ(logged, requests);
    // Requests that ran to their end left their connection to later ones.
    EXPECT_LT(conns.size(), requests) << "no connection was reused";
    RecordProperty("requests", std::to_string(requests));
    RecordProperty("connections", std::to_string(conns.size()));
}

// Several ranges in one request from many threads on one context, over
// HTTP/1.1 with few connections per origin (so requests wait for one) and
// some responses closed halfway: every byte read is the file's.
TEST(CurlThreads, SeveralRangesFromManyThreads) {
    ASSERT_TRUE(server().running()) << "the test nginx is not running";
    vorn_curl_options o{};
    o.max_host_connections = 3;
    vorn_backend b = vorn_backend_curl(&o);
    ASSERT_NE(b.ctx, nullptr);
    const std::vector<unsigned char> &data = server().data();
    const std::string url = server().url("/ranged/data.bin");
    std::vector<int> bad(kThreads, 0);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(9100 + uint64_t(t));
            start.arrive_and_wait();
            for (int op = 0; op < 12; ++op) {
                std::vector<vorn_range> ranges;
                int64_t at = int64_t(rng() % 4096);
                const int n = 1 + int(rng() % 40);
                for (int i = 0; i < n && at + 70000 < int64_t(data.size()); ++i) {
                    ranges.push_back({at, 1 + int64_t(rng() % 20000)});
                    at += ranges.back().length + 1 + int64_t(rng() % 30000);
                }
                vorn_request req{};
                req.url = url.c_str();
                vorn_response *resp = nullptr;
                if (vorn_curl_open_ranges(b.ctx, &req, ranges.data(), int(ranges.size()), &resp) !=
                        0 ||
                    b.http_status(resp) != 206) {
                    ++bad[size_t(t)];
                    if (resp) b.close(resp);
                    continue;
                }
                // Every other response is closed after its first range.
                const size_t stop = op % 2 ? size_t(ranges[0].length) : SIZE_MAX;
                size_t r = 0, in = 0, total = 0;
                unsigned char buf[5000];
                size_t got = 0;
                while (total < stop && b.read(resp, buf, sizeof buf, &got) == 0 && got > 0) {
                    for (size_t i = 0; i < got; ++i) {
                        if (buf[i] != data[size_t(ranges[r].offset) + in]) ++bad[size_t(t)];
                        if (++in == size_t(ranges[r].length)) r++, in = 0;
                    }
                    total += got;
                }
                if (stop == SIZE_MAX && r != ranges.size()) ++bad[size_t(t)];
                b.close(resp);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
    vorn_backend_curl_free(&b);
}

// A context belongs to the process that made it: in a child of fork its
// opens and reads fail without a word to the network, while the parent's
// transfers go on.
TEST(CurlFork, AChildCannotUseTheParentsTransport) {
    ASSERT_TRUE(server().running()) << "the test nginx is not running";
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    const std::string url = server().url("/ranged/data.bin");
    vorn_request req{};
    req.url = url.c_str();
    req.start = 0;
    req.end = -1;
    vorn_response *r = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    char buf[65536];
    size_t n = 0;
    ASSERT_EQ(b.read(r, buf, 10, &n), 0);
    size_t got = n;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        size_t k = 0;
        if (b.read(r, buf, sizeof buf, &k) == 0) bad |= 1;
        const char *m = b.err_msg(r);
        if (!m || strcmp(m, "transport made before fork used in the child") != 0) bad |= 2;
        vorn_response *other = nullptr;
        if (b.open(b.ctx, &req, &other) == 0 || !other || b.xport(other) != 0) bad |= 4;
        if (other) b.close(other);
        b.close(r);
        vorn_backend_curl_free(&b);
        if (b.ctx != nullptr) bad |= 8;
        _exit(bad);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures, as bits";
    while (b.read(r, buf, sizeof buf, &n) == 0 && n > 0) got += n;
    EXPECT_EQ(got, server().data().size()) << "the parent's body goes on";
    b.close(r);
    vorn_backend_curl_free(&b);
}

}  // namespace
