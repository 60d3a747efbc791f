// The simulated transport, driven through its record as the core would drive
// it, and end to end through a handle.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

// Nonzero on purpose: the failure test branches on it (c.head ? -1 : 0), so a probe carries no
// range there.
constexpr int H = 1;  // probe
constexpr int G = 0;  // GET

// One row of the answer table. Rows are brace-initialized by position, so the order of the fields
// is the order of the columns; a field moved or inserted here shifts the meaning of every row. The
// last two have defaults, so rows leave them out unless they need them.
struct Case {
    const char *what;
    int flags;
    int head;
    // Both ends are inclusive: 100 and 199 ask for 100 bytes. An end of -1 leaves the range open,
    // and -1 for both asks for no range at all.
    int64_t start, end;
    // expected answer
    int status;
    // What the answer claims, which may differ from what it serves; -1 stands for a length not
    // told.
    int64_t content_length, entity_length;
    int accept_ranges;
    // The range served, after clamping to the resource: asking for 990-1999 of 1000 bytes gives
    // 990 and 999. Both are -1 in rows whose status is not 206.
    int64_t range_start, range_end;
    // Kept apart from content_length because the two can disagree: a probe reports 1000 and has no
    // body, and a truncated 0-99 reports 100 and serves 50.
    int64_t body_from, body_len;  // the body is data[body_from, body_from + body_len)
    int64_t size = 1000;
    // Hands the constructor a null pointer along with size; the body is then expected to be size
    // zero bytes.
    bool null_data = false;
};

// Failed opens: the response stored, with its kind and text.
struct FailCase {
    const char *what;
    int flags;
    int head;
    // The VORN_XPORT_ value that xport must report for the stored response.
    int kind;
    const char *msg;
};

// Fills the whole struct with 0xff before setting the fields, so that a field added to
// vorn_request and not set here holds junk instead of a harmless zero. Pass -1 for both start and
// end to ask for no range.
vorn_request make_req(int head, int64_t start, int64_t end) {
    vorn_request r;
    memset(&r, 0xff, sizeof r);
    r.url = nullptr;  // the fake looks at head, start and end only
    r.head = head;
    r.start = start;
    r.end = end;
    r.headers = nullptr;
    r.nheaders = 0;
    return r;
}

// A pointer with all its bits set, neither null nor usable. Give it to open as the output only: a
// check for null afterwards can then pass only if open itself stored the null, not because the
// variable began that way.
vorn_response *poisoned_response() {
    vorn_response *p;
    memset(&p, 0xff, sizeof p);
    return p;
}

// Opens one request, checks what the answer reports, then reads the body to
// its end with reads of at most cap bytes, checking every count.
void run_case(const Case &c, size_t cap) {
    // A fatal assertion below leaves this function, not the test that called it, so the loop goes
    // on to the next row; the trace tells which row and cap failed.
    SCOPED_TRACE(std::string(c.what) + ", cap " + std::to_string(cap));
    const std::string data = vt::pattern(static_cast<size_t>(c.size), 7);
    vorn_backend b = vorn_backend_fake_mode(c.null_data ? nullptr : data.data(),
                                            static_cast<size_t>(c.size), c.flags);
    // A null ctx is how the constructor reports that it could not set up the resource.
    ASSERT_NE(b.ctx, nullptr);
    const vorn_request req = make_req(c.head, c.start, c.end);
    vorn_response *r = poisoned_response();
    // An HTTP error is still an answer: the 404 and 416 rows also expect open to return 0. A
    // nonzero return is for transport failures and bad arguments.
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(b.http_status(r), c.status);
    EXPECT_EQ(b.content_length(r), c.content_length);
    EXPECT_EQ(b.entity_length(r), c.entity_length);
    EXPECT_EQ(b.accept_ranges(r), c.accept_ranges);
    EXPECT_EQ(b.range_start(r), c.range_start);
    EXPECT_EQ(b.range_end(r), c.range_end);
    // The transport error fields stay empty for every row here, whatever its HTTP status.
    EXPECT_EQ(b.err_msg(r), nullptr);
    EXPECT_EQ(b.xport(r), 0);
    EXPECT_EQ(b.bytes_from_wire(r), 0);

    // The zero string needs no offset because each null_data row starts its body at 0. Otherwise
    // the slice follows the row: "get from 990" wants data.substr(990, 10).
    const std::string want = c.null_data ? std::string(static_cast<size_t>(c.body_len), '\0')
                                         : data.substr(static_cast<size_t>(c.body_from),
                                                       static_cast<size_t>(c.body_len));
    const bool trickle = (c.flags & VORN_FAKE_TRICKLE) != 0;
    std::string got;
    std::vector<char> buf(cap);
    // The longest body, 1000 bytes read one at a time, takes 1001 rounds, the last of which reads
    // 0 and breaks; the guard is only a bound far above that.
    for (int guard = 0; guard < 100000; guard++) {
        // A read must fill as much as it can: a 100-byte body with cap 64 gives 64, 36, then 0,
        // and 1 each time under trickle until the end. The subtraction cannot wrap, since each
        // count is asserted before its bytes are added.
        const size_t expect_n =
            std::min({cap, want.size() - got.size(), trickle ? (size_t)1 : cap});
        size_t n;
        // Starts n at the largest size_t, so a read that returns 0 without storing a count fails
        // the next check.
        memset(&n, 0xff, sizeof n);
        ASSERT_EQ(b.read(r, buf.data(), cap, &n), 0);
        // Has to be fatal and come before the append: a count above cap would make append read
        // past the end of buf.
        ASSERT_EQ(n, expect_n) << "after " << got.size() << " bytes";
        got.append(buf.data(), n);
        // The counter follows the bytes handed over so far, not the content length, and the final
        // read of 0 leaves it unchanged.
        EXPECT_EQ(b.bytes_from_wire(r), static_cast<int64_t>(got.size()));
        if (n == 0) break;
    }
    EXPECT_EQ(got, want);
    // After the end, every read says so again.
    size_t n;
    memset(&n, 0xff, sizeof n);
    EXPECT_EQ(b.read(r, buf.data(), cap, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b.bytes_from_wire(r), static_cast<int64_t>(want.size()));
    // The response is closed while its backend's context still exists; the tests here keep this
    // order throughout.
    b.close(r);
    vorn_backend_fake_free(&b);
}

// The rows also fix which flag wins. On a GET, 404 beats always-416, which beats the ignored
// ranges, which beat the length flags. Probes answer 200 under the 416 and ignore flags, but still
// follow the length flags and 404. Each group begins with its flag alone, then combines it.
TEST(FakeTransport, AnswersByFlagsAndRequestShape) {
    // The rule is twice the size plus 1000, which gives 3000 here; the odd-size row spells out its
    // own result, 2 * 999 + 1000 = 2998.
    const int64_t W = 2 * 1000 + 1000;  // the wrong entity length of a 1000-byte resource
    // The aliases are single flags meant to be ORed together; they keep the table's rows short.
    const int IGN_ADV = VORN_FAKE_IGNORE_RANGE_ADVERTISED, IGN = VORN_FAKE_IGNORE_RANGE;
    const int NOAR = VORN_FAKE_NO_ACCEPT_RANGES, F416 = VORN_FAKE_ALWAYS_416;
    const int WRONG = VORN_FAKE_WRONG_ENTITY_LENGTH, SHORT = VORN_FAKE_SHORT_ENTITY_LENGTH;
    const int UNK = VORN_FAKE_UNKNOWN_LENGTH, TRUNC = VORN_FAKE_TRUNCATE;
    const int TRICKLE = VORN_FAKE_TRICKLE, NF = VORN_FAKE_NOT_FOUND;
    // Some columns are derived. The short flag makes a probe tell half the size, rounded down (999
    // gives 499), and a 206 tell its last byte plus one (0-99 gives 100, 990-1999 clamps to 999
    // and gives 1000). Truncation halves the body, rounded down, so 101 bytes become 50 and 1
    // becomes 0, while content_length stays whole. A whole GET is cut only when a range was asked
    // and ignored.
    const Case cases[] = {
        // what, flags, head, start, end, status, cl, el, ar, rs, re, body_from, body_len
        {"probe", 0, H, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 0},
        {"get 100-199", 0, G, 100, 199, 206, 100, 1000, 1, 100, 199, 100, 100},
        {"get from 990", 0, G, 990, -1, 206, 10, 1000, 1, 990, 999, 990, 10},
        {"get 990-1999", 0, G, 990, 1999, 206, 10, 1000, 1, 990, 999, 990, 10},
        {"get 0-0", 0, G, 0, 0, 206, 1, 1000, 1, 0, 0, 0, 1},
        {"get 999-999", 0, G, 999, 999, 206, 1, 1000, 1, 999, 999, 999, 1},
        {"get from 0", 0, G, 0, -1, 206, 1000, 1000, 1, 0, 999, 0, 1000},
        {"get from 1000", 0, G, 1000, -1, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"get 1000-1999", 0, G, 1000, 1999, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"get far past the end", 0, G, INT64_MAX - 1, INT64_MAX, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"get 500-499", 0, G, 500, 499, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"get whole", 0, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"unused bits", 0x1000 | 0x4000 | 0x10000, G, 100, 199, 206, 100, 1000, 1, 100, 199, 100,
         100},
        {"unused bits, probe", 0x1000 | 0x4000 | 0x10000, H, -1, -1, 200, 1000, 1000, 1, -1, -1, 0,
         0},

        {"no accept: probe", NOAR, H, -1, -1, 200, 1000, 1000, 0, -1, -1, 0, 0},
        {"no accept: 206", NOAR, G, 0, 99, 206, 100, 1000, 0, 0, 99, 0, 100},
        {"no accept: 416", NOAR, G, 1000, -1, 416, 0, 1000, 0, -1, -1, 0, 0},

        {"ignore advertised: get", IGN_ADV, G, 100, 199, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"ignore advertised: whole", IGN_ADV, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"ignore advertised forces accept", IGN_ADV | NOAR, G, 100, 199, 200, 1000, 1000, 1, -1, -1,
         0, 1000},
        {"ignore advertised: probe as usual", IGN_ADV | NOAR, H, -1, -1, 200, 1000, 1000, 0, -1, -1,
         0, 0},
        {"ignore advertised: truncated", IGN_ADV | TRUNC, G, 100, 199, 200, 1000, 1000, 1, -1, -1,
         0, 500},
        {"ignore advertised: length flags ignored", IGN_ADV | WRONG | SHORT | UNK, G, 0, 99, 200,
         1000, 1000, 1, -1, -1, 0, 1000},
        {"ignore advertised: past the end", IGN_ADV, G, 5000, -1, 200, 1000, 1000, 1, -1, -1, 0,
         1000},
        {"ignore: get", IGN, G, 100, 199, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"ignore keeps no accept", IGN | NOAR, G, 100, 199, 200, 1000, 1000, 0, -1, -1, 0, 1000},
        {"ignore: truncated", IGN | TRUNC, G, 0, -1, 200, 1000, 1000, 1, -1, -1, 0, 500},
        {"ignore: probe as usual", IGN, H, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 0},

        {"416: probe as usual", F416, H, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 0},
        {"416: get", F416, G, 0, 99, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"416: whole", F416, G, -1, -1, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"416 over ignored ranges", F416 | IGN_ADV | IGN | TRUNC, G, 0, 99, 416, 0, 1000, 1, -1, -1,
         0, 0},
        {"416 over length flags", F416 | WRONG | SHORT | UNK | NOAR, G, 0, 99, 416, 0, 1000, 0, -1,
         -1, 0, 0},

        {"wrong: probe", WRONG, H, -1, -1, 200, 1000, W, 1, -1, -1, 0, 0},
        {"wrong: 206", WRONG, G, 0, 99, 206, 100, W, 1, 0, 99, 0, 100},
        {"wrong: whole as usual", WRONG, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"wrong: 416 as usual", WRONG, G, 1000, -1, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"wrong: odd size", WRONG, H, -1, -1, 200, 999, 2998, 1, -1, -1, 0, 0, 999},
        {"short: probe", SHORT, H, -1, -1, 200, 1000, 500, 1, -1, -1, 0, 0},
        {"short: probe, odd size", SHORT, H, -1, -1, 200, 999, 499, 1, -1, -1, 0, 0, 999},
        {"short: 206", SHORT, G, 0, 99, 206, 100, 100, 1, 0, 99, 0, 100},
        {"short: 206 clamped", SHORT, G, 990, 1999, 206, 10, 1000, 1, 990, 999, 990, 10},
        {"short: whole as usual", SHORT, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"short wins: probe", SHORT | WRONG, H, -1, -1, 200, 1000, 500, 1, -1, -1, 0, 0},
        {"short wins: 206", SHORT | WRONG, G, 0, 99, 206, 100, 100, 1, 0, 99, 0, 100},

        {"unknown: probe", UNK, H, -1, -1, 200, -1, -1, 1, -1, -1, 0, 0},
        {"unknown: 206", UNK, G, 0, 99, 206, -1, -1, 1, 0, 99, 0, 100},
        {"unknown: whole", UNK, G, -1, -1, 200, -1, -1, 1, -1, -1, 0, 1000},
        {"unknown: 416 as usual", UNK, G, 1000, -1, 416, 0, 1000, 1, -1, -1, 0, 0},
        {"unknown + wrong: probe", UNK | WRONG, H, -1, -1, 200, -1, W, 1, -1, -1, 0, 0},
        {"unknown + wrong: 206", UNK | WRONG, G, 0, 99, 206, -1, -1, 1, 0, 99, 0, 100},
        {"unknown + short: probe", UNK | SHORT, H, -1, -1, 200, -1, 500, 1, -1, -1, 0, 0},
        {"unknown + short: 206", UNK | SHORT, G, 0, 99, 206, -1, -1, 1, 0, 99, 0, 100},

        {"truncate: 206", TRUNC, G, 0, 99, 206, 100, 1000, 1, 0, 99, 0, 50},
        {"truncate: odd body", TRUNC, G, 0, 100, 206, 101, 1000, 1, 0, 100, 0, 50},
        {"truncate: one byte", TRUNC, G, 5, 5, 206, 1, 1000, 1, 5, 5, 5, 0},
        {"truncate: open-ended", TRUNC, G, 900, -1, 206, 100, 1000, 1, 900, 999, 900, 50},
        {"truncate: whole as usual", TRUNC, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"truncate + unknown", TRUNC | UNK, G, 0, 99, 206, -1, -1, 1, 0, 99, 0, 50},

        {"trickle: 206", TRICKLE, G, 0, 99, 206, 100, 1000, 1, 0, 99, 0, 100},
        {"trickle: whole", TRICKLE, G, -1, -1, 200, 1000, 1000, 1, -1, -1, 0, 1000},
        {"trickle + truncate", TRICKLE | TRUNC, G, 10, 109, 206, 100, 1000, 1, 10, 109, 10, 50},

        {"404: probe", NF, H, -1, -1, 404, 0, -1, 1, -1, -1, 0, 0},
        {"404: get", NF, G, 0, 99, 404, 0, -1, 1, -1, -1, 0, 0},
        {"404 keeps accept: probe", NF | NOAR, H, -1, -1, 404, 0, -1, 1, -1, -1, 0, 0},
        {"404 keeps accept: get", NF | NOAR, G, 0, -1, 404, 0, -1, 1, -1, -1, 0, 0},
        {"404 over every answer flag",
         NF | IGN_ADV | IGN | F416 | WRONG | SHORT | UNK | TRUNC | TRICKLE, G, 0, 99, 404, 0, -1, 1,
         -1, -1, 0, 0},

        {"empty: probe", 0, H, -1, -1, 200, 0, 0, 1, -1, -1, 0, 0, 0},
        {"empty: get 0-99", 0, G, 0, 99, 416, 0, 0, 1, -1, -1, 0, 0, 0},
        {"empty: get from 0", 0, G, 0, -1, 416, 0, 0, 1, -1, -1, 0, 0, 0},
        {"empty: whole", 0, G, -1, -1, 200, 0, 0, 1, -1, -1, 0, 0, 0},
        {"NULL data, size 0: get 0-99", 0, G, 0, 99, 416, 0, 0, 1, -1, -1, 0, 0, 0, true},
        {"NULL data, size 0: whole", 0, G, -1, -1, 200, 0, 0, 1, -1, -1, 0, 0, 0, true},
        {"NULL data, size 100: zeros", 0, G, 0, 99, 206, 100, 100, 1, 0, 99, 0, 100, 100, true},
        {"NULL data, size 100: whole", 0, G, -1, -1, 200, 100, 100, 1, -1, -1, 0, 100, 100, true},
    };
    // The caps cover three ways to reach the end: one byte at a time, a size that leaves a short
    // last read (1000 is 15 * 64 + 40), and a buffer larger than any body in the table.
    for (const Case &c : cases)
        for (size_t cap : {(size_t)1, (size_t)64, (size_t)4096}) run_case(c, cap);
}

// A failed open still hands back a response, which carries the reason and must be closed. When
// several failures are set, DNS beats refused, refused beats timeout, and each of them beats the
// HTTP answer flags it is paired with.
TEST(FakeTransport, FailuresStoreAResponseByPrecedence) {
    const FailCase cases[] = {
        {"dns", VORN_FAKE_DNS_FAIL, H, VORN_XPORT_DNS, "fake: DNS failure"},
        {"refused", VORN_FAKE_REFUSED, G, VORN_XPORT_REFUSED, "fake: connection refused"},
        {"timeout", VORN_FAKE_TIMEOUT, G, VORN_XPORT_TIMEOUT, "fake: timeout"},
        {"dns over 404", VORN_FAKE_DNS_FAIL | VORN_FAKE_NOT_FOUND, G, VORN_XPORT_DNS,
         "fake: DNS failure"},
        {"dns over refused and timeout", VORN_FAKE_DNS_FAIL | VORN_FAKE_REFUSED | VORN_FAKE_TIMEOUT,
         H, VORN_XPORT_DNS, "fake: DNS failure"},
        {"refused over timeout", VORN_FAKE_REFUSED | VORN_FAKE_TIMEOUT, G, VORN_XPORT_REFUSED,
         "fake: connection refused"},
        {"timeout over 404 and answer flags",
         VORN_FAKE_TIMEOUT | VORN_FAKE_NOT_FOUND | VORN_FAKE_ALWAYS_416 | VORN_FAKE_TRICKLE, G,
         VORN_XPORT_TIMEOUT, "fake: timeout"},
    };
    const std::string data = vt::pattern(1000);
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), c.flags);
        ASSERT_NE(b.ctx, nullptr);
        // A probe asks for no range, a GET for bytes 0-99, so both shapes of request go through
        // the failure path.
        const vorn_request req = make_req(c.head, c.head ? -1 : 0, c.head ? -1 : 99);
        vorn_response *r = poisoned_response();
        EXPECT_NE(b.open(b.ctx, &req, &r), 0);
        // Fatal, because the accessors below are called on r even though open failed.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(b.xport(r), c.kind);
        EXPECT_STREQ(b.err_msg(r), c.msg);
        char buf[16];
        size_t n;
        memset(&n, 0xff, sizeof n);
        // A response from a failed open has no body: reading it is an error, not an end of data,
        // yet the count is still set to 0.
        EXPECT_NE(b.read(r, buf, sizeof buf, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(b.bytes_from_wire(r), 0);
        b.close(r);
        vorn_backend_fake_free(&b);
    }
}

// Unlike a transport failure, a null argument leaves no response behind: open stores null, so
// there is nothing to close. A refused read leaves the response usable and its position unchanged.
TEST(FakeTransport, RejectsNullArguments) {
    const char data[] = "0123456789";
    // The array has 11 bytes with its terminator; passing 10 keeps the terminator out of the
    // resource.
    vorn_backend b = vorn_backend_fake(data, 10);
    ASSERT_NE(b.ctx, nullptr);
    const vorn_request req = make_req(G, 0, 9);

    vorn_response *r = poisoned_response();
    EXPECT_NE(b.open(nullptr, &req, &r), 0);
    EXPECT_EQ(r, nullptr);
    r = poisoned_response();
    EXPECT_NE(b.open(b.ctx, nullptr, &r), 0);
    EXPECT_EQ(r, nullptr);

    // The same variable now takes a real response, on which the refused reads are tried.
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    char buf[10];
    size_t n;
    memset(&n, 0xff, sizeof n);
    EXPECT_NE(b.read(r, nullptr, 10, &n), 0);
    EXPECT_EQ(n, 0u);
    // Poisoned again because the refused read before it has just set n to 0, which would hide a
    // call that stores nothing.
    memset(&n, 0xff, sizeof n);
    EXPECT_NE(b.read(nullptr, buf, 10, &n), 0);
    EXPECT_EQ(n, 0u);
    // Nothing was consumed by the refused calls.
    ASSERT_EQ(b.read(r, buf, 10, &n), 0);
    EXPECT_EQ(std::string(buf, n), "0123456789");
    b.close(r);
    vorn_backend_fake_free(&b);
}

TEST(FakeTransport, ServesAPrivateCopy) {
    std::vector<char> data(300);
    // The bytes run 1, 8, 15 and so on, wrapping within a char, so neither a buffer of 'x' nor a
    // shifted copy can compare equal to the original.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 1);
    const std::vector<char> original = data;
    vorn_backend b = vorn_backend_fake(data.data(), data.size());
    ASSERT_NE(b.ctx, nullptr);
    // Overwriting comes before releasing: if the backend still pointed at this buffer, the read
    // would return 'x' bytes even where the freed memory stayed readable.
    std::fill(data.begin(), data.end(), 'x');
    data.clear();
    data.shrink_to_fit();

    const vorn_request req = make_req(G, -1, -1);
    vorn_response *r = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    // Larger than the 300-byte resource, so one read must return everything; cutting got to n then
    // makes the length part of the comparison.
    std::vector<char> got(400);
    size_t n = 0;
    ASSERT_EQ(b.read(r, got.data(), got.size(), &n), 0);
    got.resize(n);
    EXPECT_EQ(got, original);
    b.close(r);
    vorn_backend_fake_free(&b);
}

TEST(FakeTransport, ConstructorsFillTheRecord) {
    const char data[] = "abc";
    vorn_backend plain = vorn_backend_fake(data, 3);
    vorn_backend mode = vorn_backend_fake_mode(data, 3, VORN_FAKE_TRICKLE);
    ASSERT_NE(plain.ctx, nullptr);
    ASSERT_NE(mode.ctx, nullptr);
    EXPECT_NE(plain.ctx, mode.ctx);  // a context per constructor call
    // Every slot filled, with the same operations whatever the flags.
#define SAME_SLOT(slot)                      \
    EXPECT_NE(plain.slot, nullptr) << #slot; \
    EXPECT_EQ(plain.slot, mode.slot) << #slot
    // The slots are listed by hand, so an operation added to the record is checked only once it
    // has a line here.
    SAME_SLOT(open);
    SAME_SLOT(read);
    SAME_SLOT(close);
    SAME_SLOT(http_status);
    SAME_SLOT(content_length);
    SAME_SLOT(entity_length);
    SAME_SLOT(accept_ranges);
    SAME_SLOT(range_start);
    SAME_SLOT(range_end);
    SAME_SLOT(xport);
    SAME_SLOT(err_msg);
    SAME_SLOT(bytes_from_wire);
#undef SAME_SLOT
    vorn_backend_fake_free(&plain);
    vorn_backend_fake_free(&mode);

    // A resource that cannot be allocated gives an all-zero record, which
    // vorn_open rejects and vorn_backend_fake_free ignores.
    vorn_backend none = vorn_backend_fake_mode(nullptr, SIZE_MAX, 0);
    vorn_backend zero;
    // Cleared with memset so that any padding is zero too, since memcmp compares every byte of the
    // record.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&none, &zero, sizeof zero), 0);
    EXPECT_EQ(vorn_open(&none, "mem:x"), nullptr);
    vorn_backend_fake_free(&none);
}

TEST(FakeTransport, FreeClearsOnlyTheContext) {
    vorn_backend_fake_free(nullptr);
    vorn_backend b = vorn_backend_fake("abc", 3);
    ASSERT_NE(b.ctx, nullptr);
    // A copy of the record, not of the context: its ctx dangles after the free below and must not
    // be used, so just the bytes after it are compared.
    const vorn_backend before = b;
    vorn_backend_fake_free(&b);
    EXPECT_EQ(b.ctx, nullptr);
    // Skips one pointer's worth of bytes, which relies on ctx being the first field of
    // vorn_backend. If ctx moved, the compared part would include it and differ.
    EXPECT_EQ(
        memcmp(reinterpret_cast<const char *>(&b) + sizeof(void *),
               reinterpret_cast<const char *>(&before) + sizeof(void *), sizeof b - sizeof(void *)),
        0);
    vorn_backend_fake_free(&b);  // ctx NULL: nothing happens
    EXPECT_EQ(b.ctx, nullptr);
}

// ---------------------------------------------------------------------------
// Through a handle
// ---------------------------------------------------------------------------

TEST(FakeTransport, IgnoredRangesFailReadsWithNoRanges) {
    const std::string data = vt::pattern(1000);
    // The first two advertise range support and then ignore it; the last does not advertise it
    // either. The handle must come to the same result for all three.
    for (int flags : {VORN_FAKE_IGNORE_RANGE_ADVERTISED, VORN_FAKE_IGNORE_RANGE,
                      VORN_FAKE_IGNORE_RANGE | VORN_FAKE_NO_ACCEPT_RANGES}) {
        for (int strategy : {VORN_STRATEGY_BLOCK, VORN_STRATEGY_STREAM}) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << ", strategy " << strategy);
            vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), flags);
            vorn_handle *h = vorn_open(&b, "mem:x");
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
            // Starts away from 0, so the bytes of a full 200 body would be the wrong ones for this
            // read, and the position check below has a value to keep.
            ASSERT_EQ(vorn_seek(h, 100, 0), VORN_OK);
            char buf[100];
            size_t n;
            memset(&n, 0xff, sizeof n);
            EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_E_NO_RANGES);
            EXPECT_EQ(n, 0u);
            EXPECT_STREQ(vorn_last_error_msg(h), "ranged GET returned 200 with full entity");
            // What the server did outweighs what it advertised: two of the three flag sets still
            // report accept_ranges as 1.
            EXPECT_EQ(vorn_supports_ranges(h), 0);
            // A failed read does not move the position.
            EXPECT_EQ(vorn_position(h), 100);
            // The whole body was read and counted although the caller received none of it.
            EXPECT_EQ(vorn_stat_bytes_fetched(h), 1000u);  // drained
            vorn_close(h);
            vorn_backend_fake_free(&b);
        }
    }
}

// Bodies of any size: the count of bytes served is 64-bit, so a body over
// 4 GiB is cut at its half, not at what a 32-bit count would wrap to.
TEST(FakeTransport, ServesBodiesOverFourGiB) {
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "memcheck zeroes the whole resource";
#endif
    // Half of this is 4 GiB + 200, whose low 32 bits are 200. Asking for 1000 bytes tells the two
    // apart: a wrapped count would end the body after 200. The shift needs a 64-bit size_t.
    const size_t size = (size_t(8) << 30) + 400;  // half of it wraps to 200 in 32 bits
    // Null data spares the test a second buffer of 8 GiB to copy from.
    vorn_backend b = vorn_backend_fake_mode(nullptr, size, VORN_FAKE_TRUNCATE);
    if (!b.ctx) GTEST_SKIP() << "no memory for an 8 GiB resource";
    vorn_request req{};
    req.url = "mem:big";
    // An open range from 0, not a plain whole GET: truncation applies to a 206 and would leave an
    // unranged 200 uncut.
    req.start = 0;
    req.end = -1;
    vorn_response *r = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    EXPECT_EQ(b.content_length(r), static_cast<int64_t>(size));
    std::vector<char> buf(1000);
    size_t got = 0;
    // Accepts short reads and stops at an early end, so a body cut too soon shows as a got below
    // 1000 and not as an endless loop.
    while (got < buf.size()) {
        size_t n = 0;
        ASSERT_EQ(b.read(r, buf.data() + got, buf.size() - got, &n), 0);
        if (n == 0) break;
        got += n;
    }
    EXPECT_EQ(got, buf.size());
    // Counts what was handed over, far less than the content length, and the response is then
    // closed with most of its body unread.
    EXPECT_EQ(b.bytes_from_wire(r), 1000);
    b.close(r);
    vorn_backend_fake_free(&b);
}

TEST(FakeTransport, HandleLearnsTheLengthItIsTold) {
    const std::string data = vt::pattern(1000);
    {
        // A short entity length on the first 206 is what the handle learns.
        vorn_backend b =
            vorn_backend_fake_mode(data.data(), data.size(), VORN_FAKE_SHORT_ENTITY_LENGTH);
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
        // Puts the 100-byte read above the threshold, so the request covers exactly the bytes
        // asked for; the length learned below depends on that range's end.
        ASSERT_EQ(vorn_set_large_read_bypass(h, 50), VORN_OK);
        char buf[100];
        size_t n = 0;
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_OK);  // direct GET 0-99
        EXPECT_EQ(std::string(buf, n), data.substr(0, 100));
        int64_t len = 0;
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        // The range ends at 99, so the short flag tells 99 + 1 = 100, and the handle believes it
        // over the real 1000.
        EXPECT_EQ(len, 100);
        // Still one request: the length came with the read's own answer, with no probe before or
        // after it.
        EXPECT_EQ(vorn_stat_requests(h), 1u);
        // Position 100 equals the learned length, so the handle reports the end although 900 bytes
        // of the resource remain.
        EXPECT_EQ(vorn_eof(h), 1);
        vorn_close(h);
        vorn_backend_fake_free(&b);
    }
    {
        // Every GET answers 416, and its entity length teaches the length.
        vorn_backend b = vorn_backend_fake_mode(data.data(), data.size(), VORN_FAKE_ALWAYS_416);
        vorn_handle *h = vorn_open(&b, "mem:x");
        ASSERT_NE(h, nullptr);
        char buf[100];
        size_t n = 0;
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_E_RANGE_NOT_SATISFIABLE);
        EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 416");
        int64_t len = 0;
        // The length is known even though the read failed, and the request count below shows that
        // it took no further request.
        EXPECT_EQ(vorn_length(h, &len), VORN_OK);
        EXPECT_EQ(len, 1000);
        EXPECT_EQ(vorn_stat_requests(h), 1u);
        vorn_close(h);
        vorn_backend_fake_free(&b);
    }
}

}  // namespace
