/*
 * vorn_curl: a network transport for vorn on libcurl.
 *
 * vorn_backend_curl fills a vorn_backend whose requests go out over HTTP or
 * HTTPS through libcurl. Finished requests leave their connections in a pool
 * kept in the context, so connections are reused between requests wherever
 * HTTP allows.
 *
 * How a vorn_request becomes an HTTP exchange:
 *   - a probe (head 1) is a HEAD; a GET with start >= 0 carries
 *     "Range: bytes=START-" or "Range: bytes=START-END";
 *   - the caller's header lines go out as given ("Name: value"); no
 *     Accept-Encoding is sent, so every length is a byte length;
 *   - redirects are followed (unless disabled) and every answer describes the
 *     final response only: its status, Content-Length, the bounds and total of
 *     its Content-Range ("bytes A-B/TOTAL", "bytes A-B/" + an asterisk,
 *     "bytes " + an asterisk + "/TOTAL"), Accept-Ranges naming "bytes" as 1,
 *     and for a 200 the Content-Length as the entity length;
 *   - open returns 0 with a response for any HTTP answer, 404 and 416
 *     included. A failed exchange stores a response whose xport gives
 *     VORN_XPORT_DNS, VORN_XPORT_REFUSED, VORN_XPORT_TIMEOUT or 0 (anything
 *     else), and whose err_msg gives libcurl's own error text.
 *
 * Answers whose body does not start at the requested byte never reach the
 * caller as a success. A GET for START- or START-END fails its open (kind 0)
 * with the text
 *   - "bad Content-Range" when a 206 has no Content-Range or one that does
 *     not parse, one that starts elsewhere than START or ends after END, or
 *     a multipart/byteranges body;
 *   - "server ignored the range" when START > 0 and the answer is a 2xx
 *     other than 206, unless it is a 200 that shows itself as the whole
 *     resource: one with a Content-Length (also given as the entity
 *     length), or one whose whole body arrives within the open (its size is
 *     then given as both lengths). vorn turns both away as VORN_E_NO_RANGES.
 * A Content-Range on a 2xx other than 206 is not reported. No read gives a
 * byte past the Content-Length, past the range of a 206, or, for a bounded
 * GET answered from byte 0, past END; a connection left with bytes beyond
 * its answer on it is not reused.
 *
 * Reading is pulled: read blocks until body bytes arrive or the body ends,
 * and the transport holds at most one network chunk per response beyond what
 * the caller took, whatever the body size. Closing a response mid-body aborts
 * its transfer. bytes_from_wire counts the body bytes kept for the caller.
 *
 * Nothing is logged, and the caller's header lines are kept only while their
 * request lasts. The environment is not consulted (no proxy variables).
 *
 * Threads: handles on several threads may share one context, each handle
 * used by one thread at a time, as vorn requires of any handle. Each request
 * runs on an easy handle and a multi handle of its own, taken from the
 * context's pool under a lock and touched only by the thread of the handle
 * that made it; the pool and libcurl's shared DNS cache and TLS sessions
 * are locked. vorn_backend_curl and vorn_backend_curl_free are not to race
 * with any other call on the same context.
 */
#ifndef VORN_CURL_H
#define VORN_CURL_H

#include "vorn.h"

#if defined(VORN_CURL_BUILDING_LIBRARY)
#define VORN_CURL_API __attribute__((visibility("default")))
#else
#define VORN_CURL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Transport settings. An all-zero record (or NULL) gives the defaults noted
 * beside each field; strings are copied by vorn_backend_curl. */
typedef struct vorn_curl_options {
    int32_t connect_timeout_ms; /* connection set-up limit; 0 = 10000, < 0 = libcurl's own */
    int32_t stall_timeout_s;    /* fail when under 1 byte/s for this long; 0 = 30, < 0 = never */
    int32_t total_timeout_ms;   /* limit on a whole request, body included; <= 0 = none */
    int32_t no_redirects;       /* nonzero: a 3xx answer is returned as it is */
    int32_t max_redirects;      /* redirects followed per request; <= 0 = 8 */
    int32_t insecure;           /* nonzero: skip TLS peer and host name verification */
    const char *ca_file;        /* CA bundle to verify against; NULL = the system's */
    const char *proxy;          /* proxy URL; NULL or "" = connect directly */
    const char *user_agent;     /* User-Agent; NULL = "vorn_curl/1.0", "" = none sent */
} vorn_curl_options;

/* A filled transport record with a fresh context built from opts (NULL = all
 * defaults). Returns an all-zero record, which vorn_open rejects, when memory
 * runs out or libcurl cannot be initialised. Makes no request. */
VORN_CURL_API vorn_backend vorn_backend_curl(const vorn_curl_options *opts);

/* Frees the context (closing its pooled connections) and sets b->ctx to
 * NULL; NULL b or ctx does nothing. Close every handle opened on it first. */
VORN_CURL_API void vorn_backend_curl_free(vorn_backend *b);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORN_CURL_H */
