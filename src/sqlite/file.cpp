// The open remote database file: page reads through vorn_read_at, its size,
// the report, and the operations a read-only immutable file answers
// trivially.
#include "sqlite_internal.h"

#include "vorn_sqlite.h"

#include "shared/trace_recorder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace vsql {
namespace {

File *as_file(sqlite3_file *f) { return reinterpret_cast<File *>(f); }

// Records a failed vorn call on the file and returns SQLite's code for it.
int fail(File *p, Op op, int vorn_code, const char *what) {
    int rc = io_error(op, vorn_code);
    char msg[512];
    snprintf(msg, sizeof msg, "%s: %s", vorn_strerror(vorn_code), vorn_last_error_msg(p->h));
    report_failure(rc, vorn_code, what, msg);
    return rc;
}

}  // namespace

bool start_trace(File *p, const char *path, char *err, size_t errlen) {
    p->trace = static_cast<vorn_trace::Recorder *>(malloc(sizeof(vorn_trace::Recorder)));
    if (p->trace != nullptr && vorn_trace::start(p->trace, path)) return true;
    snprintf(err, errlen, "cannot write the trace file: %s",
             p->trace == nullptr ? "out of memory" : strerror(errno));
    free(p->trace);
    p->trace = nullptr;
    return false;
}

namespace {

int file_close(sqlite3_file *f) {
    File *p = as_file(f);
    stop_worker(p);
    if (p->report) fprintf(stderr, "%s\n", vorn_result_json(p->h));
    vorn_close(p->h);
    p->h = nullptr;
    free_transport(&p->transport);
    free_watch(p);
    if (p->trace != nullptr) vorn_trace::stop(p->trace);
    free(p->trace);
    p->trace = nullptr;
    return SQLITE_OK;
}

// Reads amt bytes at off, looping over short blocks. Fewer bytes are only
// legitimate at the end of the resource: they are zero-filled and answered
// with SQLITE_IOERR_SHORT_READ. A body that ends before the resource does is
// a failure, so a truncated answer never passes for zero-filled pages. Once
// the length is known, nothing past it is asked of vorn.
int file_read(sqlite3_file *f, void *buf, int amt, sqlite3_int64 off) {
    File *p = as_file(f);
    unsigned char *dst = static_cast<unsigned char *>(buf);
    const size_t want = size_t(amt);
    size_t avail = want;
    if (p->length >= 0)
        avail = off >= p->length ? 0 : size_t(std::min<int64_t>(amt, p->length - off));
    size_t got = 0;
    char what[96];
    snprintf(what, sizeof what, "read of %d bytes at %lld", amt, (long long)off);
    if (p->trace != nullptr) vorn_trace::read_at(p->trace, "", off, want);
    const bool exact = prepare_read(p, off);
    if (exact) exact_reads(p, true);
    int rc = VORN_OK;
    while (got < avail) {
        size_t n = 0;
        rc = vorn_read_at(p->h, off + int64_t(got), dst + got, avail - got, &n);
        got += n;
        if (rc != VORN_OK || n == 0) break;
    }
    if (exact) exact_reads(p, false);
    if (rc != VORN_OK) return fail(p, Op::kRead, rc, what);
    if (got == want) {
        watch_page(p, dst, off, amt);
        return SQLITE_OK;
    }
    if (p->length < 0) {
        rc = vorn_length(p->h, &p->length);
        if (rc != VORN_OK) {
            p->length = -1;
            return fail(p, Op::kRead, rc, what);
        }
    }
    if (off + int64_t(got) < p->length) {
        char msg[160];
        snprintf(msg, sizeof msg, "the body ended at byte %lld, before the end at %lld",
                 (long long)(off + int64_t(got)), (long long)p->length);
        report_failure(SQLITE_IOERR_READ, VORN_E_TRUNCATED, what, msg);
        return SQLITE_IOERR_READ;
    }
    memset(dst + got, 0, want - got);
    return SQLITE_IOERR_SHORT_READ;
}

int file_write(sqlite3_file *, const void *, int, sqlite3_int64) { return SQLITE_READONLY; }
int file_truncate(sqlite3_file *, sqlite3_int64) { return SQLITE_READONLY; }
int file_sync(sqlite3_file *, int) { return SQLITE_OK; }

// SQLite asks for the size before it reads the header. In block mode the
// first block, which SQLite reads next, tells the length too, so it is
// fetched instead of a length probe: one request fewer per open.
int file_size(sqlite3_file *f, sqlite3_int64 *out) {
    File *p = as_file(f);
    int rc = VORN_OK;
    if (!p->first_block_read && p->strategy == VORN_STRATEGY_BLOCK) {
        unsigned char byte;
        size_t n = 0;
        rc = vorn_read_at(p->h, 0, &byte, 1, &n);
        if (rc != VORN_OK) return fail(p, Op::kSize, rc, "size (first block)");
    }
    p->first_block_read = true;
    int64_t length = -1;
    rc = vorn_length(p->h, &length);
    if (rc != VORN_OK) return fail(p, Op::kSize, rc, "size");
    p->length = length;
    *out = length;
    return SQLITE_OK;
}

// Immutable: no other process changes the file, so no locks are taken.
int file_lock(sqlite3_file *, int) { return SQLITE_OK; }
int file_unlock(sqlite3_file *, int) { return SQLITE_OK; }
int file_check_reserved(sqlite3_file *, int *out) {
    *out = 0;
    return SQLITE_OK;
}

int file_control(sqlite3_file *f, int op, void *arg) {
    File *p = as_file(f);
    switch (op) {
    case SQLITE_FCNTL_VFSNAME: {
        char *name = sqlite3_mprintf("vorn");
        if (name == nullptr) return SQLITE_NOMEM;
        *static_cast<char **>(arg) = name;
        return SQLITE_OK;
    }
    case SQLITE_FCNTL_PRAGMA: {
        char **a = static_cast<char **>(arg);
        if (a[1] == nullptr || sqlite3_stricmp(a[1], "vorn_report") != 0) return SQLITE_NOTFOUND;
        a[0] = sqlite3_mprintf("%s", vorn_result_json(p->h));
        return a[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
    }
    case VORN_SQLITE_FCNTL_HANDLE: *static_cast<vorn_handle **>(arg) = p->h; return SQLITE_OK;
    default: return SQLITE_NOTFOUND;
    }
}

int file_sector_size(sqlite3_file *) { return 4096; }
int file_device_characteristics(sqlite3_file *) { return SQLITE_IOCAP_IMMUTABLE; }

}  // namespace

const sqlite3_io_methods kFileMethods = {
    1,  // iVersion: no shared memory (no WAL), no memory mapping
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vsql
