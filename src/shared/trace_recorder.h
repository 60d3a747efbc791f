// Recording the reads a client makes as a trace that `vorn replay` (and
// `replay --compare`) reads back: one "read_at OFFSET LEN" line per read,
// each followed by a comment numbering the resource it was made on (1 for
// the first URL seen, 2 for the next, ...), so the reads of one resource
// can be picked out. URLs themselves are never written: they may hold
// credentials. Header only, so each client library holds its own copy.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>

namespace vorn_trace {

class Recorder {
public:
    // Starts a trace at path (truncating it); false when it cannot be
    // written, with the reason in errno.
    bool start(const char *path) {
        std::lock_guard<std::mutex> lock(lock_);
        if (out_ != nullptr) return true;
        out_ = fopen(path, "w");
        if (out_ == nullptr) return false;
        fputs("# reads recorded by vorn; the comment numbers the resource\n", out_);
        fflush(out_);
        return true;
    }

    // One read of len bytes at offset of the resource named url.
    void read_at(const std::string &url, int64_t offset, uint64_t len) {
        std::lock_guard<std::mutex> lock(lock_);
        if (out_ == nullptr) return;
        auto it = ids_.emplace(url, int(ids_.size()) + 1).first;
        fprintf(out_, "read_at %lld %llu # %d\n", (long long)offset, (unsigned long long)len,
                it->second);
        fflush(out_);
    }

    ~Recorder() {
        if (out_ != nullptr) fclose(out_);
    }

private:
    std::mutex lock_;
    FILE *out_ = nullptr;
    std::map<std::string, int> ids_;
};

}  // namespace vorn_trace
