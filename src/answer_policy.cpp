/* What a GET's answer may be used for; the rules are in answer_policy.h. */
#include "answer_policy.h"

int judge_get(const answer *a, int64_t start, int64_t end) {
    if (a->status != 206) return start == 0 ? ANSWER_USE : ANSWER_NO_RANGES;
    if (a->range_start >= 0 && a->range_start != start) return ANSWER_BAD_RANGE;
    if (a->range_end >= 0) {
        if (a->range_end < start) return ANSWER_BAD_RANGE;
        if (end >= 0 && a->range_end > end) return ANSWER_BAD_RANGE;
    }
    return ANSWER_USE;
}

int64_t stated_length(const answer *a, int probe) {
    if (a->entity_length >= 0) return a->entity_length;
    // A plain GET's 206 is left out because its content length covers only the part sent.
    int whole = a->status == 200 || (probe && a->status >= 200 && a->status <= 299);
    return whole && a->content_length >= 0 ? a->content_length : -1;
}

int64_t body_end(const answer *a, int64_t start, int length_known, int64_t length) {
    int64_t e = -1;
    if (a->status != 206) {
        /* a whole-resource answer: only the resource's length bounds it */
    } else if (a->range_end >= 0) {
        // range_end is inclusive, so 199 gives 200; INT64_MAX is kept, since adding one would
        // overflow.
        e = a->range_end < INT64_MAX ? a->range_end + 1 : INT64_MAX;
    } else if (a->content_length >= 0) {
        // Testing against INT64_MAX - start keeps the sum from overflowing, given a start that is
        // not negative.
        e = a->content_length <= INT64_MAX - start ? start + a->content_length : INT64_MAX;
    }
    // A negative e takes the length; otherwise length can only lower it, as 200 to 150.
    if (length_known && (e < 0 || e > length)) e = length;
    return e;
}

int range_416_is_end(int64_t start, int length_known, int64_t length) {
    // With a known length of 100, start 100 gives 1 and start 99 gives 0.
    return !length_known || start >= length;
}
