/*
 * zip_list: prints the member names of a remote zip archive, one a line,
 * without downloading the archive.
 *
 * A zip archive keeps its table of contents at the end: the members' names
 * sit in the central directory, and the end record after it says where the
 * directory starts and how long it is. So the lister needs only two pieces
 * of the remote file:
 *
 *   1. the tail: the end record (22 bytes) plus the archive comment that may
 *      follow it (at most 65535 bytes), found by a seek from the end;
 *   2. the central directory, read at the offset the end record gives.
 *
 * Every byte goes through vorn's positional reads, so the same code works in
 * stream mode (one open-ended GET per jump) and in block mode (bounded GETs).
 * At exit it tells on standard error how many bytes it fetched, compared
 * with the archive's size, and through the layer what went over the wire.
 *
 *   zip_list [--strategy stream|block] [--no-cache-layer] [--fake-file PATH] URL
 *
 * A mem: URL has the simulated transport serve the bytes of --fake-file as
 * the remote resource. http:// and https:// URLs go over the network through
 * the libcurl transport, with its defaults (TLS verified), under the cache
 * layer unless --no-cache-layer, when vorn is built with libcurl (see
 * url_backend.h).
 */
#include "url_backend.h"
#include "vorn.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EOCD_SIG     0x06054b50u /* end of central directory record */
#define EOCD_LEN     22
#define Z64_LOC_SIG  0x07064b50u /* ZIP64 end record locator */
#define Z64_LOC_LEN  20
#define Z64_EOCD_SIG 0x06064b50u /* ZIP64 end of central directory record */
#define Z64_EOCD_LEN 56
#define CDIR_SIG     0x02014b50u /* central directory file header */
#define CDIR_LEN     46
#define MAX_COMMENT  65535

/* Little-endian fields, as zip stores them. */
static uint32_t le16(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
static uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

/* ---------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------- */

/* Reads exactly len bytes at off. vorn_read_at may return fewer than asked
 * (a short block, a short read of the transport), so loop until done. */
static int read_exact(vorn_handle *h, int64_t off, unsigned char *dst, size_t len) {
    size_t done = 0;
    while (done < len) {
        size_t n = 0;
        int rc = vorn_read_at(h, off + (int64_t)done, dst + done, len - done, &n);
        if (rc != 0) {
            fprintf(stderr, "zip_list: read failed: %s\n", vorn_last_error_msg(h));
            return -1;
        }
        if (n == 0) {
            fprintf(stderr, "zip_list: archive ends early\n");
            return -1;
        }
        done += n;
    }
    return 0;
}

/* The tail of the archive, already in memory. */
struct tail {
    unsigned char *bytes;
    int64_t off; /* where it starts in the archive */
    size_t len;
};

/* len bytes at off: copied from the tail when it holds them (a small
 * archive's directory usually lies inside it), fetched otherwise. */
static int fetch(vorn_handle *h, const struct tail *t, int64_t off, unsigned char *dst,
                 size_t len) {
    if (off >= t->off && off - t->off + (int64_t)len <= (int64_t)t->len) {
        memcpy(dst, t->bytes + (off - t->off), len);
        return 0;
    }
    return read_exact(h, off, dst, len);
}

/* Finds the end record in the tail: the last signature whose comment length
 * reaches exactly the end of the archive. Searching from the back, and
 * checking the length, skips a signature that happens to be in the comment.
 * Returns its index in the tail, or -1. */
static long find_end_record(const struct tail *t) {
    if (t->len < EOCD_LEN) return -1;
    for (long i = (long)(t->len - EOCD_LEN); i >= 0; --i) {
        const unsigned char *p = t->bytes + i;
        if (le32(p) == EOCD_SIG && (size_t)i + EOCD_LEN + le16(p + 20) == t->len) return i;
    }
    return -1;
}

/* Where the directory is, how many entries it holds, and the end record
 * it must end before. */
struct directory {
    uint64_t entries, size, off, limit;
};

/* Reads the directory's place from the end record at tail index at, or from
 * the ZIP64 end record when a field is saturated. */
static int locate_directory(vorn_handle *h, const struct tail *t, long at, struct directory *d) {
    const unsigned char *e = t->bytes + at;
    d->entries = le16(e + 10);
    d->size = le32(e + 12);
    d->off = le32(e + 16);
    d->limit = (uint64_t)(t->off + at);
    if (d->entries != 0xffff && d->size != 0xffffffffu && d->off != 0xffffffffu) return 0;

    /* ZIP64: a 20-byte locator right before the end record points at the
     * 56-byte ZIP64 end record, which holds the real 64-bit values. */
    unsigned char loc[Z64_LOC_LEN], rec[Z64_EOCD_LEN];
    int64_t loc_off = t->off + at - Z64_LOC_LEN;
    if (loc_off < 0 || fetch(h, t, loc_off, loc, sizeof loc) != 0 || le32(loc) != Z64_LOC_SIG)
        return 0; /* no locator: the saturated values are the real ones */
    uint64_t rec_off = le64(loc + 8);
    if (rec_off > (uint64_t)loc_off || (uint64_t)loc_off - rec_off < Z64_EOCD_LEN ||
        fetch(h, t, (int64_t)rec_off, rec, sizeof rec) != 0 || le32(rec) != Z64_EOCD_SIG) {
        fprintf(stderr, "zip_list: bad ZIP64 end record\n");
        return -1;
    }
    d->entries = le64(rec + 32);
    d->size = le64(rec + 40);
    d->off = le64(rec + 48);
    d->limit = rec_off;
    return 0;
}

/* Prints the name of each directory entry; checks the entries fit and
 * that there are as many as the end record says. */
static int print_names(const unsigned char *dir, uint64_t size, uint64_t entries) {
    uint64_t pos = 0, seen = 0;
    while (pos < size) {
        const unsigned char *p = dir + pos;
        if (size - pos < CDIR_LEN || le32(p) != CDIR_SIG) break;
        uint64_t name_len = le16(p + 28);
        uint64_t total = CDIR_LEN + name_len + le16(p + 30) + le16(p + 32);
        if (total > size - pos) break;
        fwrite(p + CDIR_LEN, 1, name_len, stdout);
        putchar('\n');
        pos += total;
        ++seen;
    }
    if (pos != size || seen != entries) {
        fprintf(stderr, "zip_list: corrupt central directory\n");
        return -1;
    }
    return 0;
}

/* Lists the archive behind h and stores its size in *size (-1 while
 * unknown). Returns 0 or -1. */
static int list_archive(vorn_handle *h, int64_t *size_out) {
    /* A seek from the end learns the length (with one probe). */
    if (vorn_seek(h, 0, 2) != 0) {
        fprintf(stderr, "zip_list: %s\n", vorn_last_error_msg(h));
        return -1;
    }
    int64_t size = vorn_position(h);
    *size_out = size;

    /* The tail: the end record and the longest comment that can follow it. */
    struct tail t;
    t.len = size < EOCD_LEN + MAX_COMMENT ? (size_t)size : EOCD_LEN + MAX_COMMENT;
    t.off = size - (int64_t)t.len;
    t.bytes = malloc(t.len ? t.len : 1);
    if (t.bytes == NULL || read_exact(h, t.off, t.bytes, t.len) != 0) {
        free(t.bytes);
        return -1;
    }

    int rc = -1;
    struct directory d;
    long at = find_end_record(&t);
    if (at < 0) {
        fprintf(stderr, "zip_list: not a zip archive (no end record)\n");
    } else if (locate_directory(h, &t, at, &d) == 0) {
        if (d.off > d.limit || d.size > d.limit - d.off) {
            fprintf(stderr, "zip_list: central directory lies outside the archive\n");
        } else {
            unsigned char *dir = malloc(d.size ? (size_t)d.size : 1);
            if (dir == NULL)
                fprintf(stderr, "zip_list: out of memory\n");
            else if (fetch(h, &t, (int64_t)d.off, dir, (size_t)d.size) == 0)
                rc = print_names(dir, d.size, d.entries);
            free(dir);
        }
    }
    free(t.bytes);
    return rc;
}

int main(int argc, char **argv) {
    const char *url = NULL;
    struct url_backend_settings set = {NULL, 0, 1, VORN_STRATEGY_STREAM, 0};
    int usage = 0;
    for (int i = 1; i < argc && !usage; ++i) {
        int took = take_stack_option(argc, argv, &i, &set);
        if (took != 0)
            usage = took < 0;
        else if (argv[i][0] != '-' && url == NULL)
            url = argv[i];
        else
            usage = 1;
    }
    if (usage || url == NULL) {
        fprintf(stderr,
                "usage: zip_list [--strategy stream|block] [--no-cache-layer] "
                "[--fake-file PATH] URL\n");
        return 2;
    }

    vorn_handle *h = NULL;
    vorn_stack *stack = open_url("zip_list", url, &set, &h);
    if (stack == NULL) return 2;
    int64_t size = -1;
    int rc = list_archive(h, &size) == 0 ? 0 : 1;
    fprintf(stderr, "zip_list: fetched %llu of %lld bytes in %llu requests\n",
            (unsigned long long)vorn_stat_bytes_fetched(h), (long long)size,
            (unsigned long long)vorn_stat_requests(h));
    close_url("zip_list", stack, h);
    if (fflush(stdout) != 0) rc = 1;
    return rc;
}
