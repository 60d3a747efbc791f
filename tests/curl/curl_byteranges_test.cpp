// The reader of answers to several ranges (byteranges.cpp), fed its body in
// windows that grow by every size from one byte up, and drained in reads of
// several sizes: however the bytes arrive, a good body gives exactly the
// asked bytes, and a lying one fails without handing over one byte that is
// not the asked bytes' next (a delimiter cut between two windows included).
#include "curl_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vcurl::br_done;
using vcurl::br_init;
using vcurl::br_init_single;
using vcurl::br_next;
using vcurl::br_parser;
using vcurl::br_step;

const int64_t kSize = 20000;

// The resource: a pattern with, inside the asked bytes, a line break and a
// near-delimiter, and a part that ends in a CR.
std::vector<unsigned char> resource() {
    std::vector<unsigned char> d(kSize);
    for (int64_t i = 0; i < kSize; ++i) d[size_t(i)] = (unsigned char)(i * 7 + (i >> 8));
    const std::string near = "\r\n--VORNPARX\n--VORNPAR";
    std::copy(near.begin(), near.end(), d.begin() + 1100);
    d[1199] = '\r';
    return d;
}

const std::vector<vorn_range> kRanges = {{100, 50}, {1000, 200}, {5000, 10}, {9000, 300}};

struct Part {
    int64_t start, end, total;
    int64_t body_delta;  // bytes more (or fewer) in its body than it says
};

// A multipart body of these parts, with line ends eol.
std::string multipart(const std::vector<unsigned char> &d, const std::vector<Part> &parts,
                      const std::string &eol, const std::string &tail) {
    std::string out;
    for (const Part &p : parts) {
        out += eol + "--VORNPART" + eol + "Content-Type: application/octet-stream" + eol +
               "Content-Range: bytes " + std::to_string(p.start) + "-" + std::to_string(p.end) +
               "/" + std::to_string(p.total) + eol + eol;
        out.append(reinterpret_cast<const char *>(d.data()) + p.start,
                   size_t(p.end - p.start + 1 + p.body_delta));
    }
    return out + tail;
}

std::vector<Part> honest_parts() {
    std::vector<Part> parts;
    for (const vorn_range &r : kRanges)
        parts.push_back({r.offset, r.offset + r.length - 1, kSize, 0});
    return parts;
}

struct Outcome {
    std::vector<unsigned char> out;
    bool failed = false, done = false;
};

// Feeds body to p in windows growing by `feed` bytes, taking at most
// max_out bytes a step, as the transport's reader does.
Outcome run(br_parser *p, const std::string &body, size_t feed, size_t max_out) {
    Outcome o;
    std::vector<unsigned char> w;
    size_t sent = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        const bool eof = sent == body.size();
        const br_step s = br_next(p, w.data(), w.size(), eof, max_out);
        EXPECT_LE(s.out_n, max_out);
        EXPECT_LE(s.out_at + s.out_n, s.used);
        o.out.insert(o.out.end(), w.begin() + long(s.out_at), w.begin() + long(s.out_at + s.out_n));
        w.erase(w.begin(), w.begin() + long(s.used));
        if (p->fail) {
            o.failed = true;
            return o;
        }
        if (br_done(p)) {
            o.done = true;
            return o;
        }
        if (s.used > 0 && !s.more) continue;
        if (eof) return o;  // neither done nor failed at the end: a fault of the reader
        const size_t k = std::min(feed, body.size() - sent);
        w.insert(w.end(), body.begin() + long(sent), body.begin() + long(sent + k));
        sent += k;
    }
    ADD_FAILURE() << "no end";
    return o;
}

TEST(CurlByteranges, EveryWayTheBytesArriveGivesTheSameOutcome) {
    const std::vector<unsigned char> d = resource();
    std::vector<unsigned char> want;
    for (const vorn_range &r : kRanges)
        want.insert(want.end(), d.begin() + r.offset, d.begin() + r.offset + r.length);
    const std::string crlf_end = "\r\n--VORNPART--\r\n";
    std::vector<Part> short_part = honest_parts(), long_part = honest_parts(),
                      short_last = honest_parts();
    short_part[1].body_delta = -5;
    long_part[1].body_delta = 3;
    short_last[3].body_delta = -1;
    const std::vector<Part> coalesced = {{100, 1199, kSize, 0}, {5000, 9299, kSize, 0}};
    struct Row {
        const char *what;
        std::string body;
        bool good;
    };
    const Row rows[] = {
        {"CR LF", multipart(d, honest_parts(), "\r\n", crlf_end), true},
        {"bare LF and a preamble",
         "preamble\n" + multipart(d, honest_parts(), "\n", "\n--VORNPART--\n").substr(1), true},
        {"coalesced parts", multipart(d, coalesced, "\r\n", crlf_end), true},
        {"close delimiter without a line end",
         multipart(d, honest_parts(), "\r\n", "\r\n--VORNPART--"), true},
        {"padding after the delimiters",
         multipart(d, honest_parts(), "\r\n", "\r\n--VORNPART-- \t\r\n\r\n"), true},
        {"a part 5 bytes shorter than it says", multipart(d, short_part, "\r\n", crlf_end), false},
        {"the last part 1 byte shorter", multipart(d, short_last, "\r\n", crlf_end), false},
        {"a part 3 bytes longer", multipart(d, long_part, "\r\n", crlf_end), false},
        {"cut inside the close delimiter", multipart(d, honest_parts(), "\r\n", "\r\n--VORNP"),
         false},
        {"junk after the close delimiter", multipart(d, honest_parts(), "\r\n", crlf_end + "x"),
         false},
    };
    for (const Row &row : rows) {
        for (size_t feed : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(11), size_t(13),
                            size_t(64), size_t(997), size_t(1 << 20)}) {
            for (size_t max_out : {size_t(1), size_t(7), size_t(4096)}) {
                SCOPED_TRACE(std::string(row.what) + ", windows +" + std::to_string(feed) +
                             ", reads of " + std::to_string(max_out));
                br_parser p;
                br_init(&p, kRanges.data(), int32_t(kRanges.size()), "VORNPART");
                const Outcome o = run(&p, row.body, feed, max_out);
                ASSERT_LE(o.out.size(), want.size());
                ASSERT_TRUE(std::equal(o.out.begin(), o.out.end(), want.begin()))
                    << "a byte not asked for was handed over, at " << o.out.size();
                if (row.good) {
                    ASSERT_TRUE(o.done) << (p.fail ? p.fail : "not done");
                    ASSERT_EQ(o.out.size(), want.size());
                    EXPECT_EQ(p.total, kSize);
                } else {
                    ASSERT_TRUE(o.failed);
                }
            }
        }
    }
}

// A line as long as a line may be (kPartLineMax bytes without its line
// end) is read however its bytes arrive, its CR alone in a window
// included; one byte longer fails the same way each time.
TEST(CurlByteranges, TheLongestLineIsTheSameInEveryWindow) {
    const std::vector<unsigned char> d = resource();
    std::vector<unsigned char> want;
    for (const vorn_range &r : kRanges)
        want.insert(want.end(), d.begin() + r.offset, d.begin() + r.offset + r.length);
    const std::string body = multipart(d, honest_parts(), "\r\n", "");
    const std::string type = "Content-Type: application/octet-stream\r\n";
    const std::string close = "\r\n--VORNPART--";
    for (size_t extra : {size_t(0), size_t(1)}) {
        const size_t len = vcurl::kPartLineMax + extra;
        std::string padded_header = body;
        padded_header.replace(padded_header.find(type), type.size(),
                              "X-Pad: " + std::string(len - 7, 'p') + "\r\n");
        const struct {
            const char *what;
            std::string body;
        } rows[] = {
            {"a part header line", padded_header + close + "\r\n"},
            {"a preamble line", std::string(len, 'x') + "\r\n" + body + close + "\r\n"},
            {"the close delimiter's line",
             body + close + std::string(len - close.size() + 2, ' ') + "\r\n"},
        };
        for (const auto &row : rows) {
            for (size_t feed :
                 {size_t(1), size_t(3), size_t(4096), size_t(4097), size_t(1 << 20)}) {
                SCOPED_TRACE(std::string(row.what) + " of " + std::to_string(len) +
                             " bytes, windows +" + std::to_string(feed));
                br_parser p;
                br_init(&p, kRanges.data(), int32_t(kRanges.size()), "VORNPART");
                const Outcome o = run(&p, row.body, feed, 4096);
                if (extra == 0) {
                    ASSERT_TRUE(o.done) << (p.fail ? p.fail : "not done");
                    EXPECT_TRUE(o.out == want);
                } else {
                    ASSERT_TRUE(o.failed);
                    EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), want.begin()));
                }
            }
        }
    }
}

// One range that covers them all: the bytes between the asked ones (and
// before the first, after the last) are dropped; a body cut short fails.
TEST(CurlByteranges, OneCoveringRangeDropsTheBytesBetween) {
    const std::vector<unsigned char> d = resource();
    std::vector<unsigned char> want;
    for (const vorn_range &r : kRanges)
        want.insert(want.end(), d.begin() + r.offset, d.begin() + r.offset + r.length);
    const std::string whole(reinterpret_cast<const char *>(d.data()) + 50, 9400);  // 50..9449
    for (size_t feed : {size_t(1), size_t(7), size_t(1 << 20)}) {
        SCOPED_TRACE(feed);
        br_parser p;
        br_init_single(&p, kRanges.data(), int32_t(kRanges.size()), 50, 9449);
        Outcome o = run(&p, whole, feed, 100);
        EXPECT_TRUE(o.done);
        EXPECT_TRUE(o.out == want);

        br_init_single(&p, kRanges.data(), int32_t(kRanges.size()), 50, 9449);
        o = run(&p, whole.substr(0, 9000), feed, 100);  // ends inside the last range
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), want.begin()));
        EXPECT_EQ(o.out.size(), want.size() - 300 + 50);
    }
}

// The boundary as Content-Type gives it: quoted or not, among other
// parameters, its name in any case; none when absent or longer than a
// boundary may be.
TEST(CurlByteranges, BoundaryFromContentType) {
    const std::string longest(70, 'b');
    const struct {
        std::string line;
        std::string boundary;
    } rows[] = {
        {"Content-Type: multipart/byteranges; boundary=00000000000000000001",
         "00000000000000000001"},
        {"content-type: multipart/byteranges;boundary=\"a b=c\"\r\n", "a b=c"},
        {"Content-Type: multipart/byteranges; charset=x; BOUNDARY = zz ; q=1", "zz"},
        {"Content-Type: multipart/byteranges; boundary=" + longest, longest},
        {"Content-Type: multipart/byteranges; boundary=" + longest + "b", ""},
        {"Content-Type: multipart/byteranges", ""},
        {"Content-Type: multipart/byteranges; boundary=\"\"", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        vcurl::answer_head h;
        vcurl::head_reset(&h);
        vcurl::head_line(&h, row.line.data(), row.line.size());
        EXPECT_EQ(h.multipart, 1);
        EXPECT_EQ(std::string(h.boundary), row.boundary);
    }
}

}  // namespace
