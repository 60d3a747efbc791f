/*
 * vorn_stack: the transport stack for URLs, built, shared and freed in one
 * place.
 *
 * A program that reads URLs through vorn needs a transport record for each
 * kind of URL it meets: the simulated transport for mem: names, libvorn_curl
 * for http:// and https://, and usually the shared cache layer
 * (libvorn_cache) over the network transport. A vorn_stack builds those from
 * one options record, hands out handles opened on them with the handle
 * settings that suit the stack (strategy, one-block cache size, seek
 * threshold), and frees everything with one call. Every client that ships
 * with vorn (the tool, the SQLite extension, the Python package, the GDAL
 * plugin, the examples) builds its transports here; a program of your own
 * can too, or assemble the records itself from vorn.h, vorn_curl.h and
 * vorn_cache.h.
 *
 *   vorn_stack *s = vorn_stack_new(NULL, err, sizeof err);
 *   vorn_handle *h = NULL;
 *   if (vorn_stack_open(s, "https://example.org/data.bin", NULL, 0, &h, err,
 *                       sizeof err) == VORN_OK) {
 *       ... vorn_read(h, ...), vorn_read_at(h, ...) ...
 *       vorn_close(h);
 *   }
 *   vorn_stack_free(s);
 *
 * Which transport serves a URL (vorn_stack_url_kind):
 *   - "mem:" + any name: the simulated transport over the bytes the options
 *     name (fake_file, else fake_data, else fake_size bytes of a generated
 *     payload), with the fault flags fake_flags. Every mem: name reads the
 *     same bytes.
 *   - "http://" and "https://" (the scheme in any case): libvorn_curl with
 *     the settings in network, under the cache layer unless layer is
 *     VORN_STACK_LAYER_OFF.
 *   - "s3://BUCKET/KEY" (the scheme in any case): libvorn_curl signing
 *     every request with the keys in s3 (see vorn_curl.h: the endpoint,
 *     its addressing and the names' rules are there), under the cache
 *     layer unless layer is VORN_STACK_LAYER_OFF. A transport of its own,
 *     with the settings in network besides, so that http:// URLs opened
 *     on the same stack are never signed with these keys (only with
 *     network.sigv4's, when given).
 *   - anything else is refused by vorn_stack_open with VORN_E_INVALID_ARG
 *     and a text naming the scheme only (never the rest of the URL), so a
 *     name the stack does not serve is never taken for a local path.
 * Each transport is built when the first URL of its kind is opened, and is
 * then shared by every handle of that kind opened on the stack: one pool of
 * connections, one cache of blocks, one set of counts.
 *
 * Texts: every text the stack writes into err names neither a URL's
 * credentials nor a header line's value; URLs are masked as the report
 * masks them.
 *
 * Threads: vorn_stack_open, vorn_stack_backend, vorn_stack_prefetch and
 * vorn_stack_stats may be called from any number of threads at once, and
 * the handles they give are used as any vorn handle is (one thread at a
 * time each). vorn_stack_new and vorn_stack_free must not race with any
 * other call on the same stack; close every handle opened on a stack
 * before freeing it.
 *
 * Memory: the stack keeps its options (strings copied; the s3 secret and
 * token wiped when it is freed), the simulated transport's copy of its
 * bytes once a mem: URL is opened, and what the transports themselves
 * keep. Nothing is read from the environment unless s3_from_environment
 * asks for the object-store keys.
 */
#ifndef VORN_STACK_H
#define VORN_STACK_H

#include "vorn.h"
#include "vorn_cache.h"
#include "vorn_curl.h"

/* Released with the core under its number (see the version block of vorn.h). */
#define VORN_STACK_VERSION_MAJOR  VORN_VERSION_MAJOR
#define VORN_STACK_VERSION_MINOR  VORN_VERSION_MINOR
#define VORN_STACK_VERSION_PATCH  VORN_VERSION_PATCH
#define VORN_STACK_VERSION_STRING VORN_VERSION_STRING

#if defined(VORN_STACK_BUILDING_LIBRARY)
#define VORN_STACK_API __attribute__((visibility("default")))
#else
#define VORN_STACK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A stack: its options and the transports built from them. */
typedef struct vorn_stack vorn_stack;

/* Kinds of URL (vorn_stack_url_kind). */
#define VORN_STACK_URL_OTHER 0 /* not served: vorn_stack_open refuses it */
#define VORN_STACK_URL_MEM   1 /* mem:NAME, the simulated transport */
#define VORN_STACK_URL_HTTP  2 /* http:// or https://, libvorn_curl */
#define VORN_STACK_URL_S3    3 /* s3://BUCKET/KEY, libvorn_curl signing requests */

/* Whether the cache layer sits over a transport (vorn_stack_options.layer). */
#define VORN_STACK_LAYER_AUTO 0 /* over the network transport only (the default) */
#define VORN_STACK_LAYER_ON   1 /* over every transport, the simulated one too */
#define VORN_STACK_LAYER_OFF  2 /* never */

/* Read strategy of the handles (vorn_stack_options.strategy). */
#define VORN_STACK_STRATEGY_AUTO   0 /* the stack's choice for the transport (the default) */
#define VORN_STACK_STRATEGY_BLOCK  1 /* VORN_STRATEGY_BLOCK */
#define VORN_STACK_STRATEGY_STREAM 2 /* VORN_STRATEGY_STREAM */

/* Stack settings. An all-zero record (or NULL) gives the defaults noted
 * beside each field; strings and fake_data are copied by vorn_stack_new. */
typedef struct vorn_stack_options {
    vorn_curl_options network; /* libvorn_curl's settings for http, https and
                                * s3; its sigv4 (copied, strings too) signs
                                * http:// and https:// URLs, s3 below s3:// */
    int32_t layer;             /* VORN_STACK_LAYER_* */
    vorn_cache_options cache;  /* the layer's settings */
    /* Handle settings, applied by vorn_stack_open; a caller may change them
     * on a handle afterwards with vorn_set_*, before its first read. */
    int32_t strategy;         /* VORN_STACK_STRATEGY_* */
    int64_t block_cache_size; /* vorn_set_cache_size; 0 = the stack's choice */
    int64_t seek_threshold;   /* vorn_set_seek_threshold; 0 = the stack's choice */
    /* The simulated transport, for mem: URLs. */
    const char *fake_file; /* serve this local file's bytes (read when the first
                                * mem: URL is opened); NULL = fake_data */
    const void *fake_data; /* serve fake_size bytes of this; NULL = fake_size
                                * bytes of the generated payload */
    int64_t fake_size;     /* < 0 = 1 MiB of the generated payload */
    int32_t fake_flags;    /* VORN_FAKE_* fault flags */
    /* Object stores, for s3:// URLs. */
    vorn_curl_sigv4 s3;          /* keys, region, endpoint and addressing (strings
                         * copied); without an access key id and a secret
                         * key (here or from the environment) opening an
                         * s3:// URL fails with VORN_E_INVALID_ARG */
    int32_t s3_from_environment; /* nonzero: each of s3's strings left NULL
                                  * comes from AWS_ACCESS_KEY_ID,
                                  * AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
                                  * AWS_REGION (else AWS_DEFAULT_REGION) and
                                  * AWS_ENDPOINT_URL, and keys still missing
                                  * from the credentials file
                                  * (AWS_SHARED_CREDENTIALS_FILE, else
                                  * $HOME/.aws/credentials; profile
                                  * AWS_PROFILE, else "default"), read when
                                  * the first s3:// URL is opened; 0 = only
                                  * what s3 gives */
} vorn_stack_options;

/* What the stack's transports did since they were built. */
typedef struct vorn_stack_counts {
    int32_t has_layer;       /* 1: layer holds the cache layer's counts */
    int32_t has_wire;        /* 1: wire holds libvorn_curl's counts */
    vorn_cache_counts layer; /* what the layer answered and asked its transport */
    vorn_curl_counts wire;   /* what reached the network */
} vorn_stack_counts;

/* Which transport a URL names, by its beginning alone (VORN_STACK_URL_*).
 * NULL is VORN_STACK_URL_OTHER. */
VORN_STACK_API int vorn_stack_url_kind(const char *url);

/* A new stack with the settings of *opts (NULL = all defaults). Makes no
 * request and builds no transport yet. Returns NULL, with one line in err
 * (when err is not NULL and errlen > 0), when an option is out of range or
 * memory runs out. */
VORN_STACK_API vorn_stack *vorn_stack_new(const vorn_stack_options *opts, char *err, size_t errlen);

/* Frees every transport of the stack and the stack. NULL does nothing. */
VORN_STACK_API void vorn_stack_free(vorn_stack *s);

/* Opens a handle on url, with the header lines given (as vorn_open_with_headers
 * takes them), on the transport its kind names, building that transport
 * first when it is the first of its kind, and applies the stack's handle
 * settings. Makes no request. On success stores the handle in *out and
 * returns VORN_OK. Otherwise *out is NULL, err holds one line, and the
 * result is VORN_E_INVALID_ARG (NULL arguments, a URL the stack does not
 * serve, a URL over 4095 bytes, a bad header line, an unreadable
 * fake_file), VORN_E_OOM, or VORN_E_TRANSPORT (a transport that could not
 * be set up). */
VORN_STACK_API int vorn_stack_open(vorn_stack *s, const char *url, const char *const *headers,
                                   int nheaders, vorn_handle **out, char *err, size_t errlen);

/* The record that handles on url use (the layer, when there is one), built
 * as vorn_stack_open would; it stays valid until vorn_stack_free. NULL, with
 * one line in err, when vorn_stack_open would fail for url. */
VORN_STACK_API const vorn_backend *vorn_stack_backend(vorn_stack *s, const char *url, char *err,
                                                      size_t errlen);

/* Brings the n ranges of url (asked with the header lines given) into the
 * cache layer ahead of use, as vorn_cache_prefetch does. Without a layer
 * over url's transport, fetches nothing and returns VORN_OK. */
VORN_STACK_API int vorn_stack_prefetch(vorn_stack *s, const char *url, const char *const *headers,
                                       int nheaders, const vorn_cache_range *ranges, size_t n);

/* Copies the counts of the network transports (http and s3, added
 * together) and their layers into *out (zeros and has_* 0 for those not
 * built) and returns VORN_OK;
 * VORN_E_INVALID_ARG for NULL s or out. Safe from any thread. */
VORN_STACK_API int vorn_stack_stats(vorn_stack *s, vorn_stack_counts *out);

/* Writes text into out (outlen bytes, always NUL-terminated when outlen > 0,
 * cut to outlen - 1 bytes) with every URL's password and every credential
 * parameter hidden, as the report and the stack's own texts hide them, and
 * returns the length of the whole masked text, as snprintf does: call with
 * outlen 0 to learn the size. NULL text is the empty text. Safe from any
 * thread; needs no stack. For bindings that show URLs in their own
 * messages. */
VORN_STACK_API size_t vorn_stack_mask_text(const char *text, char *out, size_t outlen);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORN_STACK_H */
