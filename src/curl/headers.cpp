/*
 * Reading the response header lines the transport needs: the status line,
 * Content-Length, Content-Range, Accept-Ranges, whether Content-Type names
 * a multipart/byteranges body (and its boundary), whether Content-Encoding
 * names a coding, and the texts of ETag, Last-Modified and Retry-After. Everything else is ignored.
 */
#include "curl_internal.h"

#include <errno.h>
#include <string.h>

namespace vcurl {

namespace {

inline bool is_space(char ch) { return ch == ' ' || ch == '\t'; }
inline bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
inline char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; }

bool iequal(const char *a, size_t alen, const char *b) {
    size_t blen = strlen(b);
    if (alen != blen) return false;
    for (size_t i = 0; i < alen; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

/* Reads decimal digits at v[*i], advancing *i; -1 when there are none or
 * the number does not fit in int64_t. */
int64_t read_number(const char *v, size_t len, size_t *i) {
    size_t j = *i;
    int64_t n = 0;
    if (j >= len || !is_digit(v[j])) return -1;
    for (; j < len && is_digit(v[j]); ++j) {
        int d = v[j] - '0';
        if (n > (INT64_MAX - d) / 10) return -1;
        n = n * 10 + d;
    }
    *i = j;
    return n;
}

/* The whole value must be one number. */
int64_t parse_length(const char *v, size_t len) {
    size_t i = 0;
    int64_t n = read_number(v, len, &i);
    return i == len ? n : -1;
}

/* Whether an item of the comma-separated list v (spaces around items
 * and empty items ignored) is one that holds(item, its length). */
template <class Holds>
int any_item(const char *v, size_t len, Holds holds) {
    size_t i = 0;
    while (i < len) {
        while (i < len && (is_space(v[i]) || v[i] == ',')) ++i;
        const size_t s = i;
        while (i < len && v[i] != ',' && !is_space(v[i])) ++i;
        if (i > s && holds(v + s, i - s)) return 1;
    }
    return 0;
}

/* Accept-Ranges is a comma-separated list of units; "none" or an absent
 * header means no ranges. */
int names_bytes(const char *v, size_t len) {
    return any_item(v, len, [](const char *t, size_t n) { return iequal(t, n, "bytes"); });
}

/* Content-Encoding is a comma-separated list of codings applied in order;
 * only "identity" leaves the bytes as they are. */
int names_other_than_identity(const char *v, size_t len) {
    return any_item(v, len, [](const char *t, size_t n) { return !iequal(t, n, "identity"); });
}

/* Keeps a header value whole, or not at all when it does not fit: a cut
 * validator would compare unequal to itself. */
void keep_text(char *dst, size_t cap, const char *v, size_t len) {
    if (len >= cap) len = 0;
    memcpy(dst, v, len);
    dst[len] = '\0';
}

/* The boundary parameter of a Content-Type value's parameters v (after the
 * media type), quoted or not, into dst; "" when absent, empty or longer than
 * a boundary may be. */
void keep_boundary(char *dst, size_t cap, const char *v, size_t len) {
    dst[0] = '\0';
    size_t i = 0;
    while (i < len) {
        while (i < len && (is_space(v[i]) || v[i] == ';')) ++i;
        const size_t name = i;
        while (i < len && v[i] != '=' && v[i] != ';') ++i;
        size_t nlen = i - name;
        while (nlen > 0 && is_space(v[name + nlen - 1])) --nlen;
        if (i >= len || v[i] != '=') continue;
        ++i;
        while (i < len && is_space(v[i])) ++i;
        size_t s = i, e;
        if (i < len && v[i] == '"') {
            s = ++i;
            while (i < len && v[i] != '"') ++i;
            e = i;
            if (i < len) ++i;
        } else {
            while (i < len && v[i] != ';' && !is_space(v[i])) ++i;
            e = i;
        }
        if (iequal(v + name, nlen, "boundary")) {
            if (e > s && e - s <= size_t(kBoundaryMax) && e - s < cap) {
                memcpy(dst, v + s, e - s);
                dst[e - s] = '\0';
            }
            return;
        }
    }
}

}  // namespace

void head_reset(answer_head *h) {
    h->status = 0;
    h->content_length = -1;
    h->range_start = h->range_end = h->range_total = -1;
    h->accept_ranges = 0;
    h->multipart = 0;
    h->boundary[0] = '\0';
    h->encoded = 0;
    h->etag[0] = h->last_modified[0] = h->retry_after[0] = '\0';
    h->complete = 0;
    h->content_length_lines = 0;
    h->lengths_conflict = 0;
}

const char *strong_etag(const answer_head *h) {
    /* A strong entity tag is a quoted string; a weak one starts with W/. */
    return h->etag[0] == '"' ? h->etag : NULL;
}

int parse_content_range(const char *v, size_t len, int64_t *start, int64_t *end, int64_t *total) {
    *start = *end = *total = -1;
    if (len < 6 || !iequal(v, 5, "bytes") || !is_space(v[5])) return -1;
    size_t i = 6;
    while (i < len && is_space(v[i])) ++i;
    int64_t a = -1, b = -1, t = -1;
    if (i < len && v[i] == '*') {
        ++i; /* unsatisfied range: only the total */
    } else {
        a = read_number(v, len, &i);
        if (a < 0 || i >= len || v[i] != '-') return -1;
        ++i;
        b = read_number(v, len, &i);
        if (b < a) return -1;
    }
    if (i >= len || v[i] != '/') return -1;
    ++i;
    if (i < len && v[i] == '*') {
        ++i;
        if (a < 0) return -1; /* neither bounds nor total */
    } else {
        t = read_number(v, len, &i);
        if (t < 0 || (b >= 0 && b >= t)) return -1;
    }
    if (i != len) return -1;
    *start = a;
    *end = b;
    *total = t;
    return 0;
}

void head_line(answer_head *h, const char *line, size_t len) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;

    /* The blank line ends the block; a block that never got it was cut. */
    if (len == 0) {
        h->complete = 1;
        return;
    }

    /* A status line starts a new response: forget the previous one's. */
    if (len >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        head_reset(h);
        size_t i = 5;
        while (i < len && !is_space(line[i])) ++i;
        while (i < len && is_space(line[i])) ++i;
        size_t s = i;
        int64_t code = read_number(line, len, &i);
        if (code >= 0 && code <= 999 && i - s == 3) h->status = int32_t(code);
        return;
    }

    const char *colon = static_cast<const char *>(memchr(line, ':', len));
    if (!colon) return;
    size_t nlen = size_t(colon - line);
    const char *v = colon + 1;
    size_t vlen = len - nlen - 1;
    while (vlen > 0 && is_space(*v)) ++v, --vlen;
    while (vlen > 0 && is_space(v[vlen - 1])) --vlen;

    if (iequal(line, nlen, "content-length")) {
        /* Two different lengths leave the body's end undecidable; the same
         * one twice says nothing new. */
        const int64_t n = parse_length(v, vlen);
        if (h->content_length_lines++ > 0 && n != h->content_length) h->lengths_conflict = 1;
        h->content_length = n;
    } else if (iequal(line, nlen, "content-range")) {
        parse_content_range(v, vlen, &h->range_start, &h->range_end, &h->range_total);
    } else if (iequal(line, nlen, "accept-ranges")) {
        h->accept_ranges = names_bytes(v, vlen);
    } else if (iequal(line, nlen, "content-type")) {
        /* The media type ends at its parameters: "multipart/byteranges; boundary=..." */
        size_t t = 0;
        while (t < vlen && v[t] != ';' && !is_space(v[t])) ++t;
        h->multipart = iequal(v, t, "multipart/byteranges") ? 1 : 0;
        keep_boundary(h->boundary, sizeof h->boundary, v + t, vlen - t);
    } else if (iequal(line, nlen, "content-encoding")) {
        h->encoded = h->encoded || names_other_than_identity(v, vlen);
    } else if (iequal(line, nlen, "etag")) {
        keep_text(h->etag, sizeof h->etag, v, vlen);
    } else if (iequal(line, nlen, "last-modified")) {
        keep_text(h->last_modified, sizeof h->last_modified, v, vlen);
    } else if (iequal(line, nlen, "retry-after")) {
        keep_text(h->retry_after, sizeof h->retry_after, v, vlen);
    }
}

int line_ok(const char *line) {
    for (const char *p = line; *p; ++p)
        if (*p == '\r' || *p == '\n') return 0;
    return 1;
}

int64_t entity_length(const answer_head *h) {
    if (h->range_total >= 0) return h->range_total;
    if (h->status == 200) return h->content_length;
    return -1;
}

int xport_kind(CURLcode rc, long os_errno) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return VORN_XPORT_DNS;
    case CURLE_COULDNT_CONNECT:
        /* Also unreachable networks and hosts; only a refusal is kind 2. */
        return os_errno == ECONNREFUSED ? VORN_XPORT_REFUSED : kXportGeneric;
    case CURLE_OPERATION_TIMEDOUT: return VORN_XPORT_TIMEOUT;
    default: return kXportGeneric;
    }
}

}  // namespace vcurl
