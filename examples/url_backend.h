/*
 * The transport for a URL, shared by the examples: the one place that knows
 * about URL schemes.
 *
 *   mem:NAME            the simulated transport, serving the bytes of a
 *                       local file (with fault flags, VORN_FAKE_*);
 *   http://, https://   the libcurl transport with its defaults (TLS
 *                       verified, redirects followed) under the cache layer
 *                       (libvorn_cache, its defaults) unless the caller
 *                       turns that off, when the example is built with
 *                       both (VORN_EXAMPLE_HAVE_CURL).
 *
 * Header-only (static functions), so each example stays one program.
 */
#ifndef VORN_EXAMPLES_URL_BACKEND_H
#define VORN_EXAMPLES_URL_BACKEND_H

#include "vorn.h"
#if defined(VORN_EXAMPLE_HAVE_CURL)
#include "vorn_cache.h"
#include "vorn_curl.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Which transport built the record, so that the right one frees it. */
enum url_backend_kind { URL_BACKEND_FAKE, URL_BACKEND_CURL };

/* What make_backend built: the kind, and under a cache layer the transport
 * it wraps (freed after it). */
struct url_backend_parts {
    enum url_backend_kind kind;
    int layered;
    vorn_backend inner;
};

/* Reads a whole local file into a malloc'ed buffer. */
static unsigned char *url_backend_slurp(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 16, n = 0, got;
    unsigned char *buf = malloc(cap);
    while (buf != NULL && (got = fread(buf + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap) {
            unsigned char *bigger = realloc(buf, cap *= 2);
            if (bigger == NULL) free(buf);
            buf = bigger;
        }
    }
    if (buf != NULL && ferror(f)) {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    *size = n;
    return buf;
}

/* Whether url starts with prefix, ignoring the case of ASCII letters. */
static int url_backend_has_prefix(const char *url, const char *prefix) {
    for (; *prefix != '\0'; ++url, ++prefix) {
        char c = *url;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != *prefix) return 0;
    }
    return 1;
}

/* Fills *b for url and says what it is in *parts. fake_file and fake_flags
 * apply to mem: URLs only; cache_layer nonzero puts an http or https
 * transport under the cache layer. Returns 0, or -1 after printing why,
 * prefixed with prog. */
static int make_backend(const char *prog, const char *url, const char *fake_file, int fake_flags,
                        int cache_layer, vorn_backend *b, struct url_backend_parts *parts) {
    parts->kind = URL_BACKEND_FAKE;
    parts->layered = 0;
    int network = url_backend_has_prefix(url, "http://") || url_backend_has_prefix(url, "https://");
    if (strncmp(url, "mem:", 4) == 0) {
        if (fake_file == NULL) {
            fprintf(stderr, "%s: a mem: URL needs --fake-file PATH\n", prog);
            return -1;
        }
        size_t size = 0;
        unsigned char *bytes = url_backend_slurp(fake_file, &size);
        if (bytes == NULL) {
            fprintf(stderr, "%s: cannot read %s\n", prog, fake_file);
            return -1;
        }
        *b = vorn_backend_fake_mode(bytes, size, fake_flags); /* keeps its own copy */
        free(bytes);
        if (b->open == NULL) {
            fprintf(stderr, "%s: out of memory\n", prog);
            return -1;
        }
        return 0;
    }
    if (fake_file != NULL || fake_flags != 0) {
        fprintf(stderr, "%s: the simulated transport's options apply to mem: URLs only\n", prog);
        return -1;
    }
#if defined(VORN_EXAMPLE_HAVE_CURL)
    if (network) {
        *b = vorn_backend_curl(NULL);
        if (b->open == NULL) {
            fprintf(stderr, "%s: cannot set up the libcurl transport\n", prog);
            return -1;
        }
        parts->kind = URL_BACKEND_CURL;
        if (!cache_layer) return 0;
        vorn_backend layer = vorn_backend_cache(b, NULL);
        if (layer.open == NULL) {
            fprintf(stderr, "%s: cannot set up the cache layer: out of memory\n", prog);
            vorn_backend_curl_free(b);
            return -1;
        }
        parts->inner = *b;
        parts->layered = 1;
        *b = layer;
        return 0;
    }
    fprintf(stderr, "%s: unsupported URL (mem:, http:// or https:// only)\n", prog);
#else
    if (network)
        fprintf(stderr, "%s: built without the libcurl transport: only mem: URLs work\n", prog);
    else
        fprintf(stderr, "%s: unsupported URL (only mem:)\n", prog);
#endif
    return -1;
}

/* Under the cache layer, prints on stderr what the layer asked of the
 * transport: the requests and bytes on the wire, where the handle's own
 * counters say what it asked of the layer. */
static void report_backend(const char *prog, const vorn_backend *b,
                           const struct url_backend_parts *parts) {
#if defined(VORN_EXAMPLE_HAVE_CURL)
    vorn_cache_counts c;
    if (parts->layered && vorn_cache_stats(b, &c) == 0)
        fprintf(stderr, "%s: through the cache layer: %llu requests, %llu bytes\n", prog,
                (unsigned long long)c.inner_requests, (unsigned long long)c.inner_bytes);
#else
    (void)prog, (void)b, (void)parts;
#endif
}

static void free_backend(vorn_backend *b, struct url_backend_parts *parts) {
#if defined(VORN_EXAMPLE_HAVE_CURL)
    if (parts->kind == URL_BACKEND_CURL) {
        if (parts->layered) {
            vorn_backend_cache_free(b);
            *b = parts->inner;
            parts->layered = 0;
        }
        vorn_backend_curl_free(b);
        return;
    }
#endif
    vorn_backend_fake_free(b);
}

#endif /* VORN_EXAMPLES_URL_BACKEND_H */
