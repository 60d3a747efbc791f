// Recording the reads a client makes as a trace that `vorn replay` (and
// `replay --compare`) reads back: one "read_at OFFSET LEN" line per read,
// each followed by a comment numbering the resource it was made on (1 for
// the first URL seen, 2 for the next, ...), so the reads of one resource
// can be picked out. URLs themselves are never written: they may hold
// credentials. Header only, with no C++ runtime use, so each client library
// holds its own copy and a library built without that runtime may use it.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vorn_trace {

struct Recorder {
    pthread_mutex_t lock;
    FILE *out;
    uint64_t *urls;  // hashes of the URLs seen, in order: the resource numbers
    size_t nurls, cap;
};

// Starts a trace at path (truncating it) in *r. Returns false, with the
// reason in errno, when the file cannot be written; *r then needs no stop.
inline bool start(Recorder *r, const char *path) {
    memset(r, 0, sizeof *r);
    r->out = fopen(path, "w");
    if (r->out == nullptr) return false;
    pthread_mutex_init(&r->lock, nullptr);
    fputs("# reads recorded by vorn; the comment numbers the resource\n", r->out);
    fflush(r->out);
    return true;
}

// The number of url in r's trace, a new one for a URL not seen before (0
// when memory runs out). Called with the lock held.
inline size_t number_of(Recorder *r, const char *url) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char *p = url; *p; ++p) h = (h ^ uint64_t((unsigned char)*p)) * 1099511628211ull;
    for (size_t i = 0; i < r->nurls; ++i)
        if (r->urls[i] == h) return i + 1;
    if (r->nurls == r->cap) {
        size_t cap = r->cap ? r->cap * 2 : 16;
        uint64_t *n = static_cast<uint64_t *>(realloc(r->urls, cap * sizeof *n));
        if (n == nullptr) return 0;
        r->urls = n;
        r->cap = cap;
    }
    r->urls[r->nurls++] = h;
    return r->nurls;
}

// One read of len bytes at offset of the resource named url.
inline void read_at(Recorder *r, const char *url, int64_t offset, uint64_t len) {
    pthread_mutex_lock(&r->lock);
    fprintf(r->out, "read_at %lld %llu # %zu\n", (long long)offset, (unsigned long long)len,
            number_of(r, url));
    fflush(r->out);
    pthread_mutex_unlock(&r->lock);
}

// Closes the trace file of a started recorder.
inline void stop(Recorder *r) {
    fclose(r->out);
    free(r->urls);
    pthread_mutex_destroy(&r->lock);
    memset(r, 0, sizeof *r);
}

}  // namespace vorn_trace
