// Trace parsing and the call each trace line makes.
#include "trace.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tool {
namespace {

// One call reads at most this much, so a typo in a trace cannot ask for an
// absurd buffer.
constexpr int64_t kMaxReadLen = int64_t(256) << 20;

// The limit itself is allowed: 268435456 passes and 268435457 is refused. perform_op sizes its
// buffer from this value, so nothing negative or larger may get through.
bool parse_len(const std::string &tok, int64_t *out, std::string *why) {
    if (!parse_count(tok.c_str(), out)) {
        *why = "LEN '" + tok + "' is not a non-negative decimal number";
        return false;
    }
    if (*out > kMaxReadLen) {
        *why = "LEN " + tok + " is larger than " + std::to_string(kMaxReadLen);
        return false;
    }
    return true;
}

// The row index is the result, so the rows must stay in the order of the whence numbers: "2" and
// "end" both give 2. *out is left alone when nothing matches.
bool parse_whence(const std::string &tok, int *out) {
    static const char *const names[][2] = {{"0", "set"}, {"1", "cur"}, {"2", "end"}};
    for (int i = 0; i < 3; ++i)
        if (tok == names[i][0] || tok == names[i][1]) {
            *out = i;
            return true;
        }
    return false;
}

// Parses one line's tokens into *op. Returns false with the reason in *why.
bool parse_op(const std::vector<std::string> &t, Op *op, std::string *why) {
    // t must hold at least one token; load_trace skips lines that have none.
    const std::string &name = t[0];
    // want counts the operation's name too, so "read 10" needs 2 tokens. 0 doubles as the mark of
    // an unknown name.
    size_t want = name == "read_at" ? 3 : name == "read" ? 2 : name == "seek" ? 3 : 0;
    if (want == 0) {
        *why = "unknown operation '" + name + "' (read_at, read or seek)";
        return false;
    }
    // An exact count refuses extra tokens too, as in "read 10 20", and makes the t[1] and t[2]
    // accesses below valid.
    if (t.size() != want) {
        *why = name + (name == "read"   ? " takes LEN"
                       : name == "seek" ? " takes OFFSET WHENCE"
                                        : " takes OFFSET LEN");
        return false;
    }
    if (name == "read") {
        op->kind = OpKind::kRead;
        return parse_len(t[1], &op->len, why);
    }
    if (name == "read_at") {
        op->kind = OpKind::kReadAt;
        if (!parse_count(t[1].c_str(), &op->offset)) {
            *why = "OFFSET '" + t[1] + "' is not a non-negative decimal number";
            return false;
        }
        return parse_len(t[2], &op->len, why);
    }
    op->kind = OpKind::kSeek;
    // Only a seek may carry a negative offset, as in "seek -5 end"; read_at takes its offset
    // through parse_count.
    if (!parse_signed(t[1].c_str(), &op->offset)) {
        *why = "OFFSET '" + t[1] + "' is not a decimal number";
        return false;
    }
    if (!parse_whence(t[2], &op->whence)) {
        *why = "WHENCE '" + t[2] + "' is not 0, 1, 2, set, cur or end";
        return false;
    }
    return true;
}

}  // namespace

// Appends to *ops without clearing it. After a failure the operations of the earlier lines are
// still there, so the list is a whole trace only when this returns true.
bool load_trace(const std::string &path, std::vector<Op> *ops, std::string *err) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *err = "cannot open trace '" + masked(path) + "': " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineno = 0;
    bool ok = true;
    // An int, so that EOF stays distinct from every byte value.
    int c;
    do {
        c = std::fgetc(f);
        if (c != '\n' && c != EOF) {
            line.push_back(char(c));
            continue;
        }
        // A last line without a newline is still parsed below; only an empty remainder at the end
        // of the file stops here.
        if (c == EOF && line.empty()) break;
        ++lineno;
        std::string body = line.substr(0, line.find('#'));
        line.clear();
        std::istringstream in(body);
        std::vector<std::string> toks;
        for (std::string tok; in >> tok;) toks.push_back(tok);
        // In a do-while, continue goes to the condition, so a comment on an unterminated last line
        // still ends the loop. The line is already counted, which keeps the numbers in messages in
        // step with the file.
        if (toks.empty()) continue;
        Op op{};
        op.line = lineno;
        std::string why;
        if (!parse_op(toks, &op, &why)) {
            *err = masked(path) + " line " + std::to_string(lineno) + ": " + why;
            ok = false;
            break;
        }
        ops->push_back(op);
    } while (c != EOF);
    // fgetc returns EOF for a read error as well as for the end, and ferror tells them apart.
    // Without this check a partly read trace would pass as complete.
    if (ok && std::ferror(f)) {
        *err = "cannot read trace '" + masked(path) + "': " + std::strerror(errno);
        ok = false;
    }
    std::fclose(f);
    return ok;
}

int perform_op(vorn_handle *h, const Op &op, std::vector<unsigned char> *buf, size_t *n,
               const char **call) {
    *n = 0;
    if (op.kind == OpKind::kSeek) {
        *call = "vorn_seek";
        return vorn_seek(h, op.offset, op.whence);
    }
    // Resizing must come before data(), since it may move the storage.
    buf->resize(size_t(op.len));
    if (op.kind == OpKind::kRead) {
        *call = "vorn_read";
        return vorn_read(h, buf->data(), buf->size(), n);
    }
    *call = "vorn_read_at";
    return vorn_read_at(h, op.offset, buf->data(), buf->size(), n);
}

const char *whence_name(int whence) {
    static const char *const names[] = {"set", "cur", "end"};
    return whence >= 0 && whence < 3 ? names[whence] : "?";
}

std::string format_op(const Op &op) {
    switch (op.kind) {
    case OpKind::kSeek: return "seek " + std::to_string(op.offset) + " " + whence_name(op.whence);
    case OpKind::kRead: return "read " + std::to_string(op.len);
    case OpKind::kReadAt:
        return "read_at " + std::to_string(op.offset) + " " + std::to_string(op.len);
    }
    // Reached only with a kind outside the enum's three values.
    return "";
}

// Covers a writer dropped without finish, which sets f_ to null after closing so that the file is
// not closed twice.
TraceWriter::~TraceWriter() {
    if (f_ != nullptr) std::fclose(f_);
}

bool TraceWriter::open(const std::string &path, const std::string &what, std::string *err) {
    if (path.empty()) return true;
    path_ = path;
    f_ = std::fopen(path.c_str(), "w");
    if (f_ == nullptr) {
        *err = "cannot create --trace-out '" + masked(path) + "': " + std::strerror(errno);
        return false;
    }
    // The leading '#' makes load_trace skip this line when the trace is read back.
    if (std::fprintf(f_, "# vorn trace: %s\n", what.c_str()) < 0) failed_ = true;
    return true;
}

void TraceWriter::record(const Op &op) {
    if (f_ == nullptr && echo_ == nullptr) return;
    const std::string line = format_op(op);
    // A failed write is only remembered here; the command goes on and finish reports it.
    if (f_ != nullptr && std::fprintf(f_, "%s\n", line.c_str()) < 0) failed_ = true;
    if (echo_ != nullptr) std::fprintf(echo_, "* %s\n", line.c_str());
}

bool TraceWriter::finish(std::string *err) {
    if (f_ == nullptr) return true;
    int errnum = 0;
    if (std::ferror(f_)) failed_ = true, errnum = errno;
    // Buffered lines may reach the file only at fclose, so its result counts as a write too. The
    // !failed_ test keeps the error number of an earlier failure.
    if (std::fclose(f_) != 0 && !failed_) failed_ = true, errnum = errno;
    f_ = nullptr;
    if (!failed_) return true;
    *err = "writing --trace-out '" + masked(path_) + "': " + std::strerror(errnum ? errnum : EIO);
    return false;
}

}  // namespace tool
