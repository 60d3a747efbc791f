/* Seeking, forward skips on the live stream, and positional reads. */
#include "vorn_internal.h"

#include <stdio.h>

/* vorn.h's whence values are the stdio ones. */
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2, "whence 0, 1, 2");

/*
 * Reads and throws away delta bytes of the live stream, in passes of at most
 * the discard buffer's size. A body that runs out before the target while
 * more was due (a capped 206, an early end) is dropped instead: the next
 * read opens at the target. Returns 1 after a failed read and 8 when a body
 * with no stated end ends first.
 */
static int skip_forward(vorn_handle *h, int64_t delta) {
    int64_t at = h->pos;
    const int64_t limit = live_limit(h);
    while (delta > 0) {
        const size_t chunk =
            room_before(at, limit, delta < VORN_DISCARD_CHUNK ? (size_t)delta : VORN_DISCARD_CHUNK);
        size_t got = 0;
        if (chunk > 0) {
            int rc = read_full(h, h->live, h->discard_buf, chunk, &got);
            if (rc != VORN_OK) return rc;
        }
        if (got == 0) {
            if (limit >= 0) {
                drop_live(h);
                return VORN_OK;
            }
            vorn_set_err(h, VORN_E_TRUNCATED, "discard hit EOF early");
            return VORN_E_TRUNCATED;
        }
        h->bytes_discarded += got;
        delta -= (int64_t)got;
        at += (int64_t)got;
    }
    return VORN_OK;
}

/* vorn_seek without starting a deadline. */
static int seek_call(vorn_handle *h, int64_t offset, int whence) {
    if (!h) return VORN_E_INVALID_ARG;

    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = h->pos; break;
    case SEEK_END: {
        int rc = ensure_length(h);
        if (rc != VORN_OK) return rc;
        base = h->length;
        break;
    }
    default: vorn_set_err(h, VORN_E_INVALID_ARG, "bad whence"); return VORN_E_INVALID_ARG;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) return VORN_E_INVALID_ARG;
    if (target < 0) {
        vorn_set_err(h, VORN_E_SEEK_RANGE, "seek < 0");
        return VORN_E_SEEK_RANGE;
    }

    if (h->strategy != VORN_STRATEGY_BLOCK && h->live) {
        /* At or past the end there is nothing to stream: like lseek, the
         * seek succeeds and reads there return nothing. */
        if (h->length_known && target >= h->length) {
            drop_live(h);
            h->pos = target;
            return VORN_OK;
        }
        int64_t delta = target - h->pos;
        if (delta < 0 || delta > h->seek_threshold) {
            int rc = end_416_as_ok(h, open_live_at(h, target), target);
            if (rc != VORN_OK) return rc;
            h->pos = target;
            return VORN_OK;
        }
        if (delta == 0) return VORN_OK;
        int rc = skip_forward(h, delta);
        if (rc != VORN_OK) {
            /* The stream has moved past pos by what the skip read: drop it so
             * the next read reopens at the unchanged position. */
            drop_live(h);
            return rc;
        }
    }
    h->pos = target;
    return VORN_OK;
}

extern "C" {

VORN_API int vorn_seek(vorn_handle *h, int64_t offset, int whence) {
    if (h) start_call(h);
    return seek_call(h, offset, whence);
}

/* One call: the seek and the read share its deadline. */
VORN_API int vorn_read_at(vorn_handle *h, int64_t offset, void *buf, size_t len, size_t *out_n) {
    if (!h || !out_n) return VORN_E_INVALID_ARG;
    start_call(h);
    int64_t saved = h->pos;
    int rc = seek_call(h, offset, SEEK_SET);
    if (rc != VORN_OK) return rc;
    rc = read_call(h, buf, len, out_n);
    if (h->strategy == VORN_STRATEGY_BLOCK) h->pos = saved;
    return rc;
}

} /* extern "C" */
