// libFuzzer target: the reader of answers to several ranges
// (src/curl/byteranges.cpp), br_init / br_init_single and br_next, driven
// as the transport's reader drives it: a window of body bytes that grows by
// pieces and shrinks by what each step is done with. Every window is handed
// over in a heap block of exactly its length, so AddressSanitizer catches a
// read on either side of it.
//
// Per input, the asked ranges, the boundary and the pieces come from its
// first bytes; then the reader reads two bodies:
//   - an answer built here, well formed, from a reference resource (a fixed
//     byte function of the offset with delimiter-like bytes planted in it):
//     the reader must hand over exactly the resource's bytes of the asked
//     ranges and end, or, when a planted delimiter lies inside a part's
//     body, fail having handed over a prefix of them;
//   - the same answer with one lie in it (a part's body shorter or longer
//     than its Content-Range says, or the body cut short; for one covering
//     range, the body cut short): whatever the
//     reader hands over is a prefix of those bytes, never a delimiter's
//     bytes or a line break taken for the resource's;
//   - the rest of the input as it is, in the input's pieces and in one
//     piece: both runs end the same way, with the same bytes when they end
//     well; when they fail, the one-piece run has handed over a prefix of
//     what the other has (for one covering range: the body's bytes at the
//     asked offsets).
// For every run: no step uses more than its window or hands over more than
// it may (max_out, the asked total); a finished reader has handed over
// every asked byte; the reader waits on no more than a part header line;
// it ends or fails, never loops.
//
// Input layout (bytes read front to back; missing bytes read as 0):
//   u8   ranges: 1 + b % 4; then per range u16 gap (% 2048) before it (after
//        the one byte every gap has), u16 length (1 + % 2048)
//   u8   boundary length: b % 72 (0 and 71 are unusable), then its bytes,
//        each mapped onto the boundary characters (or taken as they are,
//        option bit 12)
//   u16  options (see the kOpt* bits)
//   per range: u8 part shape: bit 0 the part goes on to the next range,
//        bits 1-3 bytes before it, bits 4-6 bytes after it (selectors)
//   u8   planted delimiters: b % 4, then u16 offset, u8 kind each
//   u8   pieces: 1 + b % 8, then u8 size selector each
//   u8   max_out selector
//   u8   the lie: bits 0-1 none, a part shorter, a part longer, the body cut;
//        bits 2-7 by how many bytes (1 + b), u8 which part, u16 where the cut is
//   u8   with option kOptLongHeader: the long line's length, from
//        kPartLineMax - 4 up (a longer one fails)
//   then the raw body. tests/fuzz/make_seeds.py writes the seeds.
#include "curl_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using vcurl::br_done;
using vcurl::br_init;
using vcurl::br_init_single;
using vcurl::br_next;
using vcurl::br_parser;
using vcurl::br_step;

constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();
constexpr int64_t kResourceTail = 64; /* resource bytes after the last range */
/* The most a reader may hold in its window while it asks for more: a part
 * header line, or a delimiter line and the byte before it. */
constexpr size_t kHoldMax = vcurl::kPartLineMax + 2 * vcurl::kBoundaryMax + 16;

enum : uint16_t {
    kOptLf = 1,             /* lines end in LF alone, else CR LF */
    kOptPreamble = 2,       /* a preamble line before the first delimiter */
    kOptLeadingEol = 4,     /* a line break before the first delimiter */
    kOptContentType = 8,    /* each part has a Content-Type line before its range */
    kOptOtherHeader = 16,   /* and another header line after it */
    kOptLowerName = 32,     /* "content-range:" in lower case, spaces around the value */
    kOptPadding = 64,       /* spaces and tabs after each delimiter */
    kOptStarTotal = 128,    /* the total given as "*" */
    kOptNoFinalEol = 256,   /* the close delimiter ends the body */
    kOptEpilogue = 512,     /* blank lines after the close delimiter */
    kOptSingle = 1024,      /* one range that covers them all, not multipart */
    kOptLongTail = 2048,    /* the resource goes on 1000 bytes more */
    kOptRawBoundary = 4096, /* the boundary's bytes as they are */
    kOptFar = 8192,         /* the resource ends at the largest offset there is */
    kOptLongHeader = 16384, /* each part has a header line about as long as one may be */
};

[[noreturn]] void broken(const char *what, int line) {
    fprintf(stderr, "byteranges_fuzz: invariant broken at line %d: %s\n", line, what);
    abort();
}
#define CHECK(cond)                           \
    do {                                      \
        if (!(cond)) broken(#cond, __LINE__); \
    } while (0)

struct Input {
    const uint8_t *d;
    size_t n, at;
    uint8_t u8() { return at < n ? d[at++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return uint16_t(lo | (u8() << 8));
    }
};

unsigned char resource_byte(uint64_t i) { return (unsigned char)(i * 7 + (i >> 8)); }

/* A selector among 0, 1, max / 2, max and max - 1 bytes. */
int64_t pick(uint8_t sel, int64_t max) {
    int64_t v = 0;
    switch (sel % 5) {
    case 0: v = 0; break;
    case 1: v = 1; break;
    case 2: v = max / 2; break;
    case 3: v = max; break;
    default: v = max - 1; break;
    }
    return v < 0 ? 0 : v > max ? max : v;
}

struct Case {
    std::vector<vorn_range> ranges;
    std::string boundary;
    uint16_t opt = 0;
    std::vector<uint8_t> shape;
    std::vector<unsigned char> resource; /* its bytes from offset base on */
    int64_t base = 0;
    std::vector<size_t> pieces;
    size_t max_out = 1;
    int lie = 0, lie_by = 0, lie_part = 0, cut = 0;
    size_t long_line = 0; /* the long header line's length without its line end */
    const uint8_t *raw = nullptr;
    size_t raw_n = 0;
    int64_t asked = 0;
    std::vector<unsigned char> want; /* the resource's bytes of the ranges */
    const unsigned char *at(int64_t off) const { return resource.data() + (off - base); }
    int64_t length() const { return base + int64_t(resource.size()); }
    bool usable_boundary() const {
        return !boundary.empty() && boundary.size() <= size_t(vcurl::kBoundaryMax);
    }
};

Case decode(const uint8_t *data, size_t size) {
    Input in{data, size, 0};
    Case c;
    const int n = 1 + in.u8() % 4;
    int64_t at = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t gap = in.u16() % 2048 + (i > 0 ? 1 : 0);
        const int64_t len = 1 + in.u16() % 2048;
        c.ranges.push_back({at + gap, len});
        at += gap + len;
    }
    static const char bchars[] =
        "0123456789abcdefghijklmnopqrstuvwxyz"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    const size_t blen = in.u8() % 72;
    std::vector<uint8_t> braw;
    for (size_t i = 0; i < blen; ++i) braw.push_back(in.u8());
    c.opt = in.u16();
    for (uint8_t b : braw) {
        if (c.opt & kOptRawBoundary)
            c.boundary += b ? char(b) : 'x';
        else
            c.boundary += bchars[b % (sizeof bchars - 1)];
    }
    for (int i = 0; i < n; ++i) c.shape.push_back(in.u8());

    const int64_t rsize = at + kResourceTail + ((c.opt & kOptLongTail) ? 1000 : 0);
    if (c.opt & kOptFar) {
        c.base = std::numeric_limits<int64_t>::max() - rsize;
        for (vorn_range &r : c.ranges) r.offset += c.base;
    }
    c.resource.resize(size_t(rsize));
    for (int64_t i = 0; i < rsize; ++i) c.resource[size_t(i)] = resource_byte(uint64_t(c.base + i));
    /* Delimiter-like bytes in the resource: a line break, then the
     * delimiter or a prefix of it. */
    const std::string delim = "--" + c.boundary;
    const int plants = in.u8() % 4;
    for (int i = 0; i < plants; ++i) {
        const size_t off = in.u16() % size_t(rsize);
        const uint8_t kind = in.u8();
        std::string s = (kind & 1) ? "\n" : "\r\n";
        s += delim.substr(0, (kind >> 1) % (delim.size() + 1));
        for (size_t k = 0; k < s.size() && off + k < size_t(rsize); ++k)
            c.resource[off + k] = (unsigned char)s[k];
    }
    const int npieces = 1 + in.u8() % 8;
    for (int i = 0; i < npieces; ++i) {
        const uint8_t b = in.u8();
        c.pieces.push_back(b < 0xf0 ? size_t(b) + 1 : size_t(1) << (b - 0xf0 + 8));
    }
    static const size_t outs[] = {1, 2, 3, 7, 64, 100, 4096, kSizeMax};
    c.max_out = outs[in.u8() % 8];
    const uint8_t lie = in.u8();
    c.lie = lie & 3;
    c.lie_by = 1 + (lie >> 2);
    c.lie_part = in.u8();
    c.cut = in.u16();
    if (c.opt & kOptLongHeader) c.long_line = vcurl::kPartLineMax - 4 + in.u8() % 8;
    c.raw = data + in.at;
    c.raw_n = size - in.at;
    for (const vorn_range &r : c.ranges) {
        c.asked += r.length;
        c.want.insert(c.want.end(), c.at(r.offset), c.at(r.offset) + r.length);
    }
    return c;
}

inline int64_t last_of(const vorn_range &r) { return r.offset + r.length - 1; }

/* For one covering range: the bytes it spans. */
void single_span(const Case &c, int64_t *start, int64_t *end) {
    const int64_t first = c.ranges.front().offset, last = last_of(c.ranges.back());
    *start = first - pick(c.shape.front() >> 1, first - c.base);
    *end = last + pick(c.shape.back() >> 4, c.length() - 1 - last);
}

enum { kLieNone, kLieShorter, kLieLonger, kLieCut };

/* A well-formed multipart answer to c's ranges from c's resource (with c's
 * lie in it when lie is set); *planted set when a part's body holds a line
 * break and the delimiter. */
std::string multipart_answer(const Case &c, bool lie, bool *planted) {
    const std::string eol = (c.opt & kOptLf) ? "\n" : "\r\n";
    const std::string delim = "--" + c.boundary;
    const std::string pad = (c.opt & kOptPadding) ? " \t " : "";
    const std::string total = (c.opt & kOptStarTotal) ? "*" : std::to_string(c.length());
    std::string out;
    if (c.opt & kOptPreamble) out += "This is a multipart answer." + eol;
    if (c.opt & kOptLeadingEol) out += eol;
    *planted = false;
    const size_t n = c.ranges.size();
    int64_t prev_end = -1;
    for (size_t i = 0; i < n;) {
        /* The part covers ranges i..k. */
        size_t k = i;
        while (k + 1 < n && (c.shape[k] & 1)) ++k;
        const vorn_range &first = c.ranges[i], &last = c.ranges[k];
        int64_t start = first.offset;
        if (i > 0) start -= pick(c.shape[i] >> 1, first.offset - prev_end - 1);
        int64_t end = last_of(last);
        if (k + 1 < n) {
            /* Leave at least the bytes the next part starts before its range. */
            const int64_t room = c.ranges[k + 1].offset - end - 1;
            end += pick(c.shape[k] >> 4, room - pick(c.shape[k + 1] >> 1, room));
        }
        out += (i > 0 ? eol : std::string()) + delim + pad + eol;
        if (c.opt & kOptContentType) out += "Content-Type: application/octet-stream" + eol;
        const std::string range =
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + total;
        if (c.opt & kOptLowerName)
            out += "content-range:  " + range + " \t" + eol;
        else
            out += "Content-Range: " + range + eol;
        if (c.opt & kOptOtherHeader) out += "X-Part: " + std::to_string(i) + eol;
        if (c.long_line) out += "X-Pad: " + std::string(c.long_line - 7, 'p') + eol;
        out += eol;
        int64_t body_n = end - start + 1;
        if (lie && size_t(c.lie_part) % n == i) {
            if (c.lie == kLieShorter) body_n = std::max<int64_t>(0, body_n - c.lie_by);
            if (c.lie == kLieLonger)
                body_n = std::min<int64_t>(c.length() - start, body_n + c.lie_by);
        }
        const std::string body(reinterpret_cast<const char *>(c.at(start)), size_t(body_n));
        if (body.find("\n" + delim) != std::string::npos) *planted = true;
        out += body;
        prev_end = end;
        i = k + 1;
    }
    out += eol + delim + "--" + pad;
    if (!(c.opt & kOptNoFinalEol)) {
        out += eol;
        if (c.opt & kOptEpilogue) out += eol + " " + eol;
    }
    if (lie && c.lie == kLieCut) out.resize(size_t(c.cut) % (out.size() + 1));
    return out;
}

struct Outcome {
    std::vector<unsigned char> out;
    bool done = false;
};

void start(const Case &c, br_parser *p) {
    if (c.opt & kOptSingle) {
        int64_t s = 0, e = 0;
        single_span(c, &s, &e);
        br_init_single(p, c.ranges.data(), int32_t(c.ranges.size()), s, e);
    } else {
        br_init(p, c.ranges.data(), int32_t(c.ranges.size()), c.boundary.c_str());
        CHECK((p->fail != nullptr) == !c.usable_boundary());
    }
}

/* Feeds body to a new reader for c, a piece at a time (pieces cycling),
 * taking at most max_out bytes a step, as the transport's reader does. */
Outcome run(const Case &c, const unsigned char *body, size_t body_n,
            const std::vector<size_t> &pieces, size_t max_out) {
    br_parser p;
    start(c, &p);
    Outcome o;
    std::vector<unsigned char> win;
    size_t sent = 0, next_piece = 0;
    const size_t step_max = 2 * body_n + 16;
    for (size_t steps = 0;; ++steps) {
        if (steps > step_max) broken("the reader neither ends nor fails", __LINE__);
        const bool eof = sent == body_n;
        unsigned char *w = nullptr;
        if (!win.empty()) {
            w = static_cast<unsigned char *>(malloc(win.size()));
            memcpy(w, win.data(), win.size());
        }
        const br_step s = br_next(&p, w, win.size(), eof, max_out);
        free(w);
        CHECK(s.used <= win.size());
        CHECK(s.out_n <= s.used && s.out_at <= s.used - s.out_n);
        CHECK(s.out_n <= max_out);
        o.out.insert(o.out.end(), win.begin() + long(s.out_at),
                     win.begin() + long(s.out_at + s.out_n));
        CHECK(int64_t(o.out.size()) <= c.asked);
        win.erase(win.begin(), win.begin() + long(s.used));
        if (p.fail) return o;
        if (br_done(&p)) {
            CHECK(int64_t(o.out.size()) == c.asked);
            const br_step after = br_next(&p, win.data(), win.size(), eof, max_out);
            CHECK(after.used == 0 && after.out_n == 0 && !p.fail);
            o.done = true;
            return o;
        }
        if (s.used > 0 && !s.more) continue;
        if (eof) broken("a step at the body's end neither ends, fails nor moves on", __LINE__);
        CHECK(win.size() <= kHoldMax);
        const size_t k = std::min(pieces[next_piece++ % pieces.size()], body_n - sent);
        win.insert(win.end(), body + sent, body + sent + k);
        sent += k;
    }
}

bool is_prefix(const std::vector<unsigned char> &a, const std::vector<unsigned char> &of) {
    return a.size() <= of.size() && std::equal(a.begin(), a.end(), of.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Case c = decode(data, size);
    const bool single = (c.opt & kOptSingle) != 0;
    const std::vector<size_t> whole = {kSizeMax};

    /* The well-formed answer. */
    std::string good;
    bool planted = false;
    if (single) {
        int64_t s = 0, e = 0;
        single_span(c, &s, &e);
        good.assign(reinterpret_cast<const char *>(c.at(s)), size_t(e - s + 1));
    } else {
        good = multipart_answer(c, false, &planted);
    }
    const auto *g = reinterpret_cast<const unsigned char *>(good.data());
    const Outcome o = run(c, g, good.size(), c.pieces, c.max_out);
    CHECK(is_prefix(o.out, c.want));
    const bool checkable = single || (c.usable_boundary() && !(c.opt & kOptRawBoundary));
    const bool too_long = !single && c.long_line > vcurl::kPartLineMax;
    if (checkable) CHECK(o.done == (!planted && !too_long));

    /* The same answer with a lie in it. */
    if (c.lie != kLieNone) {
        const std::string bad = single ? good.substr(0, size_t(c.cut) % (good.size() + 1))
                                       : multipart_answer(c, true, &planted);
        const Outcome l = run(c, reinterpret_cast<const unsigned char *>(bad.data()), bad.size(),
                              c.pieces, c.max_out);
        CHECK(is_prefix(l.out, c.want));
    }

    /* The raw bytes, in the input's pieces and in one. */
    const Outcome a = run(c, c.raw, c.raw_n, c.pieces, c.max_out);
    const Outcome b = run(c, c.raw, c.raw_n, whole, kSizeMax);
    /* Seen all at once, a lying body fails no later than in pieces: a part
     * longer than it says shows only at its end, after its first bytes have
     * been handed over. */
    CHECK(a.done == b.done);
    CHECK(a.done ? a.out == b.out : is_prefix(b.out, a.out));
    if (single) {
        int64_t s = 0, e = 0;
        single_span(c, &s, &e);
        std::vector<unsigned char> at;
        for (const vorn_range &r : c.ranges)
            for (int64_t i = r.offset; i <= last_of(r) && size_t(i - s) < c.raw_n; ++i)
                at.push_back(c.raw[i - s]);
        CHECK(is_prefix(a.out, at));
    }
    return 0;
}
