// Replay traces: a file of reads and seeks, one call per line, parsed whole
// before any request is made, and the one library call each line stands for.
//
//   # comment                (also after an operation)
//   read_at OFFSET LEN       vorn_read_at
//   read LEN                 vorn_read
//   seek OFFSET WHENCE       vorn_seek; WHENCE 0|1|2 or set|cur|end
#pragma once

#include "vorn.h"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

enum class OpKind { kReadAt, kRead, kSeek };

struct Op {
    OpKind kind;
    int line;
    int64_t offset;  // read_at, seek
    int64_t len;     // read_at, read
    int whence;      // seek
};

// Reads and checks every line of the trace at path. Returns false with one
// line in *err ("PATH line N: why", or why the file cannot be read).
bool load_trace(const std::string &path, std::vector<Op> *ops, std::string *err);

// Makes op's call on h. Reads go into *buf (resized to the length asked)
// and store their count in *n; a seek stores 0. *call names the function
// called. Returns its code.
int perform_op(vorn_handle *h, const Op &op, std::vector<unsigned char> *buf, size_t *n,
               const char **call);

// "set", "cur" or "end".
const char *whence_name(int whence);

// The trace line for op, without its end: "read_at 0 10", "seek -5 end".
std::string format_op(const Op &op);

// --trace-out: writes the calls a command makes, one a line, as a trace
// that load_trace reads back (and replay replays).
class TraceWriter {
public:
    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;

    // Creates path (empty: records nothing). False, with why in *err.
    bool open(const std::string &path, const std::string &what, std::string *err);
    // Also writes each call, as "* LINE", to echo (-v/--verbose).
    void echo_to(FILE *echo) { echo_ = echo; }
    void record(const Op &op);
    // Closes the file; false, with why in *err, when a write failed.
    bool finish(std::string *err);

private:
    FILE *f_ = nullptr;
    FILE *echo_ = nullptr;
    std::string path_;
    bool failed_ = false;
};

}  // namespace tool
