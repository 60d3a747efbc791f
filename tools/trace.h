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

}  // namespace tool
