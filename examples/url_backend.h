/*
 * The transport for a URL, shared by the examples: the one place that knows
 * about URL schemes.
 *
 *   mem:NAME            the simulated transport, serving the bytes of a
 *                       local file (with fault flags, VORN_FAKE_*);
 *   http://, https://   the libcurl transport with its defaults (TLS
 *                       verified, redirects followed), when the example is
 *                       built with it (VORN_EXAMPLE_HAVE_CURL).
 *
 * Header-only (static functions), so each example stays one program.
 */
#ifndef VORN_EXAMPLES_URL_BACKEND_H
#define VORN_EXAMPLES_URL_BACKEND_H

#include "vorn.h"
#if defined(VORN_EXAMPLE_HAVE_CURL)
#include "vorn_curl.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Which transport built the record, so that the right one frees it. */
enum url_backend_kind { URL_BACKEND_FAKE, URL_BACKEND_CURL };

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

/* Fills *b for url and says which transport it is in *kind. fake_file and
 * fake_flags apply to mem: URLs only. Returns 0, or -1 after printing why,
 * prefixed with prog. */
static int make_backend(const char *prog, const char *url, const char *fake_file,
                        int fake_flags, vorn_backend *b, enum url_backend_kind *kind) {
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
        *b = vorn_backend_fake_mode(bytes, size, fake_flags);   /* keeps its own copy */
        free(bytes);
        if (b->open == NULL) {
            fprintf(stderr, "%s: out of memory\n", prog);
            return -1;
        }
        *kind = URL_BACKEND_FAKE;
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
        *kind = URL_BACKEND_CURL;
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

static void free_backend(vorn_backend *b, enum url_backend_kind kind) {
#if defined(VORN_EXAMPLE_HAVE_CURL)
    if (kind == URL_BACKEND_CURL) {
        vorn_backend_curl_free(b);
        return;
    }
#endif
    (void)kind;
    vorn_backend_fake_free(b);
}

#endif /* VORN_EXAMPLES_URL_BACKEND_H */
