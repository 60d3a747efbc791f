/*
 * Reading the body of an answer to a request for several ranges, as it
 * streams: a multipart/byteranges body, or one range that covers them all,
 * turned into the bytes of the asked ranges one after the other.
 *
 *   multipart:  preamble  --B  part headers  blank  body  CRLF --B ... --B--  epilogue
 *
 * Each part's Content-Range says how long its body is, so the body is never
 * searched for its end; it is searched for the delimiter all the same, so
 * that a part whose body is shorter than its Content-Range says fails
 * before the delimiter's bytes are handed over as resource bytes: a body
 * byte is handed over only once the bytes after it show no delimiter
 * starting at or before it, and a part's last bytes only once the delimiter
 * that follows it is in. Nothing is buffered here: the caller's window is
 * read in place, and what must wait for more bytes stays in it.
 *
 * Pure: no I/O, no allocation.
 */
#include "curl_internal.h"

#include <string.h>
#include <strings.h>

namespace vcurl {

namespace {

enum br_state { BR_PREAMBLE, BR_HEADERS, BR_BODY, BR_TRAILER, BR_EPILOGUE, BR_DONE };

inline bool is_space(unsigned char ch) { return ch == ' ' || ch == '\t'; }
inline bool is_white(unsigned char ch) { return is_space(ch) || ch == '\r' || ch == '\n'; }
inline int64_t last_of(const vorn_range &r) { return r.offset + r.length - 1; }

br_step nothing() {
    br_step s;
    s.used = s.out_at = s.out_n = 0;
    s.more = 0;
    return s;
}

br_step needs_more() {
    br_step s = nothing();
    s.more = 1;
    return s;
}

br_step fail(br_parser *p, const char *why) {
    p->fail = why;
    return nothing();
}

/* The next line of w: its length without CR LF or LF (*n), and the bytes
 * up to and with its LF (*used); false when no LF is in w yet. */
bool next_line(const unsigned char *w, size_t len, size_t *n, size_t *used) {
    if (len == 0) return false; /* w may be NULL then */
    const void *lf = memchr(w, '\n', len);
    if (!lf) return false;
    size_t k = size_t(static_cast<const unsigned char *>(lf) - w);
    *used = k + 1;
    if (k > 0 && w[k - 1] == '\r') --k;
    *n = k;
    return true;
}

/* Whether a line that starts at w and has no LF in w[0, len) yet is longer
 * than a line may be, whatever comes next: its last byte may be the CR
 * before its LF. A whole line is too long when, without its line end, it
 * has more than kPartLineMax bytes: the same either way, however its bytes
 * arrive. */
bool unfinished_too_long(const unsigned char *w, size_t len) {
    return len > kPartLineMax + (len > 0 && w[len - 1] == '\r' ? 1 : 0);
}

/* A line with nothing but the delimiter (1), the close delimiter (2), or
 * neither (0); padding of spaces and tabs may follow either. */
int delimiter_line(const br_parser *p, const unsigned char *line, size_t n) {
    while (n > 0 && is_space(line[n - 1])) --n;
    if (n < p->dlen || memcmp(line, p->delim, p->dlen) != 0) return 0;
    if (n == p->dlen) return 1;
    return n == p->dlen + 2 && line[p->dlen] == '-' && line[p->dlen + 1] == '-' ? 2 : 0;
}

/* What follows a part's body at w: a line break, then a delimiter line.
 * 1 (another part) or 2 (the close delimiter) with *used the bytes it
 * takes, 0 when w cannot tell yet, -1 when it is something else, -2 when
 * the body ends (eof) before it does. */
int trailer(const br_parser *p, const unsigned char *w, size_t len, bool eof, size_t *used) {
    size_t i = 0;
    if (i < len && w[i] == '\r') ++i;
    if (i >= len) return eof ? -2 : 0;
    /* A body framed with CR LF has its CR: a lone LF would leave a CR of
     * the delimiter in the body. */
    if (p->crlf && i == 0) return -1;
    if (w[i] != '\n') return -1;
    ++i;
    /* The delimiter itself, as far as w goes. */
    const size_t have = len - i < p->dlen ? len - i : p->dlen;
    if (memcmp(w + i, p->delim, have) != 0) return -1;
    if (have < p->dlen) return eof ? -2 : 0;
    size_t n = 0, line_used = 0;
    if (!next_line(w + i, len - i, &n, &line_used)) {
        if (unfinished_too_long(w + i, len - i)) return -1;
        if (!eof) return 0;
        /* The close delimiter may end the body without a line break. */
        n = line_used = len - i;
        if (delimiter_line(p, w + i, n) != 2) return delimiter_line(p, w + i, n) == 1 ? -2 : -1;
        *used = len;
        return 2;
    }
    if (n > kPartLineMax) return -1;
    const int kind = delimiter_line(p, w + i, n);
    if (kind == 0) return -1;
    *used = i + line_used;
    return kind;
}

/* Checks a part's Content-Range against the ranges left to hand over: the
 * part starts after the previous one, within the gap before the next range
 * asked (at it, for the first), and ends after a range asked, in the gap
 * before the next one (at the last one's end, for the last); every asked
 * range it reaches lies wholly inside it. */
const char *check_part(br_parser *p, int64_t start, int64_t end, int64_t total) {
    if (p->parts > 0 && total != p->total) return "multipart answer: the parts' totals differ";
    if (p->prev_end >= 0 && start <= p->prev_end)
        return "multipart answer: parts out of order or overlapping";
    if (p->next >= p->n) return "multipart answer: a part that was not asked for";
    const vorn_range &r = p->ranges[p->next];
    const int64_t gap_from = p->next > 0 ? last_of(p->ranges[p->next - 1]) + 1 : r.offset;
    if (start > r.offset) return "multipart answer: an asked range is missing";
    if (end < last_of(r)) return "multipart answer: an asked range split between parts";
    if (start < gap_from) return "multipart answer: a part with bytes that were not asked for";
    int32_t k = p->next;
    while (k + 1 < p->n && last_of(p->ranges[k + 1]) <= end) ++k;
    if (k + 1 < p->n ? end >= p->ranges[k + 1].offset : end != last_of(p->ranges[k]))
        return "multipart answer: a part with bytes that were not asked for";
    return NULL;
}

/* One line of a part's header block; the blank line ends it. */
br_step header_line(br_parser *p, const unsigned char *w, size_t len, bool eof) {
    size_t n = 0, used = 0;
    if (!next_line(w, len, &n, &used)) {
        if (unfinished_too_long(w, len))
            return fail(p, "multipart answer: a part header line too long");
        if (eof) return fail(p, "multipart answer cut short");
        return needs_more();
    }
    if (n > kPartLineMax) return fail(p, "multipart answer: a part header line too long");
    br_step s = nothing();
    s.used = used;
    const char *line = reinterpret_cast<const char *>(w);
    if (n == 0) {
        if (!p->has_range) return fail(p, "multipart answer: a part without Content-Range");
        if (const char *why = check_part(p, p->part_start, p->part_end, p->part_total))
            return fail(p, why);
        p->total = p->part_total;
        p->crlf = used == 2;
        p->parts++;
        p->pos = p->part_start;
        p->clean = 0;
        p->state = BR_BODY;
        return s;
    }
    static const char name[] = "content-range:";
    const size_t nlen = sizeof name - 1;
    if (n >= nlen && strncasecmp(line, name, nlen) == 0) {
        size_t a = nlen, b = n;
        while (a < b && is_space(w[a])) ++a;
        while (b > a && is_space(w[b - 1])) --b;
        if (parse_content_range(line + a, b - a, &p->part_start, &p->part_end, &p->part_total) !=
                0 ||
            p->part_start < 0)
            return fail(p, "multipart answer: a part's Content-Range does not parse");
        p->has_range = 1;
    }
    return s;
}

/* Scans the window for the delimiter (LF, then it), from where the last
 * scan stopped: one that starts inside the part's body shows a body
 * shorter than its Content-Range. p->clean ends up at the first byte not
 * known to start no delimiter. */
bool body_holds_delimiter(br_parser *p, const unsigned char *w, size_t len, int64_t remaining) {
    const size_t limit = remaining < int64_t(len) ? size_t(remaining) : len;
    size_t i = p->clean;
    while (i < limit) {
        const void *lf = memchr(w + i, '\n', limit - i);
        if (!lf) {
            i = limit;
            break;
        }
        i = size_t(static_cast<const unsigned char *>(lf) - w);
        const size_t have = len - i - 1 < p->dlen ? len - i - 1 : p->dlen;
        if (memcmp(w + i + 1, p->delim, have) != 0) {
            ++i;
            continue;
        }
        if (have == p->dlen) return true;
        break; /* cannot tell before more bytes come */
    }
    p->clean = i;
    return false;
}

/* Bytes of the part's body in the window: skips those before the next
 * asked range, hands over those of it. */
br_step body(br_parser *p, const unsigned char *w, size_t len, bool eof, size_t max_out) {
    const int64_t remaining = p->part_end - p->pos + 1;
    size_t safe = remaining < int64_t(len) ? size_t(remaining) : len;
    if (p->multipart) {
        if (body_holds_delimiter(p, w, len, remaining))
            return fail(p, "multipart answer: a part's body is shorter than its Content-Range");
        size_t used = 0;
        const int t = remaining < int64_t(len)
                          ? trailer(p, w + remaining, len - size_t(remaining), eof, &used)
                          : 0;
        if (t == -2) return fail(p, "multipart answer cut short");
        if (t < 0) return fail(p, "multipart answer: a part's body does not end where it says");
        if (t == 0) {
            /* Not before the bytes after them are known to hold no delimiter
             * (one byte more: a CR before its LF). */
            const size_t clean = p->clean > 0 ? p->clean - 1 : 0;
            if (safe > clean) safe = clean;
        }
    }
    if (safe == 0) {
        if (eof) return fail(p, p->multipart ? "multipart answer cut short" : "answer cut short");
        return needs_more();
    }
    br_step s = nothing();
    if (p->next < p->n && p->pos < p->ranges[p->next].offset) {
        const int64_t skip = p->ranges[p->next].offset - p->pos;
        s.used = skip < int64_t(safe) ? size_t(skip) : safe;
    } else if (p->next < p->n) {
        const int64_t want = last_of(p->ranges[p->next]) - p->pos + 1;
        size_t k = want < int64_t(safe) ? size_t(want) : safe;
        if (k > max_out) k = max_out;
        s.used = s.out_n = k;
        if (int64_t(k) == want) p->next++;
    } else {
        /* After the last asked byte (a single range larger than asked):
         * the rest is not read. */
        p->state = BR_DONE;
        return s;
    }
    p->pos += int64_t(s.used);
    p->clean = p->clean > s.used ? p->clean - s.used : 0;
    if (p->pos > p->part_end) p->state = p->multipart ? BR_TRAILER : BR_DONE;
    if (!p->multipart && p->next >= p->n) p->state = BR_DONE;
    return s;
}

}  // namespace

void br_init(br_parser *p, const vorn_range *ranges, int32_t n, const char *boundary) {
    memset(p, 0, sizeof *p);
    p->ranges = ranges;
    p->n = n;
    p->prev_end = -1;
    p->total = -1;
    p->multipart = 1;
    p->state = BR_PREAMBLE;
    const size_t b = boundary ? strlen(boundary) : 0;
    if (b == 0 || b > size_t(kBoundaryMax)) {
        p->fail = "multipart answer without a usable boundary";
        return;
    }
    memcpy(p->delim, "--", 2);
    memcpy(p->delim + 2, boundary, b);
    p->dlen = b + 2;
}

void br_init_single(br_parser *p, const vorn_range *ranges, int32_t n, int64_t start, int64_t end) {
    memset(p, 0, sizeof *p);
    p->ranges = ranges;
    p->n = n;
    p->prev_end = -1;
    p->total = -1;
    p->state = BR_BODY;
    p->part_start = p->pos = start;
    p->part_end = end;
}

bool br_done(const br_parser *p) { return !p->fail && p->state == BR_DONE; }
bool br_in_body(const br_parser *p) { return p->state >= BR_BODY; }

br_step br_next(br_parser *p, const unsigned char *w, size_t len, bool eof, size_t max_out) {
    if (p->fail || p->state == BR_DONE) return nothing();
    size_t n = 0, used = 0;
    switch (p->state) {
    case BR_PREAMBLE: {
        if (!next_line(w, len, &n, &used)) {
            if (unfinished_too_long(w, len))
                return fail(p, "multipart answer: no boundary where it begins");
            if (eof) return fail(p, "multipart answer cut short");
            return needs_more();
        }
        if (n > kPartLineMax) return fail(p, "multipart answer: no boundary where it begins");
        const int kind = delimiter_line(p, w, n);
        if (kind == 2) return fail(p, "multipart answer: an asked range is missing");
        if (kind == 1) {
            p->state = BR_HEADERS;
            p->has_range = 0;
        }
        br_step s = nothing();
        s.used = used;
        return s;
    }
    case BR_HEADERS: return header_line(p, w, len, eof);
    case BR_BODY: return body(p, w, len, eof, max_out);
    case BR_TRAILER: {
        const int t = trailer(p, w, len, eof, &used);
        if (t == -2) return fail(p, "multipart answer cut short");
        if (t < 0) return fail(p, "multipart answer: a part's body does not end where it says");
        if (t == 0) return needs_more();
        p->prev_end = p->part_end;
        if (t == 2) {
            if (p->next < p->n) return fail(p, "multipart answer: an asked range is missing");
            p->state = BR_EPILOGUE;
        } else {
            p->state = BR_HEADERS;
            p->has_range = 0;
        }
        br_step s = nothing();
        s.used = used;
        return s;
    }
    case BR_EPILOGUE: {
        for (size_t i = 0; i < len; ++i)
            if (!is_white(w[i])) return fail(p, "multipart answer: bytes after its last boundary");
        br_step s = nothing();
        s.used = len;
        if (eof)
            p->state = BR_DONE;
        else
            s.more = 1;
        return s;
    }
    default: return nothing();
    }
}

}  // namespace vcurl
