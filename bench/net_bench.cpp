// Costs of the library over the network, through the libcurl transport, from
// a private nginx on 127.0.0.1 serving a 256 MiB file made at start-up in a
// temporary directory (removed at exit):
//   - a sequential read in stream mode, beside the curl command-line tool
//     fetching the same URL in the same run (spawned as a process, so its
//     start-up is part of its time);
//   - 2,000 random 4 KiB vorn_read_at calls in block mode at fixed offsets,
//     with the requests each costs.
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

// Set by main before any benchmark runs.
std::string g_url;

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
            state.SkipWithError(("stream read failed: " + std::string(vorn_last_error_msg(h)))
                                    .c_str());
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
    vorn_set_strategy(h, 0);
    int64_t len = -1;
    if (vorn_length(h, &len) != VORN_OK || len != int64_t(kFileBytes))
        state.SkipWithError("length probe failed");
    vorn_stat_reset(h);
    std::vector<unsigned char> buf(kRandomReadBytes);
    size_t i = 0;
    for (auto _ : state) {
        size_t n = 0;
        if (vorn_read_at(h, offsets[i++ % offsets.size()], buf.data(), buf.size(), &n) !=
                VORN_OK ||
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
    }
    vorn_close(h);
    vorn_backend_curl_free(&b);
}
BENCHMARK(BM_NetBlockRandom4K)->Iterations(kRandomReads)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
        std::fprintf(stderr, "net_bench: cannot write the 256 MiB file under %s\n",
                     prefix.c_str());
    } else if (!server.start(prefix, &err)) {
        std::fprintf(stderr, "net_bench: cannot start nginx: %s\n", err.c_str());
    } else {
        g_url = server.url("/big.bin");
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    server.stop();
    nftw(prefix.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
