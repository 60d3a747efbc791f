/* The libcurl transport's context, response and internal functions. Not
 * installed. */
#ifndef VORN_CURL_INTERNAL_H
#define VORN_CURL_INTERNAL_H

#include "vorn_curl.h"

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#define VCURL_POOL_MAX 4              /* idle easy handles kept for reuse */
#define VCURL_DEFAULT_CONNECT_MS 10000
#define VCURL_DEFAULT_STALL_S 30
#define VCURL_DEFAULT_MAX_REDIRECTS 8
#define VCURL_DEFAULT_USER_AGENT "vorn_curl/1.0"
#define VCURL_XPORT_GENERIC 0

struct vcurl_response;

/* One per vorn_backend_curl call. The multi handle owns the connection
 * cache; easy handles of finished requests wait in the pool, reset. */
struct vcurl_ctx {
    CURLM *multi;
    CURL *idle[VCURL_POOL_MAX];
    int32_t nidle;

    long connect_ms;   /* 0 = libcurl's own */
    long stall_s;      /* 0 = no stall check */
    long total_ms;     /* 0 = none */
    int32_t follow;
    long max_redirects;
    int32_t insecure;
    char *ca_file;     /* owned copies, NULL when not given */
    char *proxy;
    char *user_agent;  /* NULL = send none */
};

/* What the header lines of the latest response said. Reset by each status
 * line, so after redirects and 1xx answers it describes the final one. */
struct vcurl_head {
    int32_t status;
    int64_t content_length;
    int64_t range_start, range_end, range_total;
    int32_t accept_ranges;
};

/*
 * One request. Body bytes move from libcurl to the caller like this:
 *
 *   libcurl chunk ──write callback──┬─> dest  (the caller's buffer, while a
 *                                   │          read is waiting in it)
 *                                   └─> pend  (the part of that one chunk the
 *                                              caller had no room for)
 *
 * While pend holds bytes, every further chunk is refused with a pause, which
 * stops libcurl reading the socket; read serves pend first and unpauses only
 * once it is empty. So at most one chunk waits here and one in libcurl.
 */
struct vcurl_response {
    vcurl_ctx *ctx;
    CURL *easy;
    struct curl_slist *headers;
    char range[48];

    int32_t in_multi;
    int32_t done;          /* libcurl reported the transfer finished */
    CURLcode result;       /* its outcome, once done */
    int32_t paused;        /* the write callback refused a chunk */
    int32_t body_started;  /* header lines after this are trailers */

    vcurl_head head;       /* as the header lines arrive */
    vcurl_head final_head; /* frozen at the end of open: what the queries give */

    unsigned char *pend;
    size_t pend_cap, pend_off, pend_len;
    unsigned char *dest;
    size_t dest_cap, dest_n;
    int64_t from_wire;

    int32_t xport;
    char errbuf[CURL_ERROR_SIZE];
};

/* Header parsing (headers.cpp): pure functions on one header line or value. */
void vcurl_head_reset(vcurl_head *h);
/* Applies one raw header line (with or without CR LF) to h. */
void vcurl_head_line(vcurl_head *h, const char *line, size_t len);
/* "bytes A-B/TOTAL", "bytes A-B/" + asterisk or "bytes " + asterisk +
 * "/TOTAL"; returns 0 and the three numbers (-1 where absent), or -1. */
int vcurl_parse_content_range(const char *v, size_t len, int64_t *start, int64_t *end,
                              int64_t *total);
/* Entity length the response states: the Content-Range total, else the
 * Content-Length of a 200, else -1. */
int64_t vcurl_entity_length(const vcurl_head *h);
/* Failure kind of a libcurl outcome (VORN_XPORT_* or VCURL_XPORT_GENERIC). */
int vcurl_xport_kind(CURLcode rc, long os_errno);

/* Context (context.cpp) */
CURL *vcurl_take_easy(vcurl_ctx *c);
void vcurl_give_easy(vcurl_ctx *c, CURL *easy);
/* Runs the multi handle until r has body bytes in its destination (want_dest)
 * or anywhere (otherwise), or its transfer is done. Returns 0, or -1 after
 * marking r done with a failure when the multi handle itself fails. */
int vcurl_drive(vcurl_ctx *c, vcurl_response *r, int want_dest);

/* The record's operations (response.cpp) */
int vcurl_open(void *ctx, const vorn_request *req, vorn_response **out);
int vcurl_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n);
void vcurl_close(vorn_response *resp);
int vcurl_http_status(vorn_response *resp);
int64_t vcurl_content_length(vorn_response *resp);
int64_t vcurl_entity_length_op(vorn_response *resp);
int vcurl_accept_ranges(vorn_response *resp);
int64_t vcurl_range_start(vorn_response *resp);
int64_t vcurl_range_end(vorn_response *resp);
int vcurl_xport(vorn_response *resp);
const char *vcurl_err_msg(vorn_response *resp);
int64_t vcurl_bytes_from_wire(vorn_response *resp);

#endif /* VORN_CURL_INTERNAL_H */
