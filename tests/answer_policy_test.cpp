// The pure decisions on a GET's answer: whether its body is the bytes asked
// for, the length it states, where its good bytes end, and when a 416 is the
// end of the resource.
#include "answer_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Checks four side-effect-free functions with tables: each test builds an answer through make,
// passes it or plain numbers to one function, and compares the result with the row's last column.
// No handle or transport is involved and the rows share no state, so a row can be added or moved
// freely. Across the tables -1 stands for a value that is not stated, or for an open end in a
// request.
constexpr int64_t kMax = INT64_MAX;

// The initializer is positional and puts el before cl, while the parameters take cl first.
// Swapping them would still compile and would exchange the two lengths in the rows.
answer make(int status, int64_t rs = -1, int64_t re = -1, int64_t cl = -1, int64_t el = -1) {
    return answer{status, el, cl, 0, rs, re};
}

// A 206 may stop short of the end asked for but not run past it: for 500 to 599, an end of 550 is
// usable and 600 is a bad range. Other 2xx answers are usable only from byte 0, even when they
// name the range asked for.
TEST(AnswerPolicy, JudgeGet) {
    struct Row {
        const char *what;
        answer a;
        int64_t start, end;
        int use;
    } rows[] = {
        {"206 as asked, open-ended", make(206, 500, 999), 500, -1, ANSWER_USE},
        {"206 as asked, bounded", make(206, 500, 599), 500, 599, ANSWER_USE},
        {"206 ending early (a capped answer)", make(206, 500, 550), 500, 599, ANSWER_USE},
        {"206 without a range", make(206), 500, 599, ANSWER_USE},
        {"206 naming only its start", make(206, 500, -1), 500, 599, ANSWER_USE},
        {"206 naming only its end", make(206, -1, 599), 500, 599, ANSWER_USE},
        {"206 from an earlier byte", make(206, 499, 599), 500, 599, ANSWER_BAD_RANGE},
        {"206 from a later byte", make(206, 501, 599), 500, 599, ANSWER_BAD_RANGE},
        {"206 one byte past the end asked", make(206, 500, 600), 500, 599, ANSWER_BAD_RANGE},
        {"206 running to the resource end", make(206, 500, 99999), 500, 599, ANSWER_BAD_RANGE},
        {"206 ending before its start", make(206, 500, 499), 500, -1, ANSWER_BAD_RANGE},
        {"206 at the largest offsets", make(206, kMax - 1, kMax - 1), kMax - 1, kMax - 1,
         ANSWER_USE},
        {"200 from byte 0", make(200, -1, -1, 1000, 1000), 0, 8191, ANSWER_USE},
        {"200 from byte 0, open-ended", make(200), 0, -1, ANSWER_USE},
        {"203 from byte 0", make(203), 0, -1, ANSWER_USE},
        {"200 further in", make(200, -1, -1, 1000, 1000), 1, -1, ANSWER_NO_RANGES},
        {"204 further in", make(204), 100, 199, ANSWER_NO_RANGES},
        {"299 further in", make(299), 100, -1, ANSWER_NO_RANGES},
        {"200 naming a range further in", make(200, 100, 199), 100, 199, ANSWER_NO_RANGES},
    };
    for (const Row &r : rows) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(r.what);
        EXPECT_EQ(judge_get(&r.a, r.start, r.end), r.use);
    }
}

TEST(AnswerPolicy, StatedLength) {
    struct Row {
        answer a;
        // Nonzero lets content_length count as the length for a 203 or 206 too; with 0, a 206 for
        // bytes 0 to 99 with cl 100 states none. A 404 states none either way.
        int probe;
        int64_t len;
    } rows[] = {
        {make(206, 0, 99, 100, 1000), 0, 1000}, {make(206, 0, 99, 100, -1), 0, -1},
        {make(200, -1, -1, 500, -1), 0, 500},   {make(200, -1, -1, 500, 900), 0, 900},
        {make(203, -1, -1, 500, -1), 0, -1},    {make(203, -1, -1, 500, -1), 1, 500},
        {make(206, -1, -1, 300, -1), 1, 300},   {make(416, -1, -1, 0, 1000), 0, 1000},
        {make(416, -1, -1, 0, -1), 0, -1},      {make(404, -1, -1, 300, -1), 1, -1},
        {make(200, -1, -1, 0, -1), 0, 0},       {make(200), 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.a.status) + " cl " + std::to_string(r.a.content_length) +
                     " el " + std::to_string(r.a.entity_length) + " probe " +
                     std::to_string(r.probe));
        EXPECT_EQ(stated_length(&r.a, r.probe), r.len);
    }
}

TEST(AnswerPolicy, BodyEnd) {
    struct Row {
        const char *what;
        answer a;
        int64_t start;
        // When 0, length is ignored: the first row passes length 0 and still expects 1000.
        int known;
        int64_t length;
        // Exclusive, so a range ending at 999 gives 1000; -1 means no bound. Sums past INT64_MAX
        // are held there, as with start 10 and a body length of kMax.
        int64_t end;
    } rows[] = {
        {"206's range end", make(206, 500, 999, 500, 2000), 500, 0, 0, 1000},
        {"206's range end before the length", make(206, 500, 999), 500, 1, 2000, 1000},
        {"known length before the range end", make(206, 500, 2999), 500, 1, 2000, 2000},
        {"206 body length without a range", make(206, -1, -1, 300), 500, 0, 0, 800},
        {"206 with nothing stated", make(206), 500, 0, 0, -1},
        {"206 with nothing stated, length known", make(206), 500, 1, 2000, 2000},
        {"whole answer: only the length bounds it", make(200, -1, -1, 300), 0, 0, 0, -1},
        {"whole answer, length known", make(200, -1, -1, 300), 0, 1, 300, 300},
        {"range end at INT64_MAX", make(206, 5, kMax), 5, 0, 0, kMax},
        {"body length past INT64_MAX", make(206, -1, -1, kMax), 10, 0, 0, kMax},
        {"empty 206", make(206, -1, -1, 0), 500, 0, 0, 500},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(body_end(&r.a, r.start, r.known, r.length), r.end);
    }
}

// With length 1000 known, a 416 at 999 is not the end, but one at 1000 is. With no known length
// even a 416 at 0 counts.
TEST(AnswerPolicy, A416IsTheEndUnlessBeforeTheKnownLength) {
    struct Row {
        int64_t start;
        int known;
        int64_t length;
        int end;
    } rows[] = {
        {1000, 0, 0, 1},    {0, 0, 0, 1},      {1000, 1, 1000, 1},
        {5000, 1, 1000, 1}, {999, 1, 1000, 0}, {0, 1, 1000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + " " + std::to_string(r.known) + " " +
                     std::to_string(r.length));
        EXPECT_EQ(range_416_is_end(r.start, r.known, r.length), r.end);
    }
}

}  // namespace
