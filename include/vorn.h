/*
 * vorn: file-like random-access reading of a remote resource over HTTP
 * range requests, through a transport supplied by the caller.
 *
 * The library never speaks HTTP itself. The caller fills a vorn_backend
 * (a context and twelve operations) and the library decides what to ask for:
 * a length probe, one long-lived open-ended GET (stream mode, the default),
 * or bounded GETs into a one-block cache (block mode). It judges every
 * answer and keeps diagnostics the caller pulls: a sticky error, warnings,
 * what it learned of the server, seven counters and a one-line JSON report.
 *
 * Conventions
 *   - Functions that can fail return an int code from vorn_error (0 = ok);
 *     only the two open calls report failure by returning NULL.
 *   - Argument errors return VORN_E_INVALID_ARG and are not recorded on the
 *     handle (the one exception: a bad whence in vorn_seek). Every other
 *     failure records its code and a message; nothing resets the record.
 *   - Every function taking a handle accepts NULL and returns the fixed
 *     sentinel given beside it.
 *   - Offsets, positions and lengths are int64_t; -1 means unknown.
 *   - A handle is used by one thread at a time; distinct handles are
 *     independent. The library creates no threads and has no global state.
 */
#ifndef VORN_H
#define VORN_H

#include <stddef.h>
#include <stdint.h>

/* ---------------------------------------------------------------------------
 * Version
 *
 * The one place the version is written. The build reads these lines for the
 * project version, the pkg-config files and the CMake package version, and
 * checks that the string spells the three numbers. Each companion header
 * (vorn_curl.h, vorn_cache.h, vorn_sqlite.h) includes this one and defines
 * VORN_<NAME>_VERSION_MAJOR, _MINOR, _PATCH and _STRING as aliases of these: every library of vorn is built, installed and
 * released together under one number. VORN_VERSION_NUMBER compares in #if:
 * VORN_VERSION_NUMBER >= 10200 for 1.2.0 and later.
 * ------------------------------------------------------------------------- */
#define VORN_VERSION_MAJOR  1
#define VORN_VERSION_MINOR  0
#define VORN_VERSION_PATCH  0
#define VORN_VERSION_STRING "1.0.0"
#define VORN_VERSION_NUMBER \
    (VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH)

#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Error codes
 * ------------------------------------------------------------------------- */
typedef enum vorn_error {
    VORN_OK = 0,                      /* "ok" */
    VORN_E_TRANSPORT = 1,             /* "transport": open or read failed, answer unusable */
    VORN_E_TIMEOUT = 2,               /* "timeout": failure kind 3, or a call past its limit */
    VORN_E_HTTP = 3,                  /* "http": status not 2xx, 404 or 416 */
    VORN_E_NOT_FOUND = 4,             /* "not_found": status 404 */
    VORN_E_NO_RANGES = 5,             /* "no_ranges": ranged GET got the whole resource */
    VORN_E_RANGE_NOT_SATISFIABLE = 6, /* "range_not_satisfiable": 416 before the known end */
    VORN_E_LENGTH_UNKNOWN = 7,        /* "length_unknown": probe gave no length */
    VORN_E_TRUNCATED = 8,             /* "truncated": a body ended early, nothing more came */
    VORN_E_SEEK_RANGE = 9,            /* "seek_range": target before offset 0 */
    VORN_E_NO_IO = 10,                /* "no_io": reserved, never produced */
    VORN_E_INVALID_ARG = 11,          /* "invalid_arg" */
    VORN_E_OOM = 12,                  /* "oom": cache resize failed */
    VORN_E_DNS = 13,                  /* "dns": failure kind 1 */
    VORN_E_REFUSED = 14               /* "refused": failure kind 2 */
} vorn_error;

/* Transport failure kinds, returned by the xport slot. Any other value is a
 * generic failure. */
#define VORN_XPORT_DNS     1
#define VORN_XPORT_REFUSED 2
#define VORN_XPORT_TIMEOUT 3

/* ---------------------------------------------------------------------------
 * The transport
 *
 * A response is an object of the transport's own, opaque to the core; the
 * transport casts its own pointer type to vorn_response*.
 * ------------------------------------------------------------------------- */
typedef struct vorn_response vorn_response;

/* What the core asks for. It exists only during the open call; url and the
 * headers array belong to the handle and stay valid until vorn_close, the
 * header strings are the caller's. Three shapes only:
 *   probe:              head 1, start -1, end -1
 *   open-ended GET:     head 0, start >= 0, end -1
 *   bounded GET:        head 0, start >= 0, end = start + n - 1 (n >= 1)   */
typedef struct vorn_request {
    const char *url;            /* NUL-terminated, at most 4095 bytes */
    int32_t head;               /* 1 = length probe (no body wanted) */
    int64_t start;              /* first byte, -1 = whole resource */
    int64_t end;                /* last byte inclusive, -1 = open-ended */
    const char *const *headers; /* caller's header lines, or NULL */
    int32_t nheaders;           /* entries in headers, 0 when none */
} vorn_request;

/*
 * The transport record: a context and twelve operations, in this order.
 * vorn_open copies it, so the caller's record may go away after the call.
 * The core calls the slots only from inside the caller's own calls on a
 * handle, on the caller's thread. vorn_open refuses a record whose open,
 * read, close or any of the six queries is NULL; xport, err_msg and
 * bytes_from_wire may be NULL.
 *
 * open(ctx, req, out)
 *     Start one request (see vorn_request for the three shapes). The core
 *     sets *out to NULL first. Return 0 and a non-NULL response in *out for
 *     any HTTP answer, 404 and 416 included: the core judges the status.
 *     Any nonzero return is a failure of the exchange itself: leave *out
 *     NULL (the core records VORN_E_TRANSPORT, "open_range failed"), or
 *     store a response describing the failure; the core then calls xport,
 *     then err_msg, copies the text, and closes it. With xport or err_msg
 *     NULL such a response is taken as kind 0 with "transport failure".
 * read(resp, buf, cap, out_n)
 *     Like read(2): fill at most cap bytes, store the count, return 0; a
 *     count of 0 means the body has ended (and every later read says so
 *     again). Fewer bytes than asked are fine: the core calls again for the
 *     rest. Nonzero means failure, and *out_n is ignored. The core sets
 *     *out_n to 0 before each call, never passes NULL or cap 0, and never
 *     reads a probe's response.
 * close(resp)
 *     Ends the request and frees the response. Called exactly once for each
 *     response the core obtained, at any point of its body, never with NULL.
 *     Closing in the middle of a body is normal (a seek, an unwanted answer)
 *     and must not wait for the rest: dropping the connection is fine.
 * http_status, content_length, entity_length, accept_ranges, range_start,
 * range_end
 *     Pure queries on a response of a successful open, all made before the
 *     first read, possibly several times: the status; this body's length or
 *     -1; the whole resource's length or -1; 1 when the answer advertises
 *     byte ranges (Accept-Ranges: bytes), anything else when it does not;
 *     first and last (inclusive) byte of the answer's Content-Range, or -1.
 * xport, err_msg
 *     Called only on a response stored by a failed open, in that order,
 *     before its close: the failure kind (VORN_XPORT_*), and a text or NULL
 *     that stays valid until close (the core keeps at most 255 bytes).
 * bytes_from_wire
 *     Never called by the core: the slot is there for the transport's own
 *     use and for layers that wrap a transport. It may be NULL.
 *
 * The lengths an answer should carry
 *   - entity_length is the size of the whole resource: the total of a
 *     Content-Range ("bytes A-B/TOTAL"), or the Content-Length of a 200 for
 *     the whole resource; -1 when the answer does not say. Any status that
 *     states it teaches the handle the length, a 416 included.
 *   - content_length is the length of this answer's body, or -1. It teaches
 *     the length only when entity_length is -1 and the answer is a 200, or
 *     a 2xx to the probe. A 404 page's length never becomes the resource's.
 *   - The probe (a HEAD): content_length is the Content-Length the server
 *     sent, the length a GET of the whole resource would carry, not the 0
 *     bytes of the HEAD's own empty body. entity_length as above, usually
 *     -1 (a HEAD answer rarely carries a Content-Range). A 2xx probe with
 *     neither length fails with VORN_E_LENGTH_UNKNOWN.
 *   - A 416: entity_length is the TOTAL of its Content-Range ("bytes ",
 *     an asterisk, "/TOTAL"), or -1 when it has none; content_length is the
 *     length of the 416's own error body or -1 (never taken as a length);
 *     range_start and range_end -1.
 *   - Once the handle knows the length, an answer that states another
 *     entity length fails with VORN_E_TRANSPORT, "resource changed":
 *     nothing of it is delivered or cached, and the known length stays. No
 *     read delivers a byte at or past the known length.
 *
 * How the core judges the answer to a GET for START- or START-END
 *   - 206: its body is taken as the bytes from START when range_start is
 *     START (or -1, not given) and, for a bounded GET, range_end is at most
 *     END (or -1). A 206 that starts elsewhere or ends after END fails with
 *     VORN_E_TRANSPORT, "bad Content-Range". A short 206 is fine.
 *   - Another 2xx (200, 203, ...) when START is 0: the body is taken as the
 *     resource from byte 0, and vorn_supports_ranges becomes 0. So a server
 *     without range support is still read from the start: an open-ended GET
 *     from 0 answered 200 becomes the live stream in stream mode (reads go
 *     on to the end, short forward seeks discard on it), and a bounded GET
 *     0-END answered 200 gives its first END + 1 bytes in block mode.
 *   - Another 2xx when START > 0: fails with VORN_E_NO_RANGES and sets
 *     vorn_supports_ranges to 0.
 *   - 404: VORN_E_NOT_FOUND. Any other status but 416: VORN_E_HTTP.
 *   - 416: in both modes, the end of the resource when the length is unknown
 *     or START is at or past it: the read gives 0 bytes with code 0 (a seek
 *     there succeeds), and VORN_E_RANGE_NOT_SATISFIABLE is recorded. A 416
 *     for a START before the known length fails with that code.
 *   - An unwanted body (a refused 2xx, the rest after a bounded read) is
 *     drained before close, but for at most 64 KiB; then the response is
 *     closed mid-body. Drained bytes count in vorn_stat_bytes_fetched.
 *   - Nothing of a refused answer is delivered or cached.
 *
 * Bodies that end early
 *     When a live body ends (a read count of 0) before the known length or
 *     before its 206's range_end + 1, the core closes it, opens again at the
 *     position and goes on, for as long as each new request brings bytes; a
 *     request that brings none fails with VORN_E_TRUNCATED, the bytes got so
 *     far counted in *out_n. A server that caps each 206 is thus read to the
 *     end, one request per cap. A read that fails returns VORN_E_TRANSPORT
 *     ("stream read failed") and the stream is dropped: the next read opens
 *     again at the position.
 *
 * What the transport never sees
 *   - The settings of vorn_set_timeout_ms and vorn_set_max_retries;
 *     vorn_request has no field for them. A transport takes its own time
 *     limits and retries from its own configuration (libvorn_curl:
 *     vorn_curl_options). The core itself keeps the timeout: once a call's
 *     limit has passed it starts no further open or read in that call.
 *   - A URL longer than 4095 bytes, or a header line with CR or LF:
 *     vorn_open refuses them. Header lines are otherwise passed untouched,
 *     in the caller's order, with every request.
 *
 * The context may be shared by several handles; whether it tolerates use
 * from several threads is the transport's business.
 */
typedef struct vorn_backend {
    void *ctx;
    int (*open)(void *ctx, const vorn_request *req, vorn_response **out);
    int (*read)(vorn_response *resp, void *buf, size_t cap, size_t *out_n);
    void (*close)(vorn_response *resp);
    int (*http_status)(vorn_response *resp);
    int64_t (*content_length)(vorn_response *resp);
    int64_t (*entity_length)(vorn_response *resp);
    int (*accept_ranges)(vorn_response *resp);
    int64_t (*range_start)(vorn_response *resp);
    int64_t (*range_end)(vorn_response *resp);
    int (*xport)(vorn_response *resp);
    const char *(*err_msg)(vorn_response *resp);
    int64_t (*bytes_from_wire)(vorn_response *resp);
} vorn_backend;

/* The handle: one remote resource read through one transport. Opaque. */
typedef struct vorn_handle vorn_handle;

/* ---------------------------------------------------------------------------
 * Several ranges in one exchange (for layers over a transport; the core
 * itself never asks for more than one range)
 *
 * A transport that can ask for several ranges of one resource in one
 * request offers a function of this shape beside its record (libvorn_curl:
 * vorn_curl_open_ranges); a layer given it may use it instead of one
 * bounded GET per range. ctx is the record's context; req names the
 * resource and its header lines (head 0; start and end are the first and
 * last byte asked, for the transport's own use). ranges: n >= 1 ranges in
 * ascending order, each of length >= 1, none overlapping or touching the
 * next. Anything else returns VORN_E_INVALID_ARG with *out NULL; so does a
 * request the transport will not send (too many ranges for one request).
 *
 * Returns like the record's open: 0 and a response for any HTTP answer, or
 * nonzero for a failure of the exchange. The response is read and closed
 * with the record's read and close and asked with its queries. When the
 * answer brings every range asked, http_status is 206, content_length the
 * total of the lengths asked, range_start the first byte asked and
 * range_end the last, entity_length the resource's length, and the reads
 * give the bytes of the ranges one after the other, in the order asked and
 * nothing between them; a read fails when the body turns out otherwise (a
 * part outside what was asked, a range missing, a body cut short). Any
 * other answer (a 200 for the whole resource, one range that does not
 * cover them all, an error status) keeps the status, lengths and range it
 * came with, and should be closed unread: a caller takes the answer only
 * when those four queries say exactly the above.
 * ------------------------------------------------------------------------- */
typedef struct vorn_range {
    int64_t offset;
    int64_t length;
} vorn_range;

typedef int (*vorn_open_ranges_fn)(void *ctx, const vorn_request *req, const vorn_range *ranges,
                                   int n, vorn_response **out);

/* ---------------------------------------------------------------------------
 * Lifecycle
 * ------------------------------------------------------------------------- */

/* Same as vorn_open_with_headers(backend, url, NULL, 0). */
VORN_API vorn_handle *vorn_open(const vorn_backend *backend, const char *url);

/* New handle on url (copied) through a copy of backend.
 * headers: header lines passed untouched with every request; the array is
 * copied, the strings are not and must outlive the handle. nheaders <= 0
 * means none. Returns NULL when backend or url is NULL, url is empty or
 * longer than 4095 bytes, backend lacks open, read, close or one of the six
 * queries (xport, err_msg and bytes_from_wire may be NULL), a header line is
 * NULL or holds a CR or LF, or memory runs out. Makes no request. */
VORN_API vorn_handle *vorn_open_with_headers(const vorn_backend *backend, const char *url,
                                             const char *const *headers, int nheaders);

/* Closes the live stream (when the close slot is set) and frees the handle.
 * NULL does nothing. */
VORN_API void vorn_close(vorn_handle *h);

/* ---------------------------------------------------------------------------
 * Settings: each returns 0 or VORN_E_INVALID_ARG (never recorded), and takes
 * effect from the next operation that uses it.
 * ------------------------------------------------------------------------- */

/* Block cache size and the length of every refill (default 8192; 0 = no
 * cache). A new size empties the cache; the same size changes nothing.
 * Sizes above INT32_MAX are refused. Returns VORN_E_OOM (not recorded) when
 * the buffer cannot be resized, keeping the old one and its block. A bypass
 * of exactly 0 or 8192 follows the new size. */
VORN_API int vorn_set_cache_size(vorn_handle *h, size_t bytes);

/* Longest forward seek served by reading and discarding on the live stream
 * (default 1 MiB; 0 allowed). Negative: invalid. */
VORN_API int vorn_set_seek_threshold(vorn_handle *h, int64_t bytes);

/* A block-mode read still wanting more than this after the cache lookup
 * skips the cache (default 8192; 0 = never). */
VORN_API int vorn_set_large_read_bypass(vorn_handle *h, size_t bytes);

/* Read strategies. VORN_STRATEGY_BLOCK: bounded GETs through the block
 * cache, no connection kept between reads. VORN_STRATEGY_STREAM (the
 * default): one open-ended GET kept open and read sequentially. 2 is still
 * accepted: it takes exactly the paths of VORN_STRATEGY_STREAM everywhere,
 * and only the report shows 2. */
#define VORN_STRATEGY_BLOCK  0
#define VORN_STRATEGY_STREAM 1

/* One of the strategies above (or 2); anything else is invalid. Switching
 * to VORN_STRATEGY_BLOCK drops the live stream; no switch touches the cache. */
VORN_API int vorn_set_strategy(vorn_handle *h, int strategy);

/* A limit on each call (default 0: none). vorn_read, vorn_read_at,
 * vorn_seek and vorn_length each count it from their start, with every
 * request, read, drain and reopen inside them. Once it has passed the core
 * starts no further transport call in that call and returns VORN_E_TIMEOUT
 * ("call timed out", recorded; bytes already copied are in *out_n and the
 * position is past them; the live stream is dropped), except that a drain
 * is cut short and the call ends as it would have. So a call ends by its
 * limit plus the one transport call under way, which the transport bounds.
 * Negative: invalid. */
VORN_API int vorn_set_timeout_ms(vorn_handle *h, int ms);

/* Stored on the handle only: no request carries it and no slot of the
 * transport receives it, so it takes effect only where the caller's own
 * transport is told the same value. Negative: invalid. */
VORN_API int vorn_set_max_retries(vorn_handle *h, int n);

/* Nonzero: a length probe without Accept-Ranges adds a warning. */
VORN_API int vorn_set_require_accept_ranges(vorn_handle *h, int on);

/* ---------------------------------------------------------------------------
 * Reading and positioning
 * ------------------------------------------------------------------------- */

/* Reads up to len bytes at the position into buf, stores the count in
 * *out_n and advances the position by it. Fewer than len bytes with 0 is not
 * an error (a short block or answer): loop. 0 bytes with 0 only at the end:
 * a body that ends before the known length is followed by a request for the
 * rest, and one that brings nothing gives VORN_E_TRUNCATED. No byte comes
 * from another offset, from past the known length or from another version
 * of the resource (an answer stating another length fails with
 * VORN_E_TRANSPORT). On failure *out_n still holds the bytes placed in buf.
 * Returns 0 bytes with 0 at a known end, with no request. Stream mode opens
 * one open-ended GET when none is live (from byte 0 a whole-resource 200
 * serves as the stream); block mode makes one bounded GET per read the
 * cache does not serve whole.
 * Invalid (not recorded, *out_n untouched): h or out_n NULL, buf NULL with
 * len > 0. */
VORN_API int vorn_read(vorn_handle *h, void *buf, size_t len, size_t *out_n);

/* vorn_seek(h, offset, 0) then vorn_read. In block mode the position is put
 * back afterwards; in stream mode it stays after the bytes read. Past the
 * end it reads 0 bytes with 0 in every mode. A failed seek leaves *out_n
 * untouched. */
VORN_API int vorn_read_at(vorn_handle *h, int64_t offset, void *buf, size_t len, size_t *out_n);

/* Moves the position: whence 0 from the start, 1 from the position, 2 from
 * the end (probing while the length is unknown). A bad whence records and
 * returns VORN_E_INVALID_ARG; a negative target records VORN_E_SEEK_RANGE; a
 * target that does not fit in int64_t returns VORN_E_INVALID_ARG unrecorded.
 * With a live stream open, a target at or past the known end drops it, a
 * forward move of at most the seek threshold reads and discards on it (a
 * body that ends first while more was due is dropped), anything else reopens
 * at the target. Without one, a seek is bookkeeping only. A target past the
 * end is accepted in every mode. A failed seek leaves the position
 * unchanged. */
VORN_API int vorn_seek(vorn_handle *h, int64_t offset, int whence);

/* The position; -1 for NULL. */
VORN_API int64_t vorn_position(const vorn_handle *h);

/* Stores the resource length in *out, probing when it is still unknown (a
 * failed probe is not remembered). Invalid: h or out NULL. */
VORN_API int vorn_length(vorn_handle *h, int64_t *out);

/* 1 when the length is known and the position is at or past it; 0 while the
 * length is unknown; 1 for NULL. Never makes a request. */
VORN_API int vorn_eof(const vorn_handle *h);

/* ---------------------------------------------------------------------------
 * Errors and status (no requests)
 * ------------------------------------------------------------------------- */

/* Last recorded error code; VORN_E_INVALID_ARG for NULL. */
VORN_API int vorn_last_error(const vorn_handle *h);

/* Last recorded message; when it is empty, the name of the code. "unknown"
 * for NULL. Points into the handle until the next recorded failure. */
VORN_API const char *vorn_last_error_msg(const vorn_handle *h);

/* Name of a code ("ok", "transport", ...); "unknown" outside 0..14. */
VORN_API const char *vorn_strerror(int code);

/* Warnings (at most 16, kept until close); 0 / NULL for NULL or out of range. */
VORN_API int vorn_warning_count(const vorn_handle *h);
VORN_API const char *vorn_warning(const vorn_handle *h, int index);

/* Range support: -1 unknown, 0 no, 1 yes; -1 for NULL. */
VORN_API int vorn_supports_ranges(const vorn_handle *h);

/* accept_ranges of the last successful open, as the transport gave it; -1
 * before any (and for NULL). */
VORN_API int vorn_server_accept_ranges(const vorn_handle *h);

/* Status of the last successful open; 0 before any (and for NULL). */
VORN_API int vorn_last_http_code(const vorn_handle *h);

/* "bytes A-B/TOTAL", or "bytes A-B/" and an asterisk, of the last successful open, or NULL
 * when it named no range (and for NULL). */
VORN_API const char *vorn_last_content_range(const vorn_handle *h);

/* ---------------------------------------------------------------------------
 * Statistics and report (no requests); each counter is 0 for NULL.
 * ------------------------------------------------------------------------- */
VORN_API uint64_t vorn_stat_requests(const vorn_handle *h);        /* opens, failed too */
VORN_API uint64_t vorn_stat_bytes_fetched(const vorn_handle *h);   /* every body byte read */
VORN_API uint64_t vorn_stat_bytes_delivered(const vorn_handle *h); /* bytes given to the caller */
VORN_API uint64_t vorn_stat_bytes_discarded(const vorn_handle *h); /* skipped by forward seeks */
VORN_API uint64_t vorn_stat_cache_hits(const vorn_handle *h);
VORN_API uint64_t vorn_stat_cache_misses(const vorn_handle *h);
VORN_API uint64_t vorn_stat_reopens(const vorn_handle *h); /* live stream openings */

/* Sets the seven counters to 0; nothing else changes. NULL does nothing. */
VORN_API void vorn_stat_reset(vorn_handle *h);

/* One-line JSON object of the handle's state and counters, valid until the
 * next call on the handle or vorn_close: always whole, at most 4095 bytes,
 * the URL shortened to end in "..." when needed. A password in the URL's
 * userinfo and credential query values (X-Amz-Signature, sig, token, ...)
 * are shown as "xxxxx". The constant "{}" for NULL or when the report cannot
 * be built (no memory, URL not UTF-8). */
VORN_API const char *vorn_result_json(vorn_handle *h);

/* ---------------------------------------------------------------------------
 * Simulated transport: serves a private copy of a byte array as a resource
 * that honours byte ranges, with injectable faults.
 * ------------------------------------------------------------------------- */
#define VORN_FAKE_NO_ACCEPT_RANGES        0x0001 /* accept_ranges 0 */
#define VORN_FAKE_IGNORE_RANGE_ADVERTISED 0x0002 /* GETs get 200 whole, advertising ranges */
#define VORN_FAKE_ALWAYS_416              0x0004 /* every GET gets 416 */
#define VORN_FAKE_TRICKLE                 0x0008 /* at most 1 byte per read */
#define VORN_FAKE_WRONG_ENTITY_LENGTH     0x0010 /* entity length 2 * size + 1000 */
#define VORN_FAKE_SHORT_ENTITY_LENGTH     0x0020 /* probe: size / 2; 206: last byte + 1 */
#define VORN_FAKE_UNKNOWN_LENGTH          0x0040 /* lengths reported as -1 */
#define VORN_FAKE_TRUNCATE                0x0080 /* each body stops after half */
#define VORN_FAKE_TIMEOUT                 0x0100 /* open fails, kind 3 */
#define VORN_FAKE_DNS_FAIL                0x0200 /* open fails, kind 1 */
#define VORN_FAKE_REFUSED                 0x0400 /* open fails, kind 2 */
#define VORN_FAKE_NOT_FOUND               0x0800 /* every request gets 404 */
#define VORN_FAKE_IGNORE_RANGE            0x2000 /* GETs get 200 whole */

/* Same as vorn_backend_fake_mode(data, size, 0). */
VORN_API vorn_backend vorn_backend_fake(const void *data, size_t size);

/* A filled record serving a copy of size bytes of data (zeros when data is
 * NULL). Returns an all-zero record, which vorn_open rejects, when memory
 * runs out. The context is read-only after construction, so handles on
 * several threads may share it. */
VORN_API vorn_backend vorn_backend_fake_mode(const void *data, size_t size, int flags);

/* Frees the context and sets b->ctx to NULL; NULL b or ctx does nothing.
 * Close every handle opened on it first. */
VORN_API void vorn_backend_fake_free(vorn_backend *b);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records cross the library boundary by value: pin their layout. */
#if defined(__cplusplus)
#define VORN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VORN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#if UINTPTR_MAX == 0xffffffffffffffffu
VORN_STATIC_ASSERT(sizeof(vorn_backend) == 13 * sizeof(void *), "vorn_backend is 13 words");
VORN_STATIC_ASSERT(offsetof(vorn_backend, open) == 8 && offsetof(vorn_backend, read) == 16 &&
                       offsetof(vorn_backend, close) == 24 &&
                       offsetof(vorn_backend, http_status) == 32 &&
                       offsetof(vorn_backend, range_end) == 72 &&
                       offsetof(vorn_backend, xport) == 80 &&
                       offsetof(vorn_backend, err_msg) == 88 &&
                       offsetof(vorn_backend, bytes_from_wire) == 96,
                   "vorn_backend slot order");
VORN_STATIC_ASSERT(sizeof(vorn_request) == 48 && offsetof(vorn_request, head) == 8 &&
                       offsetof(vorn_request, start) == 16 && offsetof(vorn_request, end) == 24 &&
                       offsetof(vorn_request, headers) == 32 &&
                       offsetof(vorn_request, nheaders) == 40,
                   "vorn_request layout");
#endif
#undef VORN_STATIC_ASSERT

#endif /* VORN_H */
