/* Handle layout and the core's internal functions. Not installed. */
#ifndef VORN_INTERNAL_H
#define VORN_INTERNAL_H

#include "answer_policy.h"
#include "vorn.h"

#include <stddef.h>
#include <stdint.h>

#define VORN_URL_MAX                4095
#define VORN_MSG_MAX                255
#define VORN_RANGE_MAX              127
#define VORN_JSON_MAX               4095
/* A masked URL: each "xxxxx" may replace one byte of a three-letter name's
 * value ("sig=a&"), so the text grows by at most two thirds. */
#define VORN_MASKED_URL_MAX         8191
#define VORN_MAX_WARNINGS           16
#define VORN_DISCARD_CHUNK          65536
#define VORN_DRAIN_CHUNK            4096
#define VORN_DRAIN_MAX              65536
#define VORN_DEFAULT_CACHE          8192
#define VORN_DEFAULT_SEEK_THRESHOLD 1048576
/* The third strategy value still accepted: it reads as VORN_STRATEGY_STREAM. */
#define VORN_STRATEGY_STREAM_TOO    2

struct vorn_handle {
    vorn_backend backend;
    char url[VORN_URL_MAX + 1];
    const char **headers;
    int32_t nheaders;

    /* settings */
    int32_t strategy;
    size_t cache_size;
    size_t large_read_bypass;
    int64_t seek_threshold;
    int32_t timeout_ms;
    int64_t deadline_ns; /* when the call in progress must end (CLOCK_MONOTONIC); 0: never */
    int32_t max_retries;
    int32_t require_accept_ranges;

    /* position and length */
    int64_t pos;
    int64_t length;
    int32_t length_known;

    /* block cache: bytes [cache_start, cache_start + cache_fill) */
    unsigned char *cache;
    int64_t cache_start;
    int32_t cache_fill;

    /* the live stream; its next byte is the one at pos, and its body is
     * good up to live_end (exclusive; -1: nothing says where it ends) */
    vorn_response *live;
    int64_t live_end;
    unsigned char discard_buf[VORN_DISCARD_CHUNK];

    /* what was learned of the server */
    int32_t supports_ranges;
    int32_t server_accept_ranges;
    char content_range[VORN_RANGE_MAX + 1];
    int32_t last_http;

    /* sticky error */
    int32_t last_error;
    char last_error_msg[VORN_MSG_MAX + 1];

    /* counters */
    uint64_t requests;
    uint64_t bytes_fetched;
    uint64_t bytes_delivered;
    uint64_t bytes_discarded;
    uint64_t cache_hits;
    uint64_t cache_misses;
    uint64_t reopens;

    char *warnings[VORN_MAX_WARNINGS];
    int32_t warning_count;

    char json_buf[VORN_JSON_MAX + 1];
};

/* Copies src into dst (capacity max + 1), cut to max bytes, NUL-terminated. */
void copy_cut(char *dst, const char *src, size_t max);

/* The call's deadline (deadline.cpp). start_call starts it at a public
 * call's entry from the handle's timeout (none when 0). call_expired is
 * asked before each open or read the core would start: once the deadline has
 * passed it records VORN_E_TIMEOUT and returns 1, and the caller starts
 * nothing more and returns VORN_E_TIMEOUT. A drain, which only tidies up,
 * stops at deadline_passed without recording anything. */
void start_call(vorn_handle *h);
int deadline_passed(const vorn_handle *h);
int call_expired(vorn_handle *h);

/* Error state (error.cpp) */
void vorn_set_err(vorn_handle *h, int code, const char *msg);
void vorn_add_warning(vorn_handle *h, const char *text);
int vorn_map_xport(int kind);

/* Requests (request.cpp) */
/* stated (may be NULL) receives what a successful open's response stated. */
int open_range_req(vorn_handle *h, int64_t start, int64_t end, int head, vorn_response **out,
                   answer *stated);
/* Judges a GET's answer for start-end (end -1: open-ended). */
int classify_http(vorn_handle *h, vorn_response *resp, int64_t start, int64_t end,
                  const answer *stated);
/* Reads until want bytes are in or the body ends; counts them as fetched.
 * A failing read records 1; *got holds the bytes read before it. */
int read_full(vorn_handle *h, vorn_response *resp, unsigned char *dst, size_t want, size_t *got);
void drain(vorn_handle *h, vorn_response *resp);
/* Records and returns the code of a status that is neither used nor
 * refused as a whole resource: 404 VORN_E_NOT_FOUND, 416
 * VORN_E_RANGE_NOT_SATISFIABLE, any other VORN_E_HTTP; the message is
 * "HTTP <status>". */
int status_error(vorn_handle *h, int status);
/* rc of a GET from start, with a 416 at or past the end read as the end (0;
 * the 416 stays on record). */
int end_416_as_ok(const vorn_handle *h, int rc, int64_t start);

/* Length discovery (length.cpp) */
int ensure_length(vorn_handle *h);

/* vorn_read without starting a deadline: vorn_read_at's second half. */
int read_call(vorn_handle *h, void *buf, size_t len, size_t *out_n);

/* Stream mode (stream_read.cpp) */
int open_live_at(vorn_handle *h, int64_t offset);
int stream_read(vorn_handle *h, unsigned char *buf, size_t len, size_t *out_n);
/* Closes the live stream when the close slot is set; returns 1 when it did. */
int drop_live(vorn_handle *h);
/* Where the live body stops being good: its own end, never past a known
 * length; -1 when nothing says. */
int64_t live_limit(const vorn_handle *h);

/* Block mode (block_read.cpp) */
int block_read(vorn_handle *h, unsigned char *buf, size_t len, size_t *out_n);
int http_read_into(vorn_handle *h, void *dst, size_t len, size_t *out_n, int *dst_touched);

/* Bytes from off that fit before end (exclusive; -1: no end), at most len. */
static inline size_t room_before(int64_t off, int64_t end, size_t len) {
    if (end < 0) return len;
    if (end <= off) return 0;
    return (uint64_t)(end - off) < (uint64_t)len ? (size_t)(end - off) : len;
}

/* Bytes from off that fit before INT64_MAX, at most len. */
static inline size_t room_before_max(int64_t off, size_t len) {
    uint64_t room = (uint64_t)INT64_MAX - (uint64_t)off;
    return (uint64_t)len < room ? len : (size_t)room;
}

#endif
