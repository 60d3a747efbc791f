/*
 * What a GET's answer may be used for: pure decisions over the values a
 * response states, kept apart from the I/O so each is one table of cases.
 * Not installed.
 */
#ifndef VORN_ANSWER_POLICY_H
#define VORN_ANSWER_POLICY_H

#include <stdint.h>

/* What a response stated, as harvested right after its open. */
struct answer {
    int status;
    int64_t entity_length;
    int64_t content_length;
    int accept_ranges;
    int64_t range_start;
    int64_t range_end;
};

enum answer_use {
    ANSWER_USE = 0,       /* the body is the bytes from start on */
    ANSWER_NO_RANGES = 1, /* a whole-resource answer to a GET from start > 0 */
    ANSWER_BAD_RANGE = 2, /* a 206 for other bytes than the ones asked for */
};

/*
 * Judges a 2xx answer to a GET for start-end (end -1: open-ended). A 206
 * is used when it starts at start (when it says where it starts) and, for a
 * bounded GET, ends at or before end; any other 2xx only when start is 0,
 * since its body starts at the resource's first byte.
 */
int judge_get(const answer *a, int64_t start, int64_t end);

/*
 * The resource length an answer states: its entity length, else a 200's
 * body length (for a probe, any 2xx's body length); -1 when it states none.
 */
int64_t stated_length(const answer *a, int probe);

/*
 * Where the usable body of a used answer to a GET from start must end
 * (exclusive offset): a 206's range end, else start plus its body length;
 * never past a known length, which alone bounds a whole-resource answer;
 * -1 when nothing says. A body that ends before this offset ended early.
 */
int64_t body_end(const answer *a, int64_t start, int length_known, int64_t length);

/*
 * A 416 to a GET from start reads as the end of the resource (1) unless the
 * length is known and start lies before it (0: a failure).
 */
int range_416_is_end(int64_t start, int length_known, int64_t length);

#endif
