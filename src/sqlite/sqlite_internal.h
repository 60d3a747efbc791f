// Private declarations of libvorn_sqlite: the open file, its settings, its
// transport, the error helpers and the registration shared by both entry
// points. Every SQLite routine is called through sqlite3_api (sqlite3ext.h),
// which points at the routines of the SQLite that loaded the extension, or
// at those this library links when a C program registers the VFS itself.
#pragma once

#include <sqlite3ext.h>

#include "vorn.h"
#include "vorn_stack.h"

#include <stddef.h>
#include <stdint.h>

SQLITE_EXTENSION_INIT3

namespace vorn_trace {
struct Recorder;
}

namespace vsql {

// header= lines a database file may carry.
constexpr int kMaxHeaders = 32;

// What the URI parameters of one database file ask for.
struct Settings {
    int strategy;           // vorn_set_strategy: 0 block, 1 stream
    int64_t cache_size;     // vorn_set_cache_size
    bool cache_layer;       // http and https through the cache layer (default on)
    int64_t cache_budget;   // the layer's budget; 0 = its default
    bool report;            // the JSON report to stderr on close
    const char *fake_file;  // mem: only; NULL = fake_size zero bytes
    int64_t fake_size;
    int fake_flags;
    // The network settings of http and https (libvorn_curl's options; the
    // strings point into the file name, which SQLite keeps until xClose).
    vorn_curl_options network;
    const char *headers[kMaxHeaders];  // header= lines, sent with every request
    int nheaders;
    const char *trace;  // trace=PATH: record the file's reads there; NULL = none
    // s3:// names: the keys and where the store is (NULL = not given).
    const char *s3_key_id, *s3_secret, *s3_token, *s3_region, *s3_endpoint;
    bool s3_path_style;  // ENDPOINT/BUCKET/KEY rather than BUCKET.HOST/KEY
    bool s3_env;         // keys not given come from the AWS_* variables
};

// The defaults, chosen on the sample queries of bench/sqlite_bench.cpp
// (run with --sweep) over a 96 MB database served by nginx: block mode with
// 64 KiB refills. Its point lookups take 3-7 requests and at most 448 KiB
// (4 KiB blocks take as many requests or one more, 256 KiB blocks the same
// requests for four times the bytes), and its scans a quarter of the
// requests of 16 KiB blocks (count(*): 104 against 408). Stream mode needs
// fewer requests on scans, but reopens for every backward page read (5-8
// requests per lookup, each cutting a body short) and reads up to the seek
// threshold to skip forward (676 KiB for one index lookup). Measured again
// with the cache layer under them (bench/gdal_bench.py, count(*) over an
// index of a 58 MiB database): 11 requests and 1.95 MiB fetched for the
// 1.89 MiB SQLite read, where GDAL's SQLite driver over /vsicurl/ makes 17.
constexpr int kDefaultStrategy = 0;
// The cache layer's budget when cache_budget is not given (vorn_cache.h).
constexpr int64_t kLayerBudget = int64_t(64) << 20;
constexpr int64_t kDefaultCacheSize = 65536;

// Reads the URI parameters of the file name SQLite handed to xOpen. Returns
// false with a message in err (never the URL) on a bad value.
bool read_settings(const char *name, Settings *out, char *err, size_t errlen);

// True for the names this VFS reads itself: http://, https:// (any case)
// and mem:. Everything else goes to the wrapped VFS.
bool is_remote_name(const char *name);

// The transport stack one database file reads through: its own, so its
// cache layer is the file's own.
struct Transport {
    vorn_stack *stack;
};

// Is a name read through a cache layer? http, https and s3 names, unless
// cache_layer=0.
bool layered(const char *name, const Settings &s);

// Builds the stack a name's settings ask for (the simulated transport for
// mem:, libvorn_curl for http and https, under the cache layer unless
// cache_layer=0) and opens the file's handle on it with the settings'
// strategy and cache size. Returns SQLITE_OK, SQLITE_CANTOPEN (unreadable
// fake_file, no libcurl transport in this build, transport set-up failed)
// or SQLITE_IOERR_NOMEM, with a message.
int open_transport(const char *name, const Settings &s, Transport *out, vorn_handle **h, char *err,
                   size_t errlen);
void free_transport(Transport *t);
// Brings the n ranges r of the file's resource (name and header lines as it
// was opened with) into its cache layer; VORN_OK, or the first failure,
// which leaves the pages to be read when SQLite asks.
int prefetch_ranges(Transport *t, const char *name, const char *const *headers, int nheaders,
                    const vorn_cache_range *r, size_t n);

struct ScanWatch;
struct PrefetchWorker;

// The open database file: SQLite's base record first, so the two convert.
struct File {
    sqlite3_file base;
    vorn_handle *h;
    Transport transport;
    int strategy;
    int64_t length;  // -1 until vorn knows it
    bool report;
    vorn_trace::Recorder *trace;  // trace=PATH: every read, recorded; NULL = none
    bool first_block_read;        // by xFileSize, in block mode
    // For prefetches: the name and header lines the handle was opened with
    // (pointing into the file name), whether a cache layer is under it and
    // its budget, the handle's refill size, the page size once the header
    // was read (0 before), and the scans seen.
    const char *url;
    const char *headers[kMaxHeaders];
    int nheaders;
    bool layered;
    int64_t budget;
    int64_t refill;
    int page_size;
    ScanWatch *scan;
    PrefetchWorker *worker;  // NULL until the first scan window
};

// Looks at a page SQLite read (amt bytes at off): the header's page size,
// interior pages of indexes, and a scan through one, whose next pages it
// prefetches through the cache layer (scan_prefetch.cpp). Does nothing
// without a layer.
void watch_page(File *p, const unsigned char *page, int64_t off, int amt);
void free_watch(File *p);
// Before SQLite reads at off: is it a page a scan prefetched? Such a page
// is read as it is (exact_reads), not by a refill that would ask for its
// neighbours too. One of a window given to the prefetch thread waits until
// that window is in, rather than racing it with a request of its own.
bool prepare_read(File *p, int64_t off);
// Reads of whole pages skip the handle's block cache (on) or use it again.
void exact_reads(File *p, bool on);

// Prefetches the n ranges r (malloc'd, taken over) on one of the file's
// prefetch threads (prefetch_worker.cpp), which start on first use; when
// they cannot be started, fetches here. Two jobs are in hand at most: with
// wait, a third waits for one of them to be done; without, it is dropped
// and the result is false. *id is the job's number for wait_job (0 when
// fetched here).
bool prefetch_later(File *p, vorn_cache_range *r, size_t n, bool wait, uint64_t *id);
// Waits until job id is done; id 0: until no job is in hand.
void wait_job(File *p, uint64_t id);
// Waits for the jobs under way, drops those not started and ends the
// threads. Before the handle and its transport are closed.
void stop_worker(File *p);

extern const sqlite3_io_methods kFileMethods;

// Starts the trace of trace=PATH for p. False with a message in err when the
// file cannot be written.
bool start_trace(File *p, const char *path, char *err, size_t errlen);

// Which file operation failed, for the SQLITE_IOERR_* code it is answered
// with.
enum class Op { kRead, kSize, kOpen };

// The extended SQLite code for a failure of op with vorn's code: out of
// memory is SQLITE_IOERR_NOMEM whatever the operation.
int io_error(Op op, int vorn_code);

// Records a failure for xGetLastError (on this thread) and writes one line
// to SQLite's error log: "vorn: WHAT: MESSAGE". vorn_code 0 when the failure
// is not vorn's (a bad parameter, an unreadable fake_file).
void report_failure(int sqlite_code, int vorn_code, const char *what, const char *message);
// This thread's last recorded failure, once: false when there is none, else
// its vorn code (0 when not vorn's) and its text cut to cap bytes.
bool take_last_failure(int *code, char *text, int cap);
// The text of this thread's last recorded failure, kept until the next one
// (xGetLastError does not clear it); NULL when none was recorded yet.
const char *last_failure_text();

// Which names this VFS refuses: a URL whose scheme it does not serve
// ("ftp://...", any "SCHEME://" but http and https), never to be taken for
// a local path. Stores the scheme's length (without "://") in *len.
bool is_foreign_url(const char *name, size_t *len);

// Adds the SQL functions of the extension (vorn_error()) to db.
int add_functions(sqlite3 *db);

// The wrapped VFS: the default VFS at the first registration.
sqlite3_vfs *root_vfs();

// Registers "vorn" with the SQLite whose routines api points at; the first
// caller's routines are kept.
int register_vfs(const sqlite3_api_routines *api, int make_default);

// The routines of the SQLite this library links, for vorn_sqlite_register.
const sqlite3_api_routines *linked_api();

}  // namespace vsql
