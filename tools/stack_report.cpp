/*
 * Formats one snapshot of a stack's counters onto the stream the caller passes. Each has_ flag
 * guards its own line, so both, one or neither may appear, and an absent part is skipped instead
 * of shown as zeros.
 */
#include "stack_report.h"

#include <cinttypes>

namespace tool {

void print_stack_counts(FILE *to, const vorn_stack_counts &c) {
    if (c.has_layer) {
        const vorn_cache_counts &l = c.layer;
        std::fprintf(to,
                     "layer: {\"inner_requests\":%" PRIu64 ",\"inner_bytes\":%" PRIu64
                     ",\"hits\":%" PRIu64 ",\"misses\":%" PRIu64 ",\"bytes_served\":%" PRIu64
                     ",\"windows\":%" PRIu64 ",\"passed\":%" PRIu64 "}\n",
                     l.inner_requests, l.inner_bytes, l.hits, l.misses, l.bytes_served, l.windows,
                     l.passed);
    }
    if (c.has_wire) {
        const vorn_curl_counts &w = c.wire;
        // Arguments must follow the order of the keys in the format; the key "bytes" takes
        // wire_bytes.
        std::fprintf(to,
                     "wire: {\"requests\":%" PRIu64 ",\"bytes\":%" PRIu64
                     ",\"connections\":%" PRIu64 ",\"retries\":%" PRIu64 ",\"resumes\":%" PRIu64
                     "}\n",
                     w.requests, w.wire_bytes, w.connections, w.retries, w.resumes);
    }
}

}  // namespace tool
