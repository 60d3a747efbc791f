/*
 * vorn_sqlite: a read-only SQLite VFS over vorn.
 *
 * libvorn_sqlite registers a VFS named "vorn" that reads a remote SQLite
 * database with HTTP range requests, page by page, through vorn_read_at.
 * It is a loadable SQLite extension, and also a library a C program links:
 *
 *   sqlite3 :memory: -cmd '.load libvorn_sqlite' \
 *     -cmd ".open file:http://example.org/db.sqlite?vfs=vorn&immutable=1" \
 *     'SELECT count(*) FROM t'
 *
 *   vorn_sqlite_register(0);
 *   sqlite3_open_v2("file:http://example.org/db.sqlite?immutable=1", &db,
 *                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn");
 *
 * Names
 *   http://... and https://...  read through libvorn_curl with its defaults
 *                               (TLS verified against the system's CAs), a
 *                               transport of its own for each open database
 *                               file, its connection kept between requests,
 *                               under a cache layer of the file's own
 *                               (libvorn_cache: read-ahead over runs of
 *                               pages, pages read again from memory) unless
 *                               cache_layer=0; over the layer, a scan
 *                               through an index (two children of one
 *                               interior page read in key order) has the
 *                               pages it reads next prefetched from the
 *                               interior pages, in growing windows of up to
 *                               16 MiB, several requests at once; at most
 *                               4095 bytes, else SQLITE_CANTOPEN;
 *   s3://BUCKET/KEY             an object store's object, read as http and
 *                               https are with every request signed (AWS
 *                               Signature Version 4) with the keys of the
 *                               s3_* parameters below;
 *   mem:NAME                    the simulated transport, serving a local file
 *                               (fake_file=PATH) or fake_size zero bytes
 *                               (default 0: an empty database), with the
 *                               fault flags of fake_flags (names as in
 *                               vorn.h without VORN_FAKE_, in lower case,
 *                               comma-separated, or a number).
 *   SCHEME://...                 any other URL scheme (ftp://, s3://, ...)
 *                               fails with SQLITE_CANTOPEN, its scheme named
 *                               in the error log; never opened as a path.
 *   Any other name (a local path, a temporary file) is passed to the VFS
 *   that was the default when "vorn" was registered, so "vorn" can be made
 *   the default VFS without changing how local files open.
 *   In a URI filename SQLite decodes %HH escapes and cuts the name at '?':
 *   write a '%' of the URL as %25 and a '?' as %3F.
 *
 * URI parameters (besides SQLite's own: vfs, immutable, mode, ...)
 *   strategy=block|stream   vorn's strategy (default block);
 *   cache_size=BYTES        block cache size and refill length (default
 *                           65536; "cache" is taken by SQLite itself);
 *   cache_layer=0           http and https without the cache layer;
 *   cache_budget=BYTES      the layer's memory budget (default 64 MiB of
 *                           blocks, allocated as they are first used);
 *   report=1                write the vorn JSON report of the file to
 *                           standard error when it is closed (off by default);
 *   trace=PATH              record every read of the file at PATH, as a
 *                           trace for `vorn replay` ("read_at OFFSET LEN").
 *
 * Network parameters (http and https; libvorn_curl's settings, see vorn_curl.h)
 *   ca_file=PATH            CA bundle to verify the server against;
 *   insecure=1              no TLS peer or host name verification;
 *   header=Name:%20value    a header line sent with every request; repeat
 *                           the parameter for more (at most 32);
 *   timeout=MS              limit on each open and each read;
 *   connect_timeout=MS      limit on setting up a connection (default 10000);
 *   stall_timeout=S         fail when under 1 byte/s for S seconds (default 30);
 *   retries=N               retries of a failed request (default 3, 0 = none);
 *   proxy=URL               proxy to connect through;
 *   http_version=1.1|2|2-prior  HTTP/1.1 (default), HTTP/2 over TLS where
 *                           offered, or also HTTP/2 on cleartext http://.
 *   Numbers are plain decimal; a value out of range fails the open with
 *   SQLITE_CANTOPEN, with the parameter named in the error log.
 *
 * Object-store parameters (s3://BUCKET/KEY names; the network ones apply too)
 *   s3_key_id=ID, s3_secret=SECRET, s3_token=TOKEN
 *                           the access key id, secret key and session token
 *                           (never shown in any message);
 *   s3_region=NAME          the store's region (default us-east-1);
 *   s3_endpoint=URL         the store (default https://s3.REGION.amazonaws.com);
 *   s3_path_style=1         ENDPOINT/BUCKET/KEY rather than BUCKET.HOST/KEY;
 *   s3_env=1                keys not given come from AWS_ACCESS_KEY_ID,
 *                           AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
 *                           AWS_REGION and AWS_ENDPOINT_URL, then the
 *                           credentials file (see vorn_stack.h).
 *
 * What it does
 *   - Only the main database file is read remotely. The file is read-only
 *     and immutable (SQLITE_IOCAP_IMMUTABLE): no journal, no locks, no
 *     writes (they fail with SQLITE_READONLY). A database in WAL mode reads
 *     as far as it has been checkpointed; no WAL file is looked for.
 *   - A read that runs past the end of the resource is zero-filled and
 *     answered with SQLITE_IOERR_SHORT_READ, as SQLite expects. A body that
 *     ends before the end of the resource (vorn code VORN_E_TRUNCATED) or a
 *     failed read is SQLITE_IOERR_READ, never zero-filled pages; a failed
 *     size query (in block mode the size comes with the first block)
 *     SQLITE_IOERR_FSTAT; out of memory SQLITE_IOERR_NOMEM; a bad URI
 *     parameter or a transport that cannot be set up SQLITE_CANTOPEN.
 *   - SQLite keeps its own text in sqlite3_errmsg ("disk I/O error"). vorn's
 *     error code is what sqlite3_system_errno gives after an I/O error, and
 *     vorn's message goes to SQLite's error log (sqlite3_log, shown by the
 *     shell's ".log stderr") with the failing operation.
 *   - "SELECT vorn_error()" answers the text of the last failure of a vorn
 *     file on the calling thread ("open: ...", "read of 4096 bytes at 0:
 *     ..."), or NULL when there was none; it is kept until the next failure.
 *     Every connection opened after the extension is loaded (or
 *     vorn_sqlite_register is called) has the function.
 *   - "PRAGMA vorn_report" answers one row: the JSON report of the file's
 *     vorn handle (its traffic counters included).
 *   - Nothing else is written anywhere (but the trace= file); the
 *     environment is not read unless s3_env=1 asks for the object-store
 *     keys.
 *
 * Threads: each open database file has its own vorn handle and transport,
 * used under SQLite's own serialization of the connection.
 */
#ifndef VORN_SQLITE_H
#define VORN_SQLITE_H

#include "vorn.h"

/* Released with the core under its number (see the version block of vorn.h). */
#define VORN_SQLITE_VERSION_MAJOR  VORN_VERSION_MAJOR
#define VORN_SQLITE_VERSION_MINOR  VORN_VERSION_MINOR
#define VORN_SQLITE_VERSION_PATCH  VORN_VERSION_PATCH
#define VORN_SQLITE_VERSION_STRING VORN_VERSION_STRING

#if defined(VORN_SQLITE_BUILDING_LIBRARY)
#define VORN_SQLITE_API __attribute__((visibility("default")))
#else
#define VORN_SQLITE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the "vorn" VFS with the SQLite this program links, as the
 * default VFS when make_default is nonzero. Safe to call again (later calls
 * only make it the default when asked). Returns SQLITE_OK (0) or the
 * SQLite error code of the registration. Loading the extension
 * (sqlite3_load_extension, ".load libvorn_sqlite") does the same with
 * make_default 0. */
VORN_SQLITE_API int vorn_sqlite_register(int make_default);

/* A file control of the "vorn" VFS: sqlite3_file_control(db, "main",
 * VORN_SQLITE_FCNTL_HANDLE, &h) stores the vorn_handle * of the database
 * file in h (a vorn_handle **), for vorn_stat_* and vorn_result_json; it
 * stays valid until the connection closes. SQLITE_NOTFOUND for a file of
 * another VFS. */
#define VORN_SQLITE_FCNTL_HANDLE 0x766f726e

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORN_SQLITE_H */
