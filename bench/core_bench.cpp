// Costs of the core over the simulated transport, each beside a baseline
// measured in the same run: the transport's own read loop, memcpy.
#include "vorn.h"
#include "vorn_cache.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kStreamBytes = 256 * kMiB;
constexpr size_t kChunk = 64 * 1024;

// One simulated server shared by every benchmark of a size.
struct payload {
    explicit payload(size_t n) : bytes(n) {
        uint32_t x = 2463534242u;
        for (auto &b : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        backend = vorn_backend_fake(bytes.data(), bytes.size());
    }
    ~payload() { vorn_backend_fake_free(&backend); }
    std::vector<unsigned char> bytes;
    vorn_backend backend;
};

payload &stream_payload() {
    static payload p(kStreamBytes);
    return p;
}

// The library in stream mode: 256 MiB in 64 KiB vorn_read calls.
void BM_StreamSequential(benchmark::State &state) {
    payload &p = stream_payload();
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&p.backend, "mem:bench");
        size_t total = 0, n = 0;
        while (vorn_read(h, buf.data(), buf.size(), &n) == VORN_OK && n > 0) total += n;
        benchmark::DoNotOptimize(total);
        vorn_close(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_StreamSequential)->Unit(benchmark::kMillisecond);

// The baseline: the simulated transport's own read, same sizes, no library.
void BM_StreamRawTransport(benchmark::State &state) {
    payload &p = stream_payload();
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        vorn_request req{"mem:bench", 0, 0, -1, nullptr, 0};
        vorn_response *r = nullptr;
        p.backend.open(p.backend.ctx, &req, &r);
        size_t total = 0, n = 0;
        while (p.backend.read(r, buf.data(), buf.size(), &n) == 0 && n > 0) total += n;
        benchmark::DoNotOptimize(total);
        p.backend.close(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_StreamRawTransport)->Unit(benchmark::kMillisecond);

// Stream mode through the cache layer with its defaults over the same
// transport: the direct path above is its baseline. 256 MiB is four times
// the default budget, so this is also a pass the layer must not keep.
void BM_StreamThroughLayer(benchmark::State &state) {
    payload &p = stream_payload();
    vorn_backend layer = vorn_backend_cache(&p.backend, nullptr);
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&layer, "mem:bench");
        size_t total = 0, n = 0;
        int rc;
        while ((rc = vorn_read(h, buf.data(), buf.size(), &n)) == VORN_OK && n > 0) total += n;
        vorn_close(h);
        if (rc != VORN_OK || total != kStreamBytes) {
            state.SkipWithError("stream read through the layer failed");
            break;
        }
    }
    vorn_backend_cache_free(&layer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_StreamThroughLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Block mode: small reads served from the cached block.
void BM_BlockCacheHit(benchmark::State &state) {
    static payload p(kMiB);
    const size_t len = static_cast<size_t>(state.range(0));
    vorn_handle *h = vorn_open(&p.backend, "mem:bench");
    vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
    unsigned char buf[512];
    size_t n = 0;
    vorn_read_at(h, 0, buf, len, &n);  // fills the block [0, 8192)
    for (auto _ : state) {
        vorn_read_at(h, 64, buf, len, &n);
        benchmark::DoNotOptimize(buf);
    }
    if (vorn_stat_requests(h) != 1) state.SkipWithError("cache hits made requests");
    vorn_close(h);
}
BENCHMARK(BM_BlockCacheHit)->Arg(16)->Arg(512);

// Block mode: sequential 512-byte reads, one refill per 8 KiB.
void BM_BlockSequential512(benchmark::State &state) {
    static payload p(64 * kMiB);
    unsigned char buf[512];
    for (auto _ : state) {
        vorn_handle *h = vorn_open(&p.backend, "mem:bench");
        vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        size_t n = 0, total = 0;
        while (vorn_read(h, buf, sizeof buf, &n) == VORN_OK && n > 0) total += n;
        benchmark::DoNotOptimize(total);
        vorn_close(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
}
BENCHMARK(BM_BlockSequential512)->Unit(benchmark::kMillisecond);

// A forward skip of 1 MiB on the live stream.
void BM_ForwardSkip1MiB(benchmark::State &state) {
    payload &p = stream_payload();
    vorn_handle *h = vorn_open(&p.backend, "mem:bench");
    unsigned char one;
    size_t n = 0;
    vorn_read(h, &one, 1, &n);
    for (auto _ : state) {
        if (vorn_position(h) + static_cast<int64_t>(kMiB) >= static_cast<int64_t>(kStreamBytes)) {
            state.PauseTiming();
            vorn_seek(h, 0, 0);  // reopen near the start
            vorn_read(h, &one, 1, &n);
            state.ResumeTiming();
        }
        vorn_seek(h, static_cast<int64_t>(kMiB), 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
    vorn_close(h);
}
BENCHMARK(BM_ForwardSkip1MiB);

// The baseline for a skip: memcpy of the same bytes in 64 KiB passes.
void BM_Memcpy1MiB(benchmark::State &state) {
    payload &p = stream_payload();
    std::vector<unsigned char> scratch(kChunk);
    size_t off = 0;
    for (auto _ : state) {
        if (off + kMiB > kStreamBytes) off = 0;
        for (size_t done = 0; done < kMiB; done += kChunk)
            memcpy(scratch.data(), p.bytes.data() + off + done, kChunk);
        off += kMiB;
        benchmark::DoNotOptimize(scratch.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

// One JSON report after some traffic.
void BM_ResultJson(benchmark::State &state) {
    static payload p(kMiB);
    vorn_handle *h = vorn_open(&p.backend, "https://example.invalid/some/longer/path/file.bin");
    unsigned char buf[100];
    size_t n = 0;
    vorn_read(h, buf, sizeof buf, &n);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_result_json(h));
    vorn_close(h);
}
BENCHMARK(BM_ResultJson);

}  // namespace

BENCHMARK_MAIN();
