/*
 * vorn_curl: a network transport for vorn on libcurl.
 *
 * vorn_backend_curl fills a vorn_backend whose requests go out over HTTP or
 * HTTPS through libcurl. Every request of one context runs on that
 * context's engine, one thread driving one libcurl multi handle, so all
 * of them share its connections wherever HTTP allows:
 *   - HTTP/1.1: at most max_host_connections (default 8) bounded requests
 *     (ranges and probes) per origin are fetched at once, each on a
 *     connection; further ones wait for one of them to end, and a finished
 *     request leaves its connection for the next. A body whose reader
 *     stops reading (its transfer paused, below) gives its place up, and
 *     open-ended bodies (stream mode) are not counted: each holds a
 *     connection of its own while it is open, so a body held open never
 *     keeps other requests waiting;
 *   - HTTP/2 (over TLS, offered by ALPN): every concurrent request of the
 *     context to one origin is a stream of one connection, up to the
 *     server's stream limit;
 *   - HTTP/2 in clear text by prior knowledge (VORN_CURL_HTTP_2_PRIOR on an
 *     http:// URL): with libcurl before 8.0, each request has a connection
 *     of its own, opened for it and closed after it. Measured with libcurl
 *     7.88 against nginx, that is the fastest behaviour that is correct:
 *     reusing such a connection, or sharing it between concurrent
 *     requests, fails requests ("Error in the HTTP2 framing layer"; half of
 *     them were made twice), and HTTP/1.1 is refused by a server that
 *     speaks only HTTP/2 on that port. It costs about 1.5x HTTP/1.1's time
 *     per small request over loopback: where the server allows, prefer
 *     HTTP/1.1 or HTTP/2 over TLS. With libcurl 8.0 and later such
 *     connections are shared like those over TLS.
 *
 * How a vorn_request becomes an HTTP exchange:
 *   - a probe (head 1) is a HEAD; a GET with start >= 0 carries
 *     "Range: bytes=START-" or "Range: bytes=START-END";
 *   - the caller's header lines go out as given ("Name: value"); a line
 *     holding CR or LF fails the open (kind 0, "header line with CR or LF
 *     refused") before any request. No Accept-Encoding is sent, so every
 *     length is a byte length, and a 2xx answer with a Content-Encoding
 *     other than identity fails the open ("unexpected Content-Encoding");
 *   - redirects (301, 302, 303, 307, 308) are followed unless disabled, to
 *     http and https only and never from https to http (the open fails with
 *     a text saying so). A hop to another origin (scheme, host or port than
 *     the URL opened) carries none of the caller's header lines and no
 *     credentials; a hop within it keeps both, the URL's user and password
 *     included;
 *   - every answer describes the final response only: its status,
 *     Content-Length, the bounds and total of its Content-Range
 *     ("bytes A-B/TOTAL", "bytes A-B/" + an asterisk, "bytes " + an
 *     asterisk + "/TOTAL"), Accept-Ranges naming "bytes" as 1, and for a
 *     200 the Content-Length as the entity length;
 *   - open returns 0 with a response for any HTTP answer, 404 and 416
 *     included. A failed exchange stores a response whose xport gives
 *     VORN_XPORT_DNS, VORN_XPORT_REFUSED, VORN_XPORT_TIMEOUT or 0 (anything
 *     else), and whose err_msg gives libcurl's own error text with every
 *     URL password and credential parameter value masked as "xxxxx". A
 *     proxy setting that cannot be used fails every open before any
 *     request ("bad proxy setting: ..."), and a proxy that cannot be
 *     reached by name is kind 0 with a text starting "proxy: ", not a
 *     failure to resolve the resource's host.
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
 * GET answered from byte 0, past END. A connection on which anything
 * arrives after its answer (bytes beyond the answer, a second response, a
 * body after a HEAD) is never used again, and a request that fails on a
 * reused connection before any answer is made once more at once on a new
 * connection (counted as a retry, whatever max_retries says).
 *
 * Real servers fail now and then; the transport deals with it inside one
 * open or one read, so the core sees one clean answer per open and an
 * uninterrupted body per read:
 *   - retries: an open whose connection cannot be set up, times out or
 *     breaks before the first body byte, or whose answer is 408, 429, 500,
 *     502, 503 or 504, is made again after a back-off (doubling from
 *     retry_delay_ms, with jitter, at least a Retry-After in seconds or as
 *     an HTTP date, every wait capped at retry_max_delay_ms), up to
 *     max_retries times. What comes back is the last attempt: its failure
 *     with its kind, or its answer as a successful open with that status.
 *     Name resolution failures and other 4xx answers are not retried.
 *   - resumed bodies: a body that breaks off before the length its answer
 *     promised (connection reset or closed) is asked for
 *     again from its next byte to the end it was read to, with If-Range on
 *     the validator of its answer, and the same reads go on seamlessly. A
 *     resumed answer must be a 206 starting at that byte, of the same entity
 *     length and validator; anything else (a 200, another validator, another
 *     start) fails the read at once, as does a run of max_retries resumed
 *     requests that fail: bring no byte, or break off again before 16 KiB.
 *     No byte is given twice or skipped, and a read that failed keeps
 *     failing.
 *   - change detection: the first answer for a resource (its URL and the
 *     caller's header lines, compared as given) records its validator (its
 *     ETag, else Last-Modified) and entity length; every later request
 *     for that resource on this context sends If-Match on a strong ETag (else
 *     If-Unmodified-Since on Last-Modified). A 412 to that condition, or
 *     another validator or entity length on any later 2xx or 416 answer (a
 *     weak ETag is compared, never sent), fails the open (kind 0) with the
 *     text "resource changed", which vorn records as VORN_E_TRANSPORT, so no
 *     read mixes bytes of two versions. Every later request for that
 *     resource fails the same way while the context remembers it: every
 *     resource a response is open on, and besides them the 1024 resources
 *     requested last (each open counts as a use), kept as hashes of about
 *     220 bytes each. Read a new version through a new context, or turn
 *     this off with no_change_detection. The caller's
 *     header lines are not inspected beyond their names: a caller's own
 *     If-Match or If-Unmodified-Since replaces ours.
 *   - HEAD fallback: a probe whose HEAD is answered 403, 405 or 501, or a
 *     2xx without any length, asks GET with "Range: bytes=0-0" and answers
 *     as a 200 whose content and entity lengths are the total of its
 *     Content-Range (accept_ranges 1), or the answer's Content-Length for a
 *     200 (its body is not read). When that GET fails on the wire, the
 *     HEAD's answer stands; a GET answered with another status is the answer.
 *     No extra request is made when the HEAD gives a length.
 * Each retry, resume and fallback is a request of its own on the wire;
 * vorn_backend_curl_stats counts them.
 *
 * Time limits: total_timeout_ms bounds what the caller waits for, one open
 * or one read, with every retry, resume, redirect and back-off made inside
 * it (no retry or resume starts whose wait would outlast it). The stall
 * rule holds per response, across its reads and the pieces and resumed
 * requests that bring its body: it fails once its calls have waited
 * stall_timeout_s seconds in which fewer than stall_timeout_s *
 * low_speed_limit bytes arrived, so a server under low_speed_limit bytes/s
 * fails however small the reads that take its bytes. Only time spent
 * waiting counts: bytes that arrive while the caller is away between calls
 * count, that time does not. Each attempt of an open starts the rule
 * afresh. The clock is read when a call has to wait, not for a read served
 * from bytes already in hand. Either limit fails the call as a time-out
 * (VORN_XPORT_TIMEOUT; a failed read keeps failing) and is not retried or
 * resumed: a server too slow is not asked again. A stream-mode body may
 * take longer than total_timeout_ms in all, read by read.
 *
 * Reading: read returns as soon as any body bytes are there (up to cap),
 * and blocks only while none are, until some arrive or the body ends. A
 * read that waits has the engine write the next bytes straight into its
 * buffer, libcurl's chunk copied once; bytes that came between reads wait
 * in the response's own buffer. No response's slow reader holds up
 * another: over HTTP/1.1 a response holds at most 512 KiB beyond what its
 * caller took (an open-ended one 32 KiB at first, doubled each time its
 * reader takes all it held), then its transfer is paused, which stops
 * reading its own connection only; over HTTP/2 a stream is never paused, so nothing its
 * reader does can hold up the connection's other streams (libcurl 7.88
 * has no window size per stream to set), and what it holds is bounded by
 * what it asked for: its range, or its piece (below).
 * Closing a response mid-body aborts its transfer: over HTTP/1.1 that
 * closes its connection unless the whole body was already in hand, over
 * HTTP/2 it resets the response's stream and keeps the connection, so a
 * stream-mode reseek costs no new connection. With an HTTP/2 http_version
 * (over HTTP/1.1 too, where the server did not offer HTTP/2), an
 * open-ended GET ("bytes=START-") is asked in pieces, of 64 KiB first and
 * each four times the last up to 4 MiB, each the next request on the same
 * connection with If-Range on the first answer's validator. Once the
 * reader has taken half of a piece, the next one is asked, so it is on its
 * way before the current one ends and a sequential reader waits no round
 * trip between pieces. A body abandoned early leaves at most its small
 * piece in flight, a slow reader holds at most two pieces, and the core
 * still sees one answer to the end of the resource. A piece is counted in
 * requests, not resumes.
 * bytes_from_wire counts the body bytes kept for the caller (for several
 * ranges in one request, the raw body: see vorn_curl_open_ranges).
 *
 * Nothing is logged, and the caller's header lines are kept only until their
 * response is closed (its retries and resumes send them again).
 *
 * The environment: the transport reads no variable itself, and tells
 * libcurl not to read the proxy ones (http_proxy, HTTPS_PROXY, ALL_PROXY,
 * no_proxy, NO_PROXY and the like): a proxy is used only when given, then
 * for every host. What libcurl and the libraries under it may still read on
 * their own, which an application may want to clear before the first
 * request: SSLKEYLOGFILE (OpenSSL builds write TLS secrets to that file),
 * OPENSSL_CONF and OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR (when no ca_file
 * is given), and the resolver's own (HOSTALIASES, RES_OPTIONS,
 * LOCALDOMAIN).
 *
 * Threads: handles on several threads may share one context, each handle
 * used by one thread at a time, as vorn requires of any handle. open, read
 * and close, from any thread, are requests to the context's engine thread,
 * which alone runs libcurl's transfers and callbacks; the caller's thread
 * waits on its response, never holding a lock while it waits for the
 * network or a back-off. vorn_backend_curl starts the engine thread and
 * vorn_backend_curl_free stops it; they are not to race with any other
 * call on the same context.
 *
 * fork: a context belongs to the process that made it. In a child made by
 * fork after vorn_backend_curl there is no engine thread: every open, and
 * every read of a response opened before the fork, on a context made
 * before it fails (kind 0, "transport made before fork used in the
 * child") without touching the network; close only frees the response, and
 * vorn_backend_curl_free there only clears the record (what the context
 * holds is left to the child's exit or exec; the parent's connections are
 * not touched). Make a new context in the child; the parent's contexts go
 * on unaffected.
 */
#ifndef VORN_CURL_H
#define VORN_CURL_H

#include "vorn.h"

/* Released with the core under its number (see the version block of vorn.h). */
#define VORN_CURL_VERSION_MAJOR  VORN_VERSION_MAJOR
#define VORN_CURL_VERSION_MINOR  VORN_VERSION_MINOR
#define VORN_CURL_VERSION_PATCH  VORN_VERSION_PATCH
#define VORN_CURL_VERSION_STRING VORN_VERSION_STRING

#if defined(VORN_CURL_BUILDING_LIBRARY)
#define VORN_CURL_API __attribute__((visibility("default")))
#else
#define VORN_CURL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* HTTP versions spoken (vorn_curl_options.http_version). */
#define VORN_CURL_HTTP_1_1 0 /* HTTP/1.1 only (the default) */
#define VORN_CURL_HTTP_2_TLS \
    1 /* HTTP/2 over TLS where the server offers it
                                    * (ALPN), else 1.1; cleartext stays 1.1 */
#define VORN_CURL_HTTP_2_PRIOR \
    2 /* as VORN_CURL_HTTP_2_TLS, and HTTP/2 with
                                    * prior knowledge on cleartext http:// */

/*
 * Signed requests (vorn_curl_options.sigv4): every request the transport
 * makes for a URL of the context (the probe, each GET, retry, resume,
 * fallback and piece, and each redirect hop within the URL's origin) is
 * signed with AWS Signature Version 4 at the moment it goes out; a hop to
 * another origin carries no signature and no credential. Signed are the
 * method, the path as sent, the query (its pairs sorted, each encoded the
 * canonical way), the Host, x-amz-date, x-amz-content-sha256 (always sent:
 * object stores refuse a request without it; the hash of the empty body,
 * so the whole request is covered), x-amz-security-token when a session
 * token is given, and every x-amz-* line of the caller's. A session token
 * may also come as the caller's line "x-amz-security-token: ...".
 *
 * The signer is the transport's own, over OpenSSL's HMAC and SHA-256 (the
 * library libcurl itself links), not libcurl 7.88's CURLOPT_AWS_SIGV4:
 * measured against a store that verifies every signature, 7.88 sends no
 * x-amz-content-sha256 unless the caller adds it, and signs the query in
 * the order written, so any URL whose query is not already sorted fails
 * with SignatureDoesNotMatch (curl 7.88's --aws-sigv4 against the tests'
 * store, tests/s3/s3_server.py, which checks signatures with botocore).
 *
 * With sigv4 set the context also opens s3://BUCKET/KEY names, at the
 * endpoint: path-style ENDPOINT/BUCKET/KEY, or BUCKET as the first label
 * of the endpoint's host (virtual-host style, the default). KEY is taken
 * as written, bytes outside A-Z a-z 0-9 - . _ ~ / percent-encoded (a '%'
 * too). Without an endpoint it is https://s3.REGION.amazonaws.com.
 *
 * An answer of the store that refuses the request (a status of 400 or
 * more other than 404 and 416, with S3's XML error body) fails the open
 * (kind 0) with a text naming its Code and what to do next, for example
 * "SignatureDoesNotMatch: the secret key does not match the access key id
 * AKIAxxxxx; check the secret key and the region" or
 * "RequestTimeTooSkewed: this machine's clock is off from the store's by
 * more than 15 minutes; set the clock right". A refused HEAD has no body:
 * the same request as a GET of byte 0 brings the document (a request more).
 * A 404 (NoSuchKey, NoSuchBucket) stays a 404, which vorn reports as not
 * found.
 *
 * Secrets: the secret key and session token are copied by
 * vorn_backend_curl, wiped when the context is freed, and never appear in
 * any text the transport gives; the access key id is shown only as its
 * first four characters and "xxxxx".
 */
typedef struct vorn_curl_sigv4 {
    const char *access_key_id; /* required */
    const char *secret_key;    /* required */
    const char *session_token; /* temporary credentials; NULL or "" = none */
    const char *region;        /* NULL or "" = "us-east-1" */
    const char *service;       /* NULL or "" = "s3" */
    const char *endpoint;      /* for s3:// names: "http://127.0.0.1:9000", say;
                                * NULL or "" = https://s3.REGION.amazonaws.com */
    int32_t path_style;        /* nonzero: ENDPOINT/BUCKET/KEY for s3:// names;
                                * 0 = BUCKET.HOST/KEY */
} vorn_curl_sigv4;

/* Transport settings. An all-zero record (or NULL) gives the defaults noted
 * beside each field; strings are copied by vorn_backend_curl. */
typedef struct vorn_curl_options {
    int32_t connect_timeout_ms;   /* connection set-up limit; 0 = 10000, < 0 = libcurl's own */
    int32_t stall_timeout_s;      /* fail a response under low_speed_limit bytes/s for
                                 * this long, over all its reads; 0 = 30, < 0 = never */
    int32_t total_timeout_ms;     /* limit on each open and each read; <= 0 = none */
    int32_t no_redirects;         /* nonzero: a 3xx answer is returned as it is */
    int32_t max_redirects;        /* redirects followed per request; <= 0 = 8 */
    int32_t insecure;             /* nonzero: skip TLS peer and host name verification */
    const char *ca_file;          /* CA bundle to verify against; NULL = the system's */
    const char *proxy;            /* proxy URL; NULL or "" = connect directly */
    const char *user_agent;       /* User-Agent; NULL = "vorn_curl/1.0", "" = none sent */
    int32_t max_retries;          /* retries per open, and resumed requests in a row that
                                 * fail (bring under 16 KiB before they break off, or
                                 * nothing); 0 = 3, < 0 = none (no resume either) */
    int32_t retry_delay_ms;       /* first back-off, doubled per retry; 0 = 100, < 0 = no wait */
    int32_t retry_max_delay_ms;   /* cap on each wait, Retry-After included; <= 0 = 5000 */
    int32_t no_resume;            /* nonzero: a body that breaks off fails its read */
    int32_t no_change_detection;  /* nonzero: no validator is kept or sent */
    int32_t no_head_fallback;     /* nonzero: a probe answers what its HEAD got */
    int32_t http_version;         /* VORN_CURL_HTTP_*; others mean VORN_CURL_HTTP_1_1 */
    int32_t low_speed_limit;      /* the stall rule's rate: fail a response under this
                                 * many bytes/s for stall_timeout_s; 0 = 1 */
    int32_t max_host_connections; /* HTTP/1.1 ranges fetched at once per origin, a
                                   * connection each; further ones wait; 0 = 8 */
    const struct vorn_curl_sigv4 *sigv4; /* sign every request (AWS Signature
                                          * Version 4, above), copied by
                                          * vorn_backend_curl; NULL = unsigned.
                                          * Without the key id or the secret
                                          * every open fails before any request */
} vorn_curl_options;

/* What the transport really sent and received, since vorn_backend_curl.
 * requests counts every HTTP request started: the core's own, each retry,
 * resume and fallback, and each redirect followed (a connection that could
 * not be set up counts as a request too). */
typedef struct vorn_curl_counts {
    uint64_t requests;
    uint64_t retries;     /* opens made again after a failure or a retryable status */
    uint64_t resumes;     /* requests for the rest of a body that broke off */
    uint64_t fallbacks;   /* GETs for bytes 0-0 made for a probe */
    uint64_t changes;     /* opens and reads failed with "resource changed" */
    uint64_t wire_bytes;  /* body bytes that arrived for every request: those
                           * handed over, redirect and error bodies, those
                           * thrown away when a response was closed early,
                           * and those waiting unread on its connection then */
    uint64_t connections; /* connections opened (each TCP connect, TLS or not) */
} vorn_curl_counts;

/* A filled transport record with a fresh context built from opts (NULL = all
 * defaults). Returns an all-zero record, which vorn_open rejects, when memory
 * runs out or libcurl cannot be initialised. Makes no request. */
VORN_CURL_API vorn_backend vorn_backend_curl(const vorn_curl_options *opts);

/* Frees the context (closing its pooled connections) and sets b->ctx to
 * NULL; NULL b or ctx does nothing. Close every handle opened on it first. */
VORN_CURL_API void vorn_backend_curl_free(vorn_backend *b);

/* The validator of resp's answer: its ETag as sent (a weak one too), else
 * its Last-Modified, else NULL. The text stays valid, and the same, until
 * resp is closed, whatever the reads after the open bring. Makes no
 * request. For a layer above the transport that keeps bytes per answer. */
VORN_CURL_API const char *vorn_curl_response_validator(vorn_response *resp);

/* The transport's open for several ranges of one resource in one request,
 * of the shape vorn_open_ranges_fn (vorn.h): ctx is the record's context,
 * and the response is read, closed and asked with the record's own
 * operations. One GET goes out with "Range: bytes=A-B,C-D,..." and is made
 * as the record's open makes a bounded GET: the same origin checks,
 * redirects, retries of the open, limits, proxy, signing, change detection
 * and wire counts; vorn_curl_response_validator works on its responses.
 *
 * Refused with VORN_E_INVALID_ARG and *out NULL, before any request: a
 * NULL ctx, req, its url, ranges or out; a probe (req->head set); n < 1 or
 * n > 256; a range with an offset below 0 or a length below 1; ranges out
 * of ascending order, overlapping or touching (each next offset must be at
 * least two past the previous range's last byte); and ranges whose header
 * line, "Range: bytes=" and the list, would be longer than 8,000 bytes (a
 * server's usual header buffer is 8 KiB). req->start and req->end are not
 * used. Returns -1 with *out NULL when memory runs out.
 *
 * The answer is taken when it brings every range asked:
 *   - a 206 multipart/byteranges (its boundary quoted or not, CR LF or bare
 *     LF line ends, any part headers), each part with "Content-Range:
 *     bytes X-Y/TOTAL" (or "/" and an asterisk), the parts in ascending
 *     order; a part may cover several asked ranges, the bytes between them
 *     dropped, but no asked range is split between parts, and no part holds
 *     bytes before or after what was asked other than those between asked
 *     ranges. The first part's header block is read within the open;
 *   - a 206 with one Content-Range from at or before the first byte asked
 *     to at or after the last: the bytes between (and around) the asked
 *     ranges are dropped.
 * Such a response reports http_status 206, content_length the total of the
 * lengths asked, range_start the first byte asked, range_end the last, and
 * entity_length the parts' total (-1 when they state none); its reads give
 * exactly the asked bytes in order, then 0. A read fails (nonzero, err_msg
 * saying why, every later read failing too) when the body turns out
 * otherwise: a part not asked for or out of order, a range missing or
 * split, a Content-Range that disagrees with its part's body or does not
 * parse, parts stating different totals, a part header line over 4 KiB, a
 * body cut short or ending without its close delimiter, or anything but
 * white space after it. Such a body's bytes are never handed over past
 * where it stops matching, nor any byte of the multipart framing. A body
 * that breaks off is not resumed: its read fails.
 *
 * Any other answer (a 200, one range that does not cover them all, 416, an
 * error status) keeps its own status, lengths and range, and reads give
 * its body as it came (at most its Content-Length and its range's
 * length): close it unread, which does not wait for its body.
 *
 * bytes_from_wire counts the raw body: boundaries and part headers too.
 * Memory: a fixed 64 KiB window per response besides the record's own
 * buffers; no part is held whole. */
VORN_CURL_API int vorn_curl_open_ranges(void *ctx, const vorn_request *req,
                                        const vorn_range *ranges, int n, vorn_response **out);

/* Copies the context's wire counts into *out and returns 0; returns -1,
 * leaving *out untouched, when b, its ctx or out is NULL. Safe to call from
 * any thread while handles on the context are in use. Makes no request. */
VORN_CURL_API int vorn_backend_curl_stats(const vorn_backend *b, vorn_curl_counts *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORN_CURL_H */
