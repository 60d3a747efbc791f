// The handle settings the stack chooses for each transport: the one place
// that decides them.
#include "stack_internal.h"

namespace vstack {

// Over the cache layer, forward skips longer than this reopen the stream
// instead of reading through the gap.
constexpr int64_t kLayeredSeekThreshold = 64 << 10;

// Where the choices come from (bench/run --latency, the layer rows):
//  - stream mode over the layer matches libcurl's one request per read on
//    sequential and scattered reads: the layer sizes a stream's windows by
//    what its reader has shown and turns a run into one request, and its
//    blocks answer the re-reads that block mode would keep itself. The
//    SQLite VFS measured block mode with 64 KiB refills best for its page
//    reads (bench/sqlite_bench.cpp --sweep) and asks for it through the
//    options; archive_cat asks for block mode the same way.
//  - the core reads through forward skips of up to 1 MiB by default. Over
//    the layer that costs every byte of the gap on the wire (200 random
//    4 KiB reads of a 64 MiB file read 2.8 MB through for three such skips,
//    the footer-and-chunks reader half its gaps), while a reopened stream
//    is a stream of the layer's, in memory: its first window is the one
//    request the bytes after the gap need anyway, and bytes cached or in
//    flight are taken from there. So over the layer only skips within
//    64 KiB (a window's worth of blocks) are read through.
// The options override each.
HandleSettings handle_settings(const vorn_stack_options &o, int url_kind, bool layered) {
    HandleSettings h{VORN_STRATEGY_STREAM, 0, 0, 0};
    if (o.strategy == VORN_STACK_STRATEGY_BLOCK) h.strategy = VORN_STRATEGY_BLOCK;
    if (o.strategy == VORN_STACK_STRATEGY_STREAM) h.strategy = VORN_STRATEGY_STREAM;
    if (o.block_cache_size > 0) h.cache_size = o.block_cache_size;
    if (layered) h.seek_threshold = kLayeredSeekThreshold;
    if (o.seek_threshold > 0) h.seek_threshold = o.seek_threshold;
    // The network's limit on each transport call also bounds each call on
    // the handle, so a read that needs many transport calls ends by it too.
    if (url_kind == VORN_STACK_URL_HTTP && o.network.total_timeout_ms > 0)
        h.timeout_ms = o.network.total_timeout_ms;
    return h;
}

}  // namespace vstack
