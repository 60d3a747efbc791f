// read_multi_range: the ranges GDAL asks for at once (a driver's tiles for
// its decoding threads) read in parallel, each worker on a handle of its
// own on the shared stack. Spans that touch are often handed over as one
// range; a large one is cut into pieces so that it too is read by several
// requests at once.
#include "gdal_internal.h"

#include <cpl_error.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace vgdal {
namespace {

struct Piece {
    int64_t offset;
    size_t len;
    unsigned char *buf;
};

// The ranges cut into pieces: each at least split bytes, and no more pieces
// of a range than the workers would share.
std::vector<Piece> cut(int n, void **bufs, const vsi_l_offset *offsets, const size_t *sizes,
                       int parallel, int64_t split) {
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) total += sizes[i];
    const uint64_t target = std::max<uint64_t>(uint64_t(split), total / uint64_t(parallel) + 1);
    std::vector<Piece> pieces;
    for (int i = 0; i < n; ++i) {
        unsigned char *buf = static_cast<unsigned char *>(bufs[i]);
        for (size_t done = 0; done < sizes[i];) {
            size_t len = size_t(std::min<uint64_t>(target, sizes[i] - done));
            pieces.push_back(Piece{int64_t(offsets[i] + done), len, buf + done});
            done += len;
        }
    }
    return pieces;
}

}  // namespace

int read_ranges(File *f, int n, void **bufs, const vsi_l_offset *offsets, const size_t *sizes) {
    for (int i = 0; i < n; ++i) {
        if (offsets[i] > uint64_t(f->length) || sizes[i] > uint64_t(f->length) - offsets[i]) {
            report(CPLE_FileIO, "a range runs past the end of the resource");
            return -1;
        }
        trace_read(f->url, int64_t(offsets[i]), sizes[i]);
    }
    const Config &c = the_config();
    const std::vector<Piece> pieces = cut(n, bufs, offsets, sizes, c.parallel, c.split_size);
    if (pieces.empty()) return 0;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::string failure;
    // Each worker takes the next piece until none is left or one failed.
    auto work = [&](vorn_handle *h) {
        for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            const Piece &p = pieces[i];
            // One request of the piece's own into the layer (none without
            // a layer), then the bytes from there.
            const vorn_cache_range r{p.offset, int64_t(p.len)};
            prefetch(f->url, &r);
            size_t got = 0;
            std::string err;
            bool ok = read_exact(h, p.offset, p.buf, p.len, &got, &err);
            if (ok && got < p.len) ok = false, err = "the body ended before the range did";
            if (!ok) {
                std::lock_guard<std::mutex> g(lock);
                if (failure.empty()) failure = err;
                next = pieces.size();
            }
        }
    };
    const size_t extra = std::min(pieces.size(), size_t(c.parallel)) - 1;
    std::vector<std::thread> threads;
    std::vector<vorn_handle *> handles;
    for (size_t i = 0; i < extra; ++i) {
        vorn_handle *h = nullptr;
        char err[256];
        if (open_handle(f->url, &h, err, sizeof err) != VORN_OK) break;
        handles.push_back(h);
    }
    try {
        for (vorn_handle *h : handles) threads.emplace_back(work, h);
    } catch (...) {
        // No thread to be had: the workers started so far and this one do it.
    }
    work(f->h);
    for (std::thread &t : threads) t.join();
    for (vorn_handle *h : handles) vorn_close(h);
    if (!failure.empty()) {
        report(CPLE_FileIO, failure);
        return -1;
    }
    return 0;
}

}  // namespace vgdal
