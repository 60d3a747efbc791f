/*
 * Several ranges of one resource in one request: vorn_curl_open_ranges
 * sends one GET with "Range: bytes=A-B,C-D,..." through the record's open
 * (its retries, redirects, limits, signing and validators), and when the
 * answer brings every range asked, as a multipart/byteranges body or as one
 * range covering them all, gives the response a reader that hands over the
 * asked bytes only (byteranges.cpp):
 *
 *   engine ──raw body──> read_raw ──> reader's window ──br_next──> caller
 *
 * The window is the reader's own fixed buffer; the caller's thread alone
 * touches it, without the engine's lock. Any other answer is left as it
 * came, for the caller to close unread.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vcurl {

namespace {

constexpr int32_t kRangesMax = 256;    /* ranges in one request */
constexpr size_t kRangeLineMax = 8000; /* the Range header line's length */
constexpr size_t kWindow = 64 * 1024;  /* the reader's buffer */
constexpr char kRangeLinePrefix[] = "Range: bytes=";

}  // namespace

struct ranges_reader {
    br_parser p;
    vorn_range *ranges; /* the caller's, copied */
    unsigned char *in;  /* kWindow bytes */
    size_t off, len;
    bool eof;
};

namespace {

inline int64_t last_of(const vorn_range &r) { return r.offset + r.length - 1; }

/* Whether the caller's ranges may be asked as they are. */
bool ranges_ok(const vorn_range *ranges, int n) {
    if (!ranges || n < 1 || n > kRangesMax) return false;
    for (int i = 0; i < n; ++i) {
        const vorn_range &r = ranges[i];
        if (r.offset < 0 || r.length < 1 || r.length > INT64_MAX - r.offset) return false;
        /* Ascending, and a gap of at least one byte before the next. */
        if (i + 1 < n && ranges[i + 1].offset <= last_of(r) + 1) return false;
    }
    return true;
}

/* "A-B,C-D,..." (malloc'd), or NULL when memory runs out or the Range
 * header line would be longer than kRangeLineMax (*too_long set). */
char *format_ranges(const vorn_range *ranges, int n, bool *too_long) {
    *too_long = false;
    const size_t cap = kRangeLineMax - (sizeof kRangeLinePrefix - 1) + 1;
    char *s = static_cast<char *>(malloc(cap));
    if (!s) return NULL;
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const int k = snprintf(s + at, cap - at, "%s%lld-%lld", i ? "," : "",
                               (long long)ranges[i].offset, (long long)last_of(ranges[i]));
        if (k < 0 || size_t(k) >= cap - at) {
            free(s);
            *too_long = true;
            return NULL;
        }
        at += size_t(k);
    }
    return s;
}

/* Fills the reader's window from the body as it came; false when the read
 * failed (r says why). A full window fails the parser. */
bool refill(response *r, ranges_reader *rr, bool in_open) {
    if (rr->off > 0) {
        memmove(rr->in, rr->in + rr->off, rr->len);
        rr->off = 0;
    }
    if (rr->len == kWindow) {
        /* Never so: the parser waits on no more than a line of a few KiB. */
        rr->p.fail = "multipart answer: a line too long";
        return true;
    }
    size_t got = 0;
    lock(r->ctx);
    const int rc = read_raw(r, rr->in + rr->len, kWindow - rr->len, &got, in_open);
    unlock(r->ctx);
    if (rc != 0) return false;
    if (got == 0) rr->eof = true;
    rr->len += got;
    return true;
}

/* The read fails, from now on, saying why the body was refused. */
int refuse(response *r, const char *why) {
    lock(r->ctx);
    if (!r->gave_up) {
        snprintf(r->errbuf, sizeof r->errbuf, "%s", why);
        r->xport = kXportGeneric;
        r->result = CURLE_RANGE_ERROR;
        give_up(r);
    }
    unlock(r->ctx);
    return -1;
}

/* Reads the multipart body up to its first part's body, so that its total
 * is known before the first read; false when the body could not be read at
 * all. A body refused on the way fails the first read instead. */
bool read_first_header(response *r, ranges_reader *rr) {
    while (!rr->p.fail && !br_in_body(&rr->p)) {
        const br_step s = br_next(&rr->p, rr->in + rr->off, rr->len, rr->eof, 0);
        rr->off += s.used;
        rr->len -= s.used;
        if (rr->p.fail) break;
        if ((s.more || s.used == 0) && (rr->eof || !refill(r, rr, true))) return rr->eof;
    }
    return true;
}

int64_t total_length(const vorn_range *ranges, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += ranges[i].length;
    return sum;
}

/* After the open: a 206 that brings every range gets its reader, and shows
 * as the answer asked for; any other answer stays as it came. 0, or -1 with
 * r a failed open. */
int take_answer(response *r, const vorn_range *ranges, int n) {
    answer_head *h = &r->final_head;
    const bool covering = !h->multipart && h->range_start >= 0 && h->range_end >= 0 &&
                          h->range_start <= ranges[0].offset &&
                          h->range_end >= last_of(ranges[n - 1]);
    if (h->status != 206 || (!h->multipart && !covering)) return 0;
    ranges_reader *rr = static_cast<ranges_reader *>(calloc(1, sizeof(ranges_reader)));
    vorn_range *copy = static_cast<vorn_range *>(malloc(sizeof(vorn_range) * size_t(n)));
    unsigned char *in = static_cast<unsigned char *>(malloc(kWindow));
    if (!rr || !copy || !in) {
        free(rr);
        free(copy);
        free(in);
        lock(r->ctx);
        fail_open(r, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        unlock(r->ctx);
        return -1;
    }
    memcpy(copy, ranges, sizeof(vorn_range) * size_t(n));
    rr->ranges = copy;
    rr->in = in;
    r->ranges = rr;
    if (h->multipart) {
        br_init(&rr->p, copy, n, h->boundary);
        if (!read_first_header(r, rr)) return -1;
        h->range_total = br_in_body(&rr->p) ? rr->p.total : -1;
    } else {
        br_init_single(&rr->p, copy, n, h->range_start, h->range_end);
    }
    h->content_length = total_length(ranges, n);
    h->range_start = ranges[0].offset;
    h->range_end = last_of(ranges[n - 1]);
    context *c = r->ctx;
    /* The parts' total is the resource's length too: held against the one
     * seen before. */
    if (c->detect_changes && h->multipart &&
        seen_check(c, r->key, h, r->sent_condition, &r->pinned)) {
        count_add(c, count::change, 1);
        lock(c);
        fail_open(r, kChangedText);
        unlock(c);
        return -1;
    }
    return 0;
}

}  // namespace

int ranges_read(response *r, void *buf, size_t cap, size_t *out_n) {
    ranges_reader *rr = r->ranges;
    *out_n = 0;
    if (cap == 0) return rr->p.fail ? refuse(r, rr->p.fail) : 0;
    for (;;) {
        if (rr->p.fail) return refuse(r, rr->p.fail);
        if (br_done(&rr->p)) return 0;
        const br_step s = br_next(&rr->p, rr->in + rr->off, rr->len, rr->eof, cap);
        if (s.out_n) memcpy(buf, rr->in + rr->off + s.out_at, s.out_n);
        rr->off += s.used;
        rr->len -= s.used;
        if (s.out_n) {
            *out_n = s.out_n;
            return 0;
        }
        if (rr->p.fail || br_done(&rr->p) || (s.used > 0 && !s.more)) continue;
        if (rr->eof) return refuse(r, "answer cut short");
        if (!refill(r, rr, false)) return -1;
    }
}

void ranges_free(response *r) {
    free(r->range_list);
    r->range_list = NULL;
    if (!r->ranges) return;
    free(r->ranges->ranges);
    free(r->ranges->in);
    free(r->ranges);
    r->ranges = NULL;
}

extern "C" VORN_CURL_API int vorn_curl_open_ranges(void *ctx, const vorn_request *req,
                                                   const vorn_range *ranges, int n,
                                                   vorn_response **out) {
    if (!out) return VORN_E_INVALID_ARG;
    *out = NULL;
    context *c = static_cast<context *>(ctx);
    if (!c || !req || !req->url || req->head || !ranges_ok(ranges, n)) return VORN_E_INVALID_ARG;
    bool too_long = false;
    char *list = format_ranges(ranges, n, &too_long);
    if (!list) return too_long ? VORN_E_INVALID_ARG : -1;
    response *r = new_response(c, req);
    if (!r) {
        free(list);
        return -1;
    }
    r->range_list = list;
    *out = reinterpret_cast<vorn_response *>(r);
    vorn_request get = *req;
    get.start = ranges[0].offset;
    get.end = last_of(ranges[n - 1]);
    if (open_response(r, &get) != 0) return -1;
    /* The whole answer stays unjudged by resumes: a body that breaks off
     * fails its read. */
    r->body_len = -1;
    if (take_answer(r, ranges, n) != 0) return -1;
    return c->sigv4 ? signed_refusal(ctx, &get, out) : 0;
}

}  // namespace vcurl
