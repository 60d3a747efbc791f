// Answers that lie or fall short, over the programmable transport, in both
// modes: every row ends with the right bytes or the named error, never with
// a wrong byte, a byte past the known length, or a silent cut. Each row is
// read the way a program reads a file, `while (!vorn_eof(h)) vorn_read(..)`,
// with a bound on the iterations.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSize = 20000;
constexpr size_t kChunk = 1500;
constexpr size_t kBig = size_t(64) << 20;

// The answer to the nth request (counted from 1, the probe included).
using Responder = std::function<vt::Answer(const std::string &data, const vorn_request &, int nth)>;

// What the loop sees in one mode: the error codes in order (empty: none),
// and how far the bytes go (-1: to the end of the resource).
struct Outcome {
    std::vector<int> codes;
    int64_t reached = -1;
    const char *msg = nullptr;  // the last recorded message, when checked
};

struct Row {
    const char *name;
    int64_t start;     // where the reading begins
    bool probe_first;  // vorn_length before the first read
    Responder answer;
    Outcome stream, block;
    uint64_t max_fetched = 0;  // when nonzero, bytes_fetched may not pass it
};

vt::Answer honest(const std::string &d, const vorn_request &req) {
    return vt::honest_answer(d, req);
}

// A 206 for [from, last] of d, stating the total; past the end, the honest
// 416.
vt::Answer range_of(const std::string &d, int64_t from, int64_t last) {
    if (from >= static_cast<int64_t>(d.size())) {
        vorn_request past{};
        past.start = from;
        past.end = -1;
        return vt::honest_answer(d, past);
    }
    vt::Answer a;
    a.status = 206;
    a.range_start = from;
    a.range_end = last;
    a.entity_length = static_cast<int64_t>(d.size());
    a.content_length = last - from + 1;
    a.body = d.substr(static_cast<size_t>(from), static_cast<size_t>(last - from + 1));
    return a;
}

vt::Answer whole(const std::string &d, int status, bool lengths) {
    vt::Answer a;
    a.status = status;
    a.content_length = lengths ? static_cast<int64_t>(d.size()) : -1;
    a.entity_length = -1;
    a.body = d;
    return a;
}

// The last byte a GET asks for.
int64_t last_of(const std::string &d, const vorn_request &req) {
    const int64_t end = static_cast<int64_t>(d.size()) - 1;
    return req.end < 0 ? end : std::min(req.end, end);
}

// The length the handle knows, without a probe: the report shows it.
int64_t known_length(vorn_handle *h) {
    const std::string rep = vorn_result_json(h);
    const size_t at = rep.find("\"length\":");
    return at == std::string::npos ? -2 : std::stoll(rep.substr(at + 9));
}

// Reads the row like a file, checking each call; returns what was seen.
struct Seen {
    std::vector<int> codes;
    int64_t reached;
    std::string msg;
};

Seen read_like_a_file(vorn_handle *h, const std::string &data, int64_t start, size_t stop_after) {
    Seen s;
    EXPECT_EQ(vorn_seek(h, start, 0), VORN_OK);
    int64_t pos = start;
    const int bound = static_cast<int>(2 * kSize / kChunk) + 40;
    int iterations = 0;
    std::vector<char> buf(kChunk);
    while (!vorn_eof(h)) {
        if (++iterations > bound) {
            ADD_FAILURE() << "no end after " << bound << " reads at " << pos;
            break;
        }
        memset(buf.data(), 0xee, buf.size());
        size_t n = 12345678;
        const int rc = vorn_read(h, buf.data(), buf.size(), &n);
        EXPECT_LE(n, buf.size());
        if (n > buf.size()) break;
        for (size_t i = 0; i < n; i++) {
            const int64_t at = pos + static_cast<int64_t>(i);
            if (at >= static_cast<int64_t>(data.size()) ||
                buf[i] != data[static_cast<size_t>(at)]) {
                ADD_FAILURE() << "a wrong byte at " << at;
                return s;
            }
        }
        pos += static_cast<int64_t>(n);
        EXPECT_EQ(vorn_position(h), pos);
        const int64_t len = known_length(h);
        const bool known = len >= 0;
        if (known) {
            EXPECT_LE(pos, len) << "a byte past the known length";
        }
        if (rc != VORN_OK) {
            s.codes.push_back(rc);
            if (s.codes.size() >= stop_after) break;
            continue;
        }
        if (n == 0) {
            // Only at the end: a silent cut would spin here.
            EXPECT_TRUE(!known || pos >= len) << "0 bytes with 0 at " << pos << " of " << len;
            break;
        }
    }
    s.reached = pos;
    s.msg = vorn_last_error_msg(h);
    return s;
}

TEST(LyingAnswers, RightBytesOrTheNamedError) {
    const std::string data = vt::pattern(kSize, 3);
    const Row rows[] = {
        // Whole-resource 2xx answers: the bytes from 0, refused elsewhere.
        {"chunked 200 at an offset",
         500,
         false,
         [](const std::string &d, const vorn_request &, int) { return whole(d, 200, false); },
         {{5}, 500, "ranged GET returned 200, not 206"},
         {{5}, 500, "ranged GET returned 200, not 206"}},
        {"203 with the body from 0 at an offset",
         500,
         false,
         [](const std::string &d, const vorn_request &, int) { return whole(d, 203, true); },
         {{5}, 500, "ranged GET returned 203, not 206"},
         {{5}, 500, "ranged GET returned 203, not 206"}},
        {"299 with the body from 0 at an offset",
         500,
         false,
         [](const std::string &d, const vorn_request &, int) { return whole(d, 299, false); },
         {{5}, 500},
         {{5}, 500}},
        {"200 with a length from the start",
         0,
         false,
         [](const std::string &d, const vorn_request &, int) { return whole(d, 200, true); },
         {{}, -1},
         {{5}, 8192, "ranged GET returned 200 with full Content-Length"}},
        {"chunked 200 from the start",
         0,
         false,
         [](const std::string &d, const vorn_request &, int) { return whole(d, 200, false); },
         {{}, -1},
         {{5}, 8192}},
        {"203 from the start, length probed",
         0,
         true,
         [](const std::string &d, const vorn_request &req, int) {
             return req.head ? honest(d, req) : whole(d, 203, false);
         },
         {{}, -1},
         {{5}, 8192}},
        // 206s for other bytes than the ones asked for.
        {"206 for an earlier start",
         500,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             return range_of(d, req.start - 100, last_of(d, req));
         },
         {{1}, 500, "bad Content-Range"},
         {{1}, 500, "bad Content-Range"}},
        {"206 one byte late",
         500,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             return range_of(d, req.start + 1, last_of(d, req));
         },
         {{1}, 500, "bad Content-Range"},
         {{1}, 500, "bad Content-Range"}},
        {"206 running past a bounded GET's end",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             return range_of(d, req.start, static_cast<int64_t>(d.size()) - 1);
         },
         {{}, -1},
         {{1}, 0, "bad Content-Range"}},
        {"206 one byte past a bounded GET's end",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             return range_of(d, req.start, std::min<int64_t>(last_of(d, req) + 1, kSize - 1));
         },
         {{}, -1},
         {{1}, 0, "bad Content-Range"}},
        // Short answers and bodies.
        {"capped 206s, read to the end",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             return range_of(d, req.start, std::min(last_of(d, req), req.start + 4095));
         },
         {{}, -1},
         {{}, -1}},
        {"capped 206s from an offset, length probed",
         700,
         true,
         [](const std::string &d, const vorn_request &req, int) {
             if (req.head) return honest(d, req);
             return range_of(d, req.start, std::min(last_of(d, req), req.start + 999));
         },
         {{}, -1},
         {{}, -1}},
        {"the first body ends early",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int nth) {
             vt::Answer a = honest(d, req);
             if (nth == 1) a.body.resize(3000);
             return a;
         },
         {{}, -1},
         {{}, -1}},
        {"every body ends halfway",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int) {
             vt::Answer a = honest(d, req);
             a.body.resize(a.body.size() / 2);
             return a;
         },
         {{8}, kSize - 1, "truncated"},
         {{8}, 0, "truncated"}},
        {"a 206 with no body",
         0,
         true,
         [](const std::string &d, const vorn_request &req, int) {
             vt::Answer a = honest(d, req);
             if (!req.head) a.body.clear();
             return a;
         },
         {{8}, 0, "truncated"},
         {{8}, 0, "truncated"}},
        {"a failed read, then good ones",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int nth) {
             vt::Answer a = honest(d, req);
             if (nth == 1) a.fail_read_after = 3000;
             return a;
         },
         {{1}, -1},
         {{1}, -1}},
        // Another version of the resource, and bodies past the known end.
        {"the entity length changes",
         0,
         false,
         [](const std::string &d, const vorn_request &req, int nth) {
             vt::Answer a = range_of(d, req.start, std::min(last_of(d, req), req.start + 4095));
             if (nth > 1) a.entity_length = kSize + 1000;
             return a;
         },
         {{1}, 4096, "resource changed"},
         {{1}, 4096, "resource changed"}},
        {"a longer body than the probed length",
         0,
         true,
         [](const std::string &d, const vorn_request &req, int) {
             if (req.head) return honest(d, req);
             vt::Answer a;
             a.status = 206;  // no range, no lengths: only the probe bounds it
             a.body = d.substr(static_cast<size_t>(req.start)) + std::string(5000, 'X');
             return a;
         },
         {{}, -1},
         {{}, -1}},
        {"a 64 MiB whole-resource 200 at an offset",
         500,
         false,
         [](const std::string &, const vorn_request &, int) {
             vt::Answer a;
             a.status = 200;
             a.content_length = a.entity_length = static_cast<int64_t>(kBig);
             a.gen_size = static_cast<int64_t>(kBig);
             return a;
         },
         {{5}, 500, "ranged GET returned 200 with full entity"},
         {{5}, 500, "ranged GET returned 200 with full entity"},
         65536},
    };
    for (const Row &r : rows) {
        for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
            SCOPED_TRACE(std::string(r.name) + (strategy ? " (stream)" : " (block)"));
            const Outcome &want = strategy ? r.stream : r.block;
            vt::ScriptTransport t;
            int nth = 0;
            t.responder = [&](const vorn_request &req) { return r.answer(data, req, ++nth); };
            vorn_backend b = t.backend();
            vorn_handle *h = vorn_open(&b, "mem:lying");
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
            int64_t len = 0;
            if (r.probe_first) {
                ASSERT_EQ(vorn_length(h, &len), VORN_OK);
            }

            // An error the row expects last ends the loop; one it expects
            // earlier is read past.
            const size_t stop_after =
                want.reached == -1 ? want.codes.size() + 1 : want.codes.size();
            const Seen got = read_like_a_file(h, data, r.start, stop_after);
            EXPECT_EQ(got.codes, want.codes) << got.msg << " at " << got.reached;
            EXPECT_EQ(got.reached, want.reached == -1 ? kSize : want.reached);
            if (want.msg) {
                EXPECT_EQ(got.msg, want.msg);
            }
            if (want.reached == -1 && known_length(h) >= 0) {
                EXPECT_EQ(vorn_eof(h), 1);
            }
            if (r.max_fetched) {
                EXPECT_LE(vorn_stat_bytes_fetched(h), r.max_fetched);
            }
            vorn_close(h);
            EXPECT_TRUE(t.each_closed_once());
        }
    }
}

// A refused answer leaves the cached block as it was and caches nothing.
TEST(LyingAnswers, NothingIsCachedFromARefusedAnswer) {
    const std::string data = vt::pattern(kSize, 5);
    vt::ScriptTransport t;
    bool lie = false;
    t.responder = [&](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(data, req);
        if (lie) a = range_of(data, req.start + 1, last_of(data, req));
        return a;
    };
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:cache");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    char buf[100];
    size_t n = 0;
    ASSERT_EQ(vorn_read_at(h, 0, buf, sizeof buf, &n), VORN_OK);
    lie = true;
    EXPECT_EQ(vorn_read_at(h, 10000, buf, sizeof buf, &n), VORN_E_TRANSPORT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vorn_read_at(h, 10000, buf, sizeof buf, &n), VORN_E_TRANSPORT)
        << "nothing cached: asked again";
    EXPECT_EQ(t.requests.size(), 3u);
    lie = false;
    ASSERT_EQ(vorn_read_at(h, 50, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(0, memcmp(buf, data.data() + 50, sizeof buf));
    EXPECT_EQ(t.requests.size(), 3u) << "the first block still serves";
    vorn_close(h);
}

// A block cached before any length was known stops at the length a later
// answer states: no byte at or past it is served from the cache.
TEST(LyingAnswers, ACachedBlockStopsAtALengthLearnedLater) {
    const std::string data = vt::pattern(500, 6);
    vt::ScriptTransport t;
    t.responder = [&](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(data, req);
        if (req.head) {
            a.entity_length = 250;
        } else {
            a.entity_length = a.content_length = a.range_start = a.range_end = -1;
        }
        return a;
    };
    vorn_backend b = t.backend();
    vorn_handle *h = vorn_open(&b, "mem:later");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    char buf[1000];
    size_t n = 0;
    ASSERT_EQ(vorn_read(h, buf, 10, &n), VORN_OK);
    ASSERT_EQ(n, 10u);
    int64_t len = 0;
    ASSERT_EQ(vorn_length(h, &len), VORN_OK);
    ASSERT_EQ(len, 250);
    ASSERT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);
    EXPECT_EQ(n, 240u);
    EXPECT_EQ(0, memcmp(buf, data.data() + 10, n));
    EXPECT_EQ(vorn_position(h), 250);
    EXPECT_EQ(vorn_eof(h), 1);
    vorn_close(h);
}

}  // namespace
