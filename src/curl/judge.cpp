/*
 * Judging a GET answer against the range it asked for, once the final
 * response's header lines are in: whether its body may reach the core at
 * all, and how many of its bytes.
 *
 * The core takes a 2xx body as the bytes it asked for unless the answer
 * shows otherwise: a 200 that does not reveal itself as the whole resource
 * is taken as starting at the requested offset, and a 206's range is not
 * compared with it. Only the transport sees the whole exchange, so an answer
 * whose body is known to start elsewhere never reaches the core as a
 * success, and no body is handed over past what its headers promised.
 *
 *   answer to "bytes=S-" or "bytes=S-E"      verdict
 *   206, Content-Range S-B, B <= E (if E)     body, at most B-S+1 bytes
 *   206, other start, B > E, none, garbled,   fail "bad Content-Range"
 *        or a multipart/byteranges body
 *   other 2xx, S = 0                          body, at most E+1 bytes (if E)
 *   200, S > 0, Content-Length known          body (the core sees the whole
 *                                             resource: cl = el)
 *   200, S > 0, no Content-Length             measure the body if it ends
 *                                             within the open, else fail
 *                                             "server ignored the range"
 *   other 2xx, S > 0                          fail "server ignored the range"
 *
 * Content-Length, where given, bounds every 2xx body as well; an answer of
 * any status with two different Content-Length values fails "conflicting
 * Content-Length" (where its body ends cannot be told). A 2xx with a
 * Content-Encoding other than identity fails "unexpected Content-Encoding"
 * (nothing asked for one, and its bytes are not the resource's), whatever
 * the request: a probe's lengths would be those of the coded body.
 *
 * A GET for several ranges, "bytes=A-B,C-D,...", takes any answer as it
 * comes (its reader, ranges.cpp, decides what of it is used): a 2xx body is
 * bounded by its Content-Length and a single range's length, and never
 * measured, so that an answer the caller closes unread is not read.
 *
 * A resumed GET, "bytes=N-E" for the rest of a body that broke off, has one
 * acceptable answer: a 206 whose Content-Range starts at N, ends by E, and
 * states the same entity length and validator as the first answer did.
 *
 *   answer to the resumed "bytes=N-E"          verdict
 *   206 as above                                body, at most B-N+1 bytes
 *   408, 429, 500, 502, 503, 504                ask again (retry)
 *   206 from another start, of another total    changed
 *     or validator; a 200 (If-Range did not
 *     match), 412 or 416
 *   206 past E, without a usable range          fail "bad Content-Range"
 *   anything else                               fail
 */
#include "curl_internal.h"

#include <string.h>

namespace vcurl {

namespace {

/* The smaller of two limits, -1 meaning none. */
inline int64_t tighter(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

body_verdict no_verdict() {
    body_verdict v;
    v.fail = NULL;
    v.limit = -1;
    v.measure = 0;
    v.retry = 0;
    v.changed = 0;
    return v;
}

}  // namespace

body_verdict judge_head(const answer_head *h) {
    body_verdict v = no_verdict();
    if (h->lengths_conflict)
        v.fail = kLengthsText;
    else if (h->status >= 200 && h->status <= 299 && h->encoded)
        v.fail = kEncodedText;
    return v;
}

body_verdict judge_answer(const answer_head *h, int64_t start, int64_t end) {
    body_verdict v = judge_head(h);
    /* Bodies of other statuses are never taken as resource bytes; libcurl's
     * own framing is enough for them. */
    if (v.fail || h->status < 200 || h->status > 299) return v;

    int64_t limit = h->content_length;
    if (h->status == 206) {
        const bool has_range = h->range_start >= 0 && h->range_end >= 0;
        if (start >= 0) {
            if (h->multipart || !has_range || h->range_start != start ||
                (end >= 0 && h->range_end > end)) {
                v.fail = kBadRangeText;
                return v;
            }
        }
        if (has_range) limit = tighter(limit, h->range_end - h->range_start + 1);
        v.limit = limit;
        return v;
    }

    if (start > 0) {
        /* The range was not applied: the body is the whole resource, from
         * byte 0. */
        if (h->status != 200) {
            v.fail = kIgnoredRangeText;
        } else if (h->content_length < 0) {
            v.measure = 1;
        } else {
            v.limit = limit;
        }
        return v;
    }
    /* From byte 0 the body starts at the wanted byte; a bounded request
     * still gets no more than it asked for. */
    if (start == 0 && end >= 0) limit = tighter(limit, end + 1);
    v.limit = limit;
    return v;
}

body_verdict judge_ranges(const answer_head *h) {
    body_verdict v = judge_head(h);
    if (v.fail || h->status < 200 || h->status > 299) return v;
    v.limit = h->content_length;
    if (h->status == 206 && !h->multipart && h->range_start >= 0 && h->range_end >= 0)
        v.limit = tighter(v.limit, h->range_end - h->range_start + 1);
    return v;
}

body_verdict judge_resume(const answer_head *h, const resume_want *w) {
    body_verdict v = no_verdict();
    if (h->lengths_conflict) {
        v.fail = kLengthsText;
        return v;
    }
    if (retryable_status(h->status)) {
        v.retry = 1;
        v.fail = "resumed request answered with a retryable status";
        return v;
    }
    if (h->status != 206) {
        v.changed = h->status == 200 || h->status == 412 || h->status == 416;
        v.fail = v.changed ? kChangedText : "resumed request refused";
        return v;
    }
    if (h->encoded) {
        v.fail = kEncodedText;
        return v;
    }
    if (h->multipart || h->range_start < 0 || h->range_end < 0) {
        v.fail = kBadRangeText;
        return v;
    }
    bool other = h->range_start != w->next || (w->entity_length >= 0 && h->range_total >= 0 &&
                                               h->range_total != w->entity_length);
    if (w->etag[0]) {
        other = other || (h->etag[0] && strcmp(h->etag, w->etag) != 0);
    } else if (w->last_modified[0]) {
        other = other || (h->last_modified[0] && strcmp(h->last_modified, w->last_modified) != 0);
    }
    if (other) {
        v.changed = 1;
        v.fail = kChangedText;
        return v;
    }
    if (h->range_end > w->end) {
        v.fail = kBadRangeText;
        return v;
    }
    v.limit = tighter(h->content_length, h->range_end - h->range_start + 1);
    return v;
}

}  // namespace vcurl
