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
//     beside the bytes the core fetched.
#include "nginx_server.h"
#include "payload.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kFileBytes = 256 * kMiB;
constexpr size_t kChunk = 64 * 1024;
constexpr int kRandomReads = 2000;
constexpr size_t kRandomReadBytes = 4096;

// Set by main before any benchmark runs; g_https_url is "" without TLS.
std::string g_url, g_https_url, g_cert;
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
    if (mkdir((prefix + "/www").c_str(), 0755) != 0 ||
        !bench::write_payload(prefix + "/www/big.bin", kFileBytes)) {
        std::fprintf(stderr, "net_bench: cannot write the 256 MiB file under %s\n", prefix.c_str());
    } else if (!server.start(prefix, &err)) {
        std::fprintf(stderr, "net_bench: cannot start nginx: %s\n", err.c_str());
    } else {
        g_url = server.url("/big.bin");
        g_https_url = server.https_url("/big.bin");
        g_cert = server.cert_file();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    server.stop();
    nftw(prefix.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
