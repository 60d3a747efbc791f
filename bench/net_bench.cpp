// Costs of the library over the network, through the libcurl transport, from
// a private nginx on 127.0.0.1 serving a 256 MiB file made at start-up in a
// temporary directory (removed at exit):
//   - a sequential read in stream mode, beside the curl command-line tool
//     fetching the same URL in the same run (spawned as a process, so its
//     start-up is part of its time);
//   - 2,000 random 4 KiB vorn_read_at calls in block mode at fixed offsets,
//     with the requests each costs;
//   - over TLS, HTTP/1.1 beside HTTP/2: the sequential read, and 200 random
//     4 KiB vorn_read_at calls in stream mode (each a reseek), with the
//     connections, wire requests and wire bytes they cost (vorn_curl_counts)
//     beside the bytes the core fetched;
//   - 1 GiB read sequentially in stream mode over HTTP/1.1 and over HTTP/2
//     with TLS, beside curl fetching it the same way, with the CPU time of
//     each process (the transport's engine thread included); and through
//     `vorn cat` with its defaults (the cache layer), with its peak
//     resident memory;
//   - 51 ranges of 256 KiB fetched by 8 threads at once, per version: the
//     connections nginx's access log shows, and the most requests one
//     carried;
//   - a soak: 256 handles on 16 threads sharing one transport and one cache
//     layer over it, mixed sequential and random reads for 60 s
//     (VORN_SOAK_SECONDS), every byte checked, with resident memory and
//     open descriptors after 10 s and at the end.
#include "access_log.h"
#include "nginx_server.h"
#include "payload.h"
#include "vorn.h"
#include "vorn_cache.h"
#include "vorn_curl.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kFileBytes = 256 * kMiB;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kCatChunk = 2 * kMiB;  // vorn cat's read size (tools/cat.cpp)
constexpr int kRandomReads = 2000;
constexpr size_t kRandomReadBytes = 4096;

constexpr size_t kGiB = 1024 * kMiB;

// Set by main before any benchmark runs; g_https_url is "" without TLS.
std::string g_url, g_https_url, g_cert;
std::string g_gib_url, g_gib_https_url;  // the 1 GiB file
bench::AccessLog *g_log = nullptr;
std::string g_log_path;
const std::vector<unsigned char> *g_bytes = nullptr;  // the 256 MiB file's
constexpr int kStreamRandomReads = 200;

// The transport over TLS in HTTP/1.1 (version 1) or HTTP/2 (version 2).
vorn_backend tls_backend(int version) {
    vorn_curl_options o{};
    o.ca_file = g_cert.c_str();
    o.http_version = version == 2 ? VORN_CURL_HTTP_2_TLS : VORN_CURL_HTTP_1_1;
    return vorn_backend_curl(&o);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// The library in stream mode: the whole file in 64 KiB vorn_read calls, one
// handle per iteration on one transport (so connections are reused, as an
// application keeping its transport would).
void BM_NetStreamSequential(benchmark::State &state) {
    vorn_backend b = vorn_backend_curl(nullptr);
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&b, g_url.c_str());
        size_t total = 0, n = 0;
        int rc;
        while ((rc = vorn_read(h, buf.data(), buf.size(), &n)) == VORN_OK && n > 0) total += n;
        if (rc != VORN_OK || total != kFileBytes) {
            state.SkipWithError(
                ("stream read failed: " + std::string(vorn_last_error_msg(h))).c_str());
            vorn_close(h);
            break;
        }
        vorn_close(h);
    }
    vorn_backend_curl_free(&b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_NetStreamSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: curl -s -o /dev/null URL, a process per iteration.
void BM_NetCurlTool(benchmark::State &state) {
    std::string url = g_url;
    char arg0[] = "curl", s[] = "-s", o[] = "-o", devnull[] = "/dev/null";
    char *argv[] = {arg0, s, o, devnull, url.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ);
        int ws = 0;
        if (rc != 0) {
            state.SkipWithError("cannot run curl (is the curl command-line tool installed?)");
            break;
        }
        if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_NetCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// Block mode, default cache: each iteration is one 4 KiB vorn_read_at at an
// offset from a fixed sequence. The length probe is made and the counters
// reset before timing, so the figures are those of the reads alone.
void BM_NetBlockRandom4K(benchmark::State &state) {
    std::mt19937_64 rng(20240611);
    std::vector<int64_t> offsets(kRandomReads);
    for (int64_t &off : offsets) off = int64_t(rng() % (kFileBytes - kRandomReadBytes + 1));

    vorn_backend b = vorn_backend_curl(nullptr);
    vorn_handle *h = vorn_open(&b, g_url.c_str());
    vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
    int64_t len = -1;
    if (vorn_length(h, &len) != VORN_OK || len != int64_t(kFileBytes))
        state.SkipWithError("length probe failed");
    vorn_stat_reset(h);
    vorn_curl_counts before{};
    vorn_backend_curl_stats(&b, &before);
    std::vector<unsigned char> buf(kRandomReadBytes);
    size_t i = 0;
    for (auto _ : state) {
        size_t n = 0;
        if (vorn_read_at(h, offsets[i++ % offsets.size()], buf.data(), buf.size(), &n) != VORN_OK ||
            n == 0) {
            state.SkipWithError(("read failed: " + std::string(vorn_last_error_msg(h))).c_str());
            break;
        }
    }
    const double reads = double(state.iterations());
    if (reads > 0) {
        state.counters["requests_per_read"] = double(vorn_stat_requests(h)) / reads;
        state.counters["delivered_per_read"] = double(vorn_stat_bytes_delivered(h)) / reads;
        state.counters["fetched_per_read"] = double(vorn_stat_bytes_fetched(h)) / reads;
        vorn_curl_counts after{};
        vorn_backend_curl_stats(&b, &after);
        state.counters["wire_bytes_per_read"] =
            double(after.wire_bytes - before.wire_bytes) / reads;
        state.counters["wire_requests_per_read"] = double(after.requests - before.requests) / reads;
        state.counters["connections"] = double(after.connections - before.connections);
    }
    vorn_close(h);
    vorn_backend_curl_free(&b);
}
BENCHMARK(BM_NetBlockRandom4K)
    ->Iterations(kRandomReads)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Over TLS, the whole file in 64 KiB reads in stream mode, per version.
void BM_NetTlsStreamSequential(benchmark::State &state) {
    if (g_https_url.empty()) {
        state.SkipWithError("no TLS listener (openssl not installed)");
        return;
    }
    vorn_backend b = tls_backend(int(state.range(0)));
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&b, g_https_url.c_str());
        size_t total = 0, n = 0;
        int rc;
        while ((rc = vorn_read(h, buf.data(), buf.size(), &n)) == VORN_OK && n > 0) total += n;
        vorn_close(h);
        if (rc != VORN_OK || total != kFileBytes) {
            state.SkipWithError("stream read over TLS failed");
            break;
        }
    }
    vorn_backend_curl_free(&b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_NetTlsStreamSequential)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Over TLS, per version: 200 random 4 KiB vorn_read_at calls in stream mode
// on one handle, each far enough from the last to be a reseek (a new
// request, the previous body abandoned). An iteration is the 200 reads on
// a fresh transport, so its connections are counted from none.
void BM_NetTlsStreamRandom4K(benchmark::State &state) {
    if (g_https_url.empty()) {
        state.SkipWithError("no TLS listener (openssl not installed)");
        return;
    }
    std::mt19937_64 rng(20240612);
    std::vector<int64_t> offsets(kStreamRandomReads);
    for (int64_t &off : offsets) off = int64_t(rng() % (kFileBytes - kRandomReadBytes + 1));
    std::vector<unsigned char> buf(kRandomReadBytes);
    vorn_curl_counts total{};
    uint64_t fetched = 0;
    for (auto _ : state) {
        vorn_backend b = tls_backend(int(state.range(0)));
        vorn_handle *h = vorn_open(&b, g_https_url.c_str());
        vorn_set_strategy(h, VORN_STRATEGY_STREAM);
        bool ok = true;
        for (int64_t off : offsets) {
            size_t n = 0;
            ok = ok && vorn_read_at(h, off, buf.data(), buf.size(), &n) == VORN_OK &&
                 n == buf.size();
        }
        fetched += vorn_stat_bytes_fetched(h);
        vorn_close(h);
        vorn_curl_counts c{};
        vorn_backend_curl_stats(&b, &c);
        vorn_backend_curl_free(&b);
        total.requests += c.requests;
        total.connections += c.connections;
        total.wire_bytes += c.wire_bytes;
        if (!ok) {
            state.SkipWithError("random stream read over TLS failed");
            break;
        }
    }
    const double runs = double(state.iterations()), reads = runs * kStreamRandomReads;
    if (runs > 0) {
        state.counters["connections_per_200"] = double(total.connections) / runs;
        state.counters["wire_requests_per_read"] = double(total.requests) / reads;
        state.counters["wire_bytes_per_read"] = double(total.wire_bytes) / reads;
        state.counters["fetched_per_read"] = double(fetched) / reads;
        state.counters["us_per_read"] = benchmark::Counter(
            reads * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}
BENCHMARK(BM_NetTlsStreamRandom4K)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds (user and system) of this process, or of its waited-for
// children.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// 1 GiB in stream mode, no cache layer, over HTTP/1.1 in clear text (1) or
// HTTP/2 over TLS (2), in reads of the second argument's size: 64 KiB, or
// vorn cat's (as `vorn cat --no-cache-layer` reads); cpu_s is the process's
// CPU time per GiB, engine thread included.
void BM_NetGiBVorn(benchmark::State &state) {
    const bool h2 = state.range(0) == 2;
    if (h2 && g_https_url.empty()) {
        state.SkipWithError("no TLS listener (openssl not installed)");
        return;
    }
    vorn_backend b = h2 ? tls_backend(2) : vorn_backend_curl(nullptr);
    const std::string url = h2 ? g_gib_https_url : g_gib_url;
    std::vector<unsigned char> buf(size_t(state.range(1)));
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&b, url.c_str());
        vorn_set_strategy(h, 1);
        size_t total = 0, n = 0;
        int rc;
        while ((rc = vorn_read(h, buf.data(), buf.size(), &n)) == VORN_OK && n > 0) total += n;
        vorn_close(h);
        if (rc != VORN_OK || total != kGiB) {
            state.SkipWithError("1 GiB stream read failed");
            break;
        }
    }
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu0) / double(state.iterations());
    vorn_backend_curl_free(&b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_NetGiBVorn)
    ->Args({1, int64_t(kChunk)})
    ->Args({1, int64_t(kCatChunk)})
    ->Args({2, int64_t(kChunk)})
    ->Args({2, int64_t(kCatChunk)})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same 1 GiB through curl -s -o /dev/null, over the same protocol.
void BM_NetGiBCurl(benchmark::State &state) {
    const bool h2 = state.range(0) == 2;
    if (h2 && g_https_url.empty()) {
        state.SkipWithError("no TLS listener (openssl not installed)");
        return;
    }
    std::string url = h2 ? g_gib_https_url : g_gib_url, cert = g_cert;
    char arg0[] = "curl", s[] = "-s", o[] = "-o", devnull[] = "/dev/null", v1[] = "--http1.1",
         v2[] = "--http2", ca[] = "--cacert";
    std::vector<char *> argv = {arg0, s, o, devnull};
    if (h2) {
        argv.insert(argv.end(), {v2, ca, cert.data()});
    } else {
        argv.push_back(v1);
    }
    argv.push_back(url.data());
    argv.push_back(nullptr);
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        pid_t pid = -1;
        int ws = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot run curl (is the curl command-line tool installed?)");
            break;
        }
        if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_CHILDREN) - cpu0) / double(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_NetGiBCurl)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A "Name: N kB" line of /proc/PID/status, -1 when not there.
long status_kib(pid_t pid, const char *name) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    const size_t len = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, len) == 0 && sscanf(line + len, "%ld", &kib) == 1) break;
    fclose(f);
    return kib;
}

// The vorn tool of this build tree, beside the benchmark's own directory.
std::string tool_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "vorn";
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/vorn";
}

// The same 1 GiB through `vorn cat URL > /dev/null` with its defaults
// (stream mode over the cache layer, HTTP/1.1 in clear text: 0), or with
// --no-cache-layer (1), beside curl above: cpu_s is the process's CPU
// time, peak_rss_mib its peak resident memory (a one-pass copy sixteen
// times the layer's default budget).
void BM_NetGiBCat(benchmark::State &state) {
    std::string tool = tool_path(), url = g_gib_url;
    char cat[] = "cat", no_layer[] = "--no-cache-layer";
    std::vector<char *> argv = {tool.data(), cat};
    if (state.range(0) == 1) argv.push_back(no_layer);
    argv.push_back(url.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    double cpu = 0, peak = 0;
    for (auto _ : state) {
        pid_t pid = -1;
        int ws = 0;
        if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError(("cannot run " + tool).c_str());
            break;
        }
        // The child's own peak (VmHWM of its process image) while it runs:
        // its rusage would count this process's memory it started from.
        rusage u{};
        pid_t got = 0;
        while ((got = wait4(pid, &ws, WNOHANG, &u)) == 0) {
            peak = std::max(peak, double(status_kib(pid, "VmHWM:")) / 1024);
            usleep(2000);
        }
        if (got != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            state.SkipWithError("vorn cat failed");
            break;
        }
        cpu += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    }
    posix_spawn_file_actions_destroy(&fa);
    state.counters["cpu_s"] = cpu / double(std::max<int64_t>(1, int64_t(state.iterations())));
    state.counters["peak_rss_mib"] = peak;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_NetGiBCat)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// The most requests one connection carried among the access log's lines
// from byte offset `from` on ($connection_requests, the second field),
// leaving out the marker's line.
int most_per_connection(const std::string &path, long from, const std::string &marker) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    fseek(f, from, SEEK_SET);
    char line[1024];
    int most = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long conn = 0;
        int n = 0;
        if (strstr(line, marker.c_str()) || sscanf(line, "%lu %d", &conn, &n) != 2) continue;
        most = std::max(most, n);
    }
    fclose(f);
    return most;
}

// 51 ranges of 256 KiB at spread offsets, fetched by 8 threads at once on a
// fresh transport per iteration, as bounded GETs on the record: over
// HTTP/1.1 in clear text (1) or HTTP/2 over TLS (2). Counts from nginx's
// access log: the connections, and the most requests one carried.
void BM_NetRanges51(benchmark::State &state) {
    const bool h2 = state.range(0) == 2;
    if (h2 && g_https_url.empty()) {
        state.SkipWithError("no TLS listener (openssl not installed)");
        return;
    }
    const std::string url = h2 ? g_https_url : g_url;
    constexpr int kThreads = 8, kRanges = 51;
    constexpr int64_t kLen = 256 * 1024;
    double connections = 0, most = 0;
    int run = 0;
    for (auto _ : state) {
        vorn_backend b = h2 ? tls_backend(2) : vorn_backend_curl(nullptr);
        g_log->mark();
        const long from = file_size(g_log_path);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned char> buf(kLen);
                for (int i = t; i < kRanges; i += kThreads) {
                    const int64_t at = int64_t(i) * int64_t(kFileBytes / kRanges);
                    vorn_request req{};
                    req.url = url.c_str();
                    req.start = at;
                    req.end = at + kLen - 1;
                    vorn_response *r = nullptr;
                    size_t got = 0, n = 0;
                    if (b.open(b.ctx, &req, &r) == 0)
                        while (got < buf.size() &&
                               b.read(r, buf.data() + got, buf.size() - got, &n) == 0 && n > 0)
                            got += n;
                    if (r) b.close(r);
                    if (got != size_t(kLen) || memcmp(buf.data(), g_bytes->data() + at, got) != 0)
                        bad++;
                }
            });
        for (std::thread &t : threads) t.join();
        state.PauseTiming();
        const std::string marker = "/marker-ranges-" + std::to_string(run++);
        vorn_request req{};
        const std::string murl = g_url.substr(0, g_url.rfind('/')) + marker;
        req.url = murl.c_str();
        req.head = 1;
        req.start = req.end = -1;
        vorn_backend plain = vorn_backend_curl(nullptr);
        vorn_response *m = nullptr;
        plain.open(plain.ctx, &req, &m);
        if (m) plain.close(m);
        vorn_backend_curl_free(&plain);
        bench::WireCounts w;
        const bool counted = g_log->count_until(marker, 5000, &w);
        vorn_backend_curl_free(&b);
        state.ResumeTiming();
        if (bad != 0 || !counted) {
            state.SkipWithError(bad ? "a range came back wrong" : "no access log marker");
            break;
        }
        connections += double(w.connections);
        most = std::max(most, double(most_per_connection(g_log_path, from, marker)));
    }
    const double runs = double(state.iterations());
    if (runs > 0) {
        state.counters["connections"] = connections / runs;
        state.counters["most_requests_per_connection"] = most;
    }
}
BENCHMARK(BM_NetRanges51)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

long resident_kib() { return status_kib(getpid(), "VmRSS:"); }

long open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    long n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 3; /* ".", ".." and the directory's own */
}

// The soak: 256 handles on 16 threads (16 each, used in turn) on one
// transport with one cache layer over it, for VORN_SOAK_SECONDS (60):
// sequential reads of 64 KiB in stream mode and random reads of 1-64 KiB
// in block mode, every byte checked. Counts errors and wrong bytes (both
// must be 0), the connections opened, and resident memory and open
// descriptors after 10 s and at the end (flat when nothing leaks).
void BM_NetSoak(benchmark::State &state) {
    const char *env = getenv("VORN_SOAK_SECONDS");
    const int seconds = env && atoi(env) > 10 ? atoi(env) : 60;
    constexpr int kThreads = 16, kPerThread = 16;
    for (auto _ : state) {
        vorn_backend inner = vorn_backend_curl(nullptr);
        vorn_cache_options co{};
        co.validator = vorn_curl_response_validator;
        vorn_backend layer = vorn_backend_cache(&inner, &co);
        std::atomic<long> errors{0}, wrong{0}, reads{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937_64 rng(uint64_t(t) * 7919 + 1);
                std::vector<vorn_handle *> hs(kPerThread);
                std::vector<int64_t> pos(kPerThread, 0);
                for (int i = 0; i < kPerThread; ++i) {
                    hs[size_t(i)] = vorn_open(&layer, g_url.c_str());
                    if (!hs[size_t(i)]) errors++;
                }
                std::vector<unsigned char> buf(kChunk);
                for (int k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                    const size_t i = size_t(k % kPerThread);
                    vorn_handle *h = hs[i];
                    if (!h) break;
                    size_t n = 0;
                    int64_t at;
                    if (i % 2 == 0) {
                        vorn_set_strategy(h, 1);
                        at = pos[i];
                        if (vorn_read_at(h, at, buf.data(), buf.size(), &n) != VORN_OK) errors++;
                        pos[i] = (at + int64_t(n)) % int64_t(kFileBytes);
                        if (n == 0) pos[i] = 0;
                    } else {
                        vorn_set_strategy(h, 0);
                        const size_t len = 1 + size_t(rng() % kChunk);
                        at = int64_t(rng() % (kFileBytes - len));
                        if (vorn_read_at(h, at, buf.data(), len, &n) != VORN_OK) errors++;
                    }
                    if (n > 0 && memcmp(buf.data(), g_bytes->data() + at, n) != 0) wrong++;
                    reads++;
                }
                for (vorn_handle *h : hs) vorn_close(h);
            });
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long rss10 = resident_kib(), fds10 = open_fds();
        std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
        const long rss_end = resident_kib(), fds_end = open_fds();
        stop = true;
        for (std::thread &t : threads) t.join();
        vorn_curl_counts c{};
        vorn_backend_curl_stats(&inner, &c);
        vorn_backend_cache_free(&layer);
        vorn_backend_curl_free(&inner);
        state.counters["errors"] = double(errors);
        state.counters["wrong_reads"] = double(wrong);
        state.counters["reads"] = double(reads);
        state.counters["connections"] = double(c.connections);
        state.counters["rss_mib_10s"] = double(rss10) / 1024;
        state.counters["rss_mib_end"] = double(rss_end) / 1024;
        state.counters["fds_10s"] = double(fds10);
        state.counters["fds_end"] = double(fds_end);
    }
}
BENCHMARK(BM_NetSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    char tmpl[] = "/tmp/vorn_net_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "net_bench: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string prefix = tmpl;
    int status = 1;
    std::string err;
    bench::NginxServer server;
    bench::NginxOptions opts;
    opts.access_log = prefix + "/access.log";
    bench::AccessLog log(opts.access_log);
    g_log = &log;
    g_log_path = opts.access_log;
    const std::vector<unsigned char> bytes = bench::payload_bytes(kFileBytes);
    g_bytes = &bytes;
    if (mkdir((prefix + "/www").c_str(), 0755) != 0 ||
        !bench::write_payload(prefix + "/www/big.bin", kFileBytes) ||
        !bench::write_payload(prefix + "/www/gib.bin", kGiB)) {
        std::fprintf(stderr, "net_bench: cannot write the files under %s\n", prefix.c_str());
    } else if (!server.start(prefix, opts, &err)) {
        std::fprintf(stderr, "net_bench: cannot start nginx: %s\n", err.c_str());
    } else {
        g_url = server.url("/big.bin");
        g_https_url = server.https_url("/big.bin");
        g_gib_url = server.url("/gib.bin");
        g_gib_https_url = server.https_url("/gib.bin");
        g_cert = server.cert_file();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    server.stop();
    nftw(prefix.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
