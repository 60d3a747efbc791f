// The handle settings the stack chooses for each transport: the one place
// that decides them.
#include "stack_internal.h"

namespace vstack {

// Where the choices come from: the settings each client used before the
// stack (until the layer is re-measured with bench/run):
//  - the tool read every transport with the core's defaults, stream mode
//    over the layer included: the layer's read-ahead turns a stream's
//    sequential reads into few large requests, and its blocks answer the
//    re-reads that block mode would keep itself;
//  - the SQLite VFS measured block mode with 64 KiB refills best for its
//    page reads (bench/sqlite_bench.cpp --sweep) and asks for it through
//    the options; archive_cat asks for block mode the same way.
// So the stack's own choice is stream mode with the core's cache size and
// seek threshold on every transport; the options override each.
HandleSettings handle_settings(const vorn_stack_options &o, int url_kind, bool layered) {
    (void)layered;  // one choice for all until measured apart
    HandleSettings h{VORN_STRATEGY_STREAM, 0, 0, 0};
    if (o.strategy == VORN_STACK_STRATEGY_BLOCK) h.strategy = VORN_STRATEGY_BLOCK;
    if (o.strategy == VORN_STACK_STRATEGY_STREAM) h.strategy = VORN_STRATEGY_STREAM;
    if (o.block_cache_size > 0) h.cache_size = o.block_cache_size;
    if (o.seek_threshold > 0) h.seek_threshold = o.seek_threshold;
    // The network's limit on each transport call also bounds each call on
    // the handle, so a read that needs many transport calls ends by it too.
    if (url_kind == VORN_STACK_URL_HTTP && o.network.total_timeout_ms > 0)
        h.timeout_ms = o.network.total_timeout_ms;
    return h;
}

}  // namespace vstack
