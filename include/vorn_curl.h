/*
 * vorn_curl: a network transport for vorn on libcurl.
 *
 * vorn_backend_curl fills a vorn_backend whose requests go out over HTTP or
 * HTTPS through one libcurl multi handle kept in the context, so connections
 * are reused between requests wherever HTTP allows.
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
 * Reading is pulled: read blocks until body bytes arrive or the body ends,
 * and the transport holds at most one network chunk per response beyond what
 * the caller took, whatever the body size. Closing a response mid-body aborts
 * its transfer. bytes_from_wire counts the body bytes taken from libcurl.
 *
 * Nothing is logged, and the caller's header lines are kept only while their
 * request lasts. The environment is not consulted (no proxy variables).
 *
 * Threads: all handles on one context must be used from one thread at a
 * time; give each thread its own context.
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
