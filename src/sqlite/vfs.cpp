// The "vorn" VFS: remote names open as vorn files, everything else (local
// paths, temporary files) goes to the VFS that was the default when "vorn"
// was registered, whose methods are called through as a shim would.
#include "sqlite_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

namespace vsql {
namespace {

// vorn keeps at most this many bytes of a URL; a longer one would name
// another resource.
constexpr size_t kUrlMax = 4095;

// A URL of a scheme this VFS does not serve fails its open with a message
// naming the scheme (the rest may hold credentials).
int refuse_foreign(const char *name, size_t scheme_len) {
    char msg[160];
    snprintf(msg, sizeof msg, "the scheme '%.*s' is not served (only http://, https:// and mem:)",
             int(scheme_len > 40 ? 40 : scheme_len), name);
    report_failure(SQLITE_CANTOPEN, VORN_E_INVALID_ARG, "open", msg);
    return SQLITE_CANTOPEN;
}

pthread_mutex_t g_register_lock = PTHREAD_MUTEX_INITIALIZER;
sqlite3_vfs *g_root = nullptr;

int vfs_open(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *out_flags) {
    size_t scheme_len = 0;
    if (is_foreign_url(name, &scheme_len)) {
        f->pMethods = nullptr;  // SQLite does not close a failed open
        return refuse_foreign(name, scheme_len);
    }
    if (!is_remote_name(name)) return g_root->xOpen(g_root, name, f, flags, out_flags);
    File *p = reinterpret_cast<File *>(f);
    memset(p, 0, sizeof *p);  // no methods: SQLite does not close a failed open
    char err[256];
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        report_failure(SQLITE_CANTOPEN, 0, "open",
                       "only the main database file is read remotely (no journal, no WAL)");
        return SQLITE_CANTOPEN;
    }
    if (strlen(name) > kUrlMax) {
        report_failure(SQLITE_CANTOPEN, 0, "open", "the URL is longer than 4095 bytes");
        return SQLITE_CANTOPEN;
    }
    Settings s;
    if (!read_settings(name, &s, err, sizeof err)) {
        report_failure(SQLITE_CANTOPEN, 0, "open", err);
        return SQLITE_CANTOPEN;
    }
    if (s.trace != nullptr && !start_trace(p, s.trace, err, sizeof err)) {
        report_failure(SQLITE_CANTOPEN, 0, "open", err);
        return SQLITE_CANTOPEN;
    }
    int rc = open_transport(name, s, &p->transport, &p->h, err, sizeof err);
    if (rc != SQLITE_OK) {
        report_failure(rc, 0, "open", err);
        kFileMethods.xClose(f);  // frees the trace, if one was started
        return rc;
    }
    p->strategy = s.strategy;
    p->length = -1;
    p->report = s.report;
    p->url = name;
    memcpy(p->headers, s.headers, sizeof p->headers);
    p->nheaders = s.nheaders;
    p->layered = layered(name, s);
    p->budget = s.cache_budget > 0 ? s.cache_budget : kLayerBudget;
    p->refill = s.cache_size;
    p->base.pMethods = &kFileMethods;
    if (out_flags != nullptr)
        *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

// A remote database has no journal or WAL to find or delete.
int vfs_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    if (!is_remote_name(name)) return g_root->xDelete(g_root, name, sync_dir);
    return SQLITE_OK;
}

int vfs_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    if (!is_remote_name(name)) return g_root->xAccess(g_root, name, flags, out);
    *out = 0;
    return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
    // Made absolute, such a URL would open as a local path.
    size_t scheme_len = 0;
    if (is_foreign_url(name, &scheme_len)) return refuse_foreign(name, scheme_len);
    if (!is_remote_name(name)) return g_root->xFullPathname(g_root, name, n, out);
    size_t len = strlen(name);
    if (len >= size_t(n)) return SQLITE_CANTOPEN;
    memcpy(out, name, len + 1);
    return SQLITE_OK;
}

void *vfs_dl_open(sqlite3_vfs *, const char *path) { return g_root->xDlOpen(g_root, path); }
void vfs_dl_error(sqlite3_vfs *, int n, char *msg) { g_root->xDlError(g_root, n, msg); }
void (*vfs_dl_sym(sqlite3_vfs *, void *lib, const char *sym))(void) {
    return g_root->xDlSym(g_root, lib, sym);
}
void vfs_dl_close(sqlite3_vfs *, void *lib) { g_root->xDlClose(g_root, lib); }
int vfs_randomness(sqlite3_vfs *, int n, char *out) { return g_root->xRandomness(g_root, n, out); }
int vfs_sleep(sqlite3_vfs *, int us) { return g_root->xSleep(g_root, us); }
int vfs_current_time(sqlite3_vfs *, double *out) { return g_root->xCurrentTime(g_root, out); }

// vorn's code of this thread's last failure here, else the wrapped VFS's.
int vfs_get_last_error(sqlite3_vfs *, int n, char *text) {
    int code = 0;
    if (take_last_failure(&code, text, n)) return code;
    return g_root->xGetLastError ? g_root->xGetLastError(g_root, n, text) : 0;
}

int vfs_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) {
    if (g_root->iVersion >= 2 && g_root->xCurrentTimeInt64 != nullptr)
        return g_root->xCurrentTimeInt64(g_root, out);
    double day = 0;
    int rc = g_root->xCurrentTime(g_root, &day);
    *out = sqlite3_int64(day * 86400000.0);
    return rc;
}

sqlite3_vfs g_vfs = {
    2,                 // iVersion
    0,                 // szOsFile, set at registration
    int(kUrlMax) + 1,  // mxPathname
    nullptr,           // pNext
    "vorn",            // zName
    nullptr,           // pAppData
    vfs_open,
    vfs_delete,
    vfs_access,
    vfs_full_pathname,
    vfs_dl_open,
    vfs_dl_error,
    vfs_dl_sym,
    vfs_dl_close,
    vfs_randomness,
    vfs_sleep,
    vfs_current_time,
    vfs_get_last_error,
    vfs_current_time_int64,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int register_vfs(const sqlite3_api_routines *api, int make_default) {
    pthread_mutex_lock(&g_register_lock);
    if (sqlite3_api == nullptr) sqlite3_api = api;
    int rc = SQLITE_OK;
    if (g_root == nullptr) {
        sqlite3_vfs *root = sqlite3_vfs_find(nullptr);
        if (root == nullptr) {
            rc = SQLITE_ERROR;
        } else {
            // Files of the wrapped VFS live in the same memory as ours.
            g_vfs.szOsFile =
                root->szOsFile > int(sizeof(File)) ? root->szOsFile : int(sizeof(File));
            g_root = root;
            rc = sqlite3_vfs_register(&g_vfs, make_default);
            if (rc != SQLITE_OK) g_root = nullptr;
        }
    } else if (make_default) {
        rc = sqlite3_vfs_register(&g_vfs, 1);
    }
    pthread_mutex_unlock(&g_register_lock);
    return rc;
}

}  // namespace vsql
