/*
 * Block mode: no connection is kept between reads. The cache holds at most
 * one block, the resource bytes [cache_start, cache_start + cache_fill):
 *
 *        cache_start          pos                 cache_start + cache_fill
 *   ---------|=================|======================|----------------
 *            |<- pos - cache_start ->|<- served from cache ->|
 *
 * A read first takes what the block holds at pos; the rest comes from one
 * bounded GET, either into the cache (a refill from pos) or, for a large
 * rest or when there is no cache, straight into the caller's buffer.
 */
#include "vorn_internal.h"

#include <string.h>

/*
 * One bounded GET for [pos, pos + len - 1]. A body that ends before where
 * its answer said it would is followed by a GET for the rest, for as long as
 * each brings bytes; a capped 206 ends the read where its range ends.
 */
int http_read_into(vorn_handle *h, void *dst, size_t len, size_t *out_n, int *dst_touched) {
    *out_n = 0;
    if (len == 0) return VORN_OK;
    /* The range must end at a representable offset. */
    len = room_before_max(h->pos, len);
    if (len == 0) return VORN_OK;

    const vorn_backend *b = &h->backend;
    const int64_t end = h->pos + (int64_t)(len - 1);
    unsigned char *out = (unsigned char *)dst;
    size_t n = 0;
    int rc;
    for (;;) {
        const int64_t start = h->pos + (int64_t)n;
        vorn_response *r = NULL;
        answer a;
        rc = open_range_req(h, start, end, 0, &r, &a);
        if (rc != VORN_OK) break;
        rc = classify_http(h, r, start, end, &a);
        if (rc != VORN_OK) {
            if (rc == VORN_E_NO_RANGES) drain(h, r);
            b->close(r);
            /* A range starting at or past the end reads as the end. */
            rc = end_416_as_ok(h, rc, start);
            break;
        }
        /* Never a byte past where this answer's bytes end. */
        const int64_t stop = body_end(&a, start, h->length_known, h->length);
        const size_t want = room_before(start, stop, len - n);
        size_t got = 0;
        if (want > 0) {
            if (dst_touched) *dst_touched = 1;
            rc = read_full(h, r, out + n, want, &got);
            n += got;
            if (rc != VORN_OK) {
                b->close(r);
                break;
            }
        }
        drain(h, r);
        b->close(r);
        const int64_t reached = start + (int64_t)got;
        if (n == len || stop < 0 || (h->length_known && reached >= h->length)) break;
        if (got == 0) {
            vorn_set_err(h, VORN_E_TRUNCATED, "truncated");
            rc = VORN_E_TRUNCATED;
            break;
        }
        if (reached >= stop) break; /* all its range gave: a short answer, not a cut */
    }
    *out_n = n;
    return rc;
}

int block_read(vorn_handle *h, unsigned char *buf, size_t len, size_t *out_n) {
    size_t served = 0, rest = len;
    int rc = VORN_OK;
    int have_cache = h->cache != NULL && h->cache_size > 0;

    if (have_cache && h->cache_fill > 0 && h->cache_start <= h->pos &&
        h->pos - h->cache_start < (int64_t)h->cache_fill) {
        int32_t off = (int32_t)(h->pos - h->cache_start);
        size_t n = (size_t)(h->cache_fill - off);
        if (n > rest) n = rest;
        /* A block fetched before the length was known may run past it. */
        n = room_before(h->pos, h->length_known ? h->length : -1, n);
        memcpy(buf, h->cache + off, n);
        h->cache_hits++;
        h->pos += (int64_t)n;
        served += n;
        rest -= n;
        if (rest == 0) {
            *out_n = served;
            return VORN_OK;
        }
    } else {
        h->cache_misses++;
    }

    size_t n = 0;
    if ((h->large_read_bypass > 0 && rest > h->large_read_bypass) || !have_cache) {
        rc = http_read_into(h, buf + served, rest, &n, NULL);
        h->pos += (int64_t)n;
        served += n;
    } else {
        int touched = 0;
        rc = http_read_into(h, h->cache, h->cache_size, &n, &touched);
        if (rc != VORN_OK) {
            /* A body read into the buffer may have overwritten the old block. */
            if (touched) h->cache_fill = 0;
        } else {
            h->cache_start = h->pos;
            h->cache_fill = (int32_t)n;
            if (n > 0) {
                size_t c = n < rest ? n : rest;
                memcpy(buf + served, h->cache, c);
                h->cache_hits++;
                h->pos += (int64_t)c;
                served += c;
            }
        }
    }
    *out_n = served;
    return rc;
}
