/*
 * archive_cat: lists the members of a remote archive, one a line, or writes
 * one member to standard output, without downloading the archive. Any format
 * libarchive reads with seeking works: zip, 7z, tar, tar.gz and the rest.
 *
 *   archive_cat [--strategy block|stream] [--no-cache-layer] [--fake-file PATH]
 *               [--fake-flags N] URL [MEMBER]
 *
 * libarchive reads through four callbacks over one vorn handle:
 *
 *   read  -> vorn_read at the current position, into a buffer of our own;
 *   skip  -> vorn_seek forward (libarchive skips the data of members it is
 *            not asked for);
 *   seek  -> vorn_seek (zip and 7z readers start from the end of the file,
 *            where their directories are);
 *   close -> nothing: the handle is closed by main.
 *
 * Block mode (the default) makes a seek or a skip free: nothing is fetched
 * until the next read, which is one bounded GET. Reads start small after a
 * jump and double while they continue where the last one ended, so a zip
 * listing fetches the end record, the central directory in a few growing
 * reads, and one small read per member for its local header (libarchive
 * checks each one), but none of the member data. Under the cache layer,
 * over a link where a round trip costs more than the bytes between two
 * headers, the layer reads through those gaps in a few large requests
 * instead of asking for each header. A member's data, read
 * sequentially, comes in reads of up to READ_MAX. Stream mode keeps one
 * open-ended GET instead and reads and discards on short forward skips:
 * better for a tar.gz, which can only be read from the front.
 *
 * A mem: URL has the simulated transport serve the bytes of --fake-file,
 * with the fault flags --fake-flags (VORN_FAKE_* as a number). http:// and
 * https:// URLs go through the libcurl transport with its defaults (TLS
 * verified), under the cache layer unless --no-cache-layer, when vorn is
 * built with libcurl (see url_backend.h).
 *
 * At exit it tells on standard error how many bytes it fetched, compared
 * with the archive's size, and through the layer what went over the wire. Exit status: 0 success, 1 a failure (the archive
 * could not be read, or the member is not in it), 2 bad usage.
 */
#include "url_backend.h"
#include "vorn.h"

#include <archive.h>
#include <archive_entry.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define READ_MIN 1024          /* first read after a jump: a member header */
#define READ_MAX (1024 * 1024) /* largest read, and the buffer's size */

/* ---------------------------------------------------------------------------
 * libarchive's callbacks over a vorn handle
 * ------------------------------------------------------------------------- */

struct source {
    vorn_handle *h;
    unsigned char *buf; /* READ_MAX bytes, handed to libarchive by read */
    size_t next_read;   /* size of the next read */
    int64_t read_end;   /* where the last read ended; -1 after a jump */
};

/* The next read's size: READ_MIN after a jump, doubling while reads follow
 * each other, up to READ_MAX. */
static size_t next_read_size(const struct source *s) {
    if (s->read_end != vorn_position(s->h)) return READ_MIN;
    return s->next_read < READ_MAX / 2 ? s->next_read * 2 : READ_MAX;
}

static void report_failure(struct archive *a, vorn_handle *h) {
    archive_set_error(a, EIO, "%s: %s", vorn_strerror(vorn_last_error(h)), vorn_last_error_msg(h));
}

static la_ssize_t source_read(struct archive *a, void *data, const void **out) {
    struct source *s = data;
    s->next_read = next_read_size(s);
    size_t n = 0;
    /* At the known end (after a seek there), the end of file without a
     * request: a stream opened at the end would be answered 416. */
    if (!vorn_eof(s->h) && vorn_read(s->h, s->buf, s->next_read, &n) != 0) {
        report_failure(a, s->h);
        return ARCHIVE_FATAL;
    }
    /* No bytes before the known length: the body ended early. Saying "end
     * of file" here would let libarchive take a cut archive for a whole
     * one. */
    int64_t length = -1;
    if (n == 0 && vorn_length(s->h, &length) == 0 && vorn_position(s->h) < length) {
        archive_set_error(a, EIO, "the archive ended early, at byte %jd of %jd",
                          (intmax_t)vorn_position(s->h), (intmax_t)length);
        return ARCHIVE_FATAL;
    }
    s->read_end = vorn_position(s->h);
    *out = s->buf;
    return (la_ssize_t)n;
}

static la_int64_t source_seek(struct archive *a, void *data, la_int64_t offset, int whence) {
    struct source *s = data;
    /* A seek to or past the end succeeds like lseek: the core drops the
     * stream instead of asking for bytes that are not there. */
    if (vorn_seek(s->h, offset, whence) != 0) {
        report_failure(a, s->h);
        return ARCHIVE_FATAL;
    }
    return vorn_position(s->h);
}

static la_int64_t source_skip(struct archive *a, void *data, la_int64_t request) {
    struct source *s = data;
    int64_t before = vorn_position(s->h);
    if (source_seek(a, data, request, SEEK_CUR) < 0) return ARCHIVE_FATAL;
    return vorn_position(s->h) - before;
}

static int source_close(struct archive *a, void *data) {
    (void)a;
    (void)data;
    return ARCHIVE_OK;
}

/* ---------------------------------------------------------------------------
 * Listing and extracting
 * ------------------------------------------------------------------------- */

/* Writes the member's data to standard output. */
static int write_member(struct archive *a) {
    const void *block;
    size_t size;
    la_int64_t offset;
    int64_t written = 0;
    int r;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        /* Sparse members leave holes: fill them with zeros. */
        for (; written < offset; ++written)
            if (putchar(0) == EOF) return -1;
        if (fwrite(block, 1, size, stdout) != size) return -1;
        written += (int64_t)size;
    }
    return r == ARCHIVE_EOF ? 0 : -1;
}

/* Lists the archive, or writes the member named member. Returns 0 or -1. */
static int read_archive(struct source *s, const char *member) {
    struct archive *a = archive_read_new();
    if (a == NULL) {
        fprintf(stderr, "archive_cat: out of memory\n");
        return -1;
    }
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    int rc = -1, found = 0;
    if (archive_read_set_seek_callback(a, source_seek) == ARCHIVE_OK &&
        archive_read_open2(a, s, NULL, source_read, source_skip, source_close) == ARCHIVE_OK) {
        struct archive_entry *e;
        int r;
        /* A warning (a name not convertible to the locale's character set,
         * say) still comes with a usable entry. */
        while (!found &&
               ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN)) {
            r = ARCHIVE_OK;
            const char *name = archive_entry_pathname(e);
            if (name == NULL) name = "";
            if (member == NULL) {
                puts(name);
            } else if (strcmp(name, member) == 0) {
                found = 1;
                if (write_member(a) != 0) r = ARCHIVE_FATAL;
            }
        }
        if (found ? r == ARCHIVE_OK : r == ARCHIVE_EOF) rc = 0;
    }
    if (rc != 0) {
        /* libarchive's own text, else vorn's (a failed callback during the
         * format bids leaves libarchive's empty), else a plain one. */
        const char *why = archive_error_string(a);
        if (why != NULL)
            fprintf(stderr, "archive_cat: %s\n", why);
        else if (vorn_last_error(s->h) != 0)
            fprintf(stderr, "archive_cat: %s: %s\n", vorn_strerror(vorn_last_error(s->h)),
                    vorn_last_error_msg(s->h));
        else
            fprintf(stderr, "archive_cat: cannot read the archive\n");
    } else if (member != NULL && !found) {
        fprintf(stderr, "archive_cat: no member named %s\n", member);
        rc = -1;
    }
    archive_read_free(a);
    return rc;
}

int main(int argc, char **argv) {
    const char *url = NULL, *member = NULL;
    struct url_backend_settings set = {NULL, 0, 1, VORN_STRATEGY_BLOCK, 0};
    int usage = 0;
    for (int i = 1; i < argc && !usage; ++i) {
        const char *a = argv[i], *next = i + 1 < argc ? argv[i + 1] : NULL;
        int took = take_stack_option(argc, argv, &i, &set);
        if (took != 0) {
            usage = took < 0;
        } else if (strcmp(a, "--fake-flags") == 0 && next != NULL) {
            char *end = NULL;
            long v = strtol(next, &end, 0);
            usage = *next == '\0' || *end != '\0' || v < 0 || v > 0x7fffffffL;
            set.fake_flags = (int)v;
            ++i;
        } else if (a[0] != '-' && url == NULL) {
            url = a;
        } else if (a[0] != '-' && member == NULL) {
            member = a;
        } else {
            usage = 1;
        }
    }
    if (usage || url == NULL) {
        fprintf(stderr,
                "usage: archive_cat [--strategy block|stream] [--no-cache-layer] "
                "[--fake-file PATH] [--fake-flags N] URL [MEMBER]\n");
        return 2;
    }

    /* A first read after a jump fills one block of its own size; longer
     * reads go straight to the buffer. */
    set.cache_size = set.strategy == VORN_STRATEGY_BLOCK ? READ_MIN : 0;
    struct source s = {NULL, NULL, READ_MIN, -1};
    vorn_stack *stack = open_url("archive_cat", url, &set, &s.h);
    if (stack == NULL) return 2;
    s.buf = malloc(READ_MAX);
    int rc = 1;
    if (s.buf == NULL) {
        fprintf(stderr, "archive_cat: out of memory\n");
    } else {
        rc = read_archive(&s, member) == 0 ? 0 : 1;
        /* The length only once the counters are read: asking for a length
         * not yet known probes. */
        unsigned long long fetched = vorn_stat_bytes_fetched(s.h);
        unsigned long long requests = vorn_stat_requests(s.h);
        int64_t size = -1;
        if (vorn_length(s.h, &size) != VORN_OK) size = -1;
        fprintf(stderr, "archive_cat: fetched %llu of %lld bytes in %llu requests\n", fetched,
                (long long)size, requests);
    }
    free(s.buf);
    close_url("archive_cat", stack, s.h);
    if (fflush(stdout) != 0) rc = 1;
    return rc;
}
