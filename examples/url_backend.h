/*
 * The transport stack for a URL, shared by the examples. libvorn_stack
 * decides which transport serves it:
 *
 *   mem:NAME            the simulated transport, serving the bytes of a
 *                       local file (with fault flags, VORN_FAKE_*);
 *   http://, https://   the libcurl transport with its defaults (TLS
 *                       verified, redirects followed) under the cache layer
 *                       (libvorn_cache, its defaults) unless the caller
 *                       turns that off, when vorn is built with libcurl.
 *
 * A program may also build the records itself (vorn_backend_fake_mode,
 * vorn_backend_curl, then vorn_backend_cache over it, freed in the reverse
 * order): the stack does that, once per kind of URL, and shares the result
 * between every handle opened on it.
 *
 * Header-only (static functions), so each example stays one program.
 */
#ifndef VORN_EXAMPLES_URL_BACKEND_H
#define VORN_EXAMPLES_URL_BACKEND_H

#include "vorn.h"
#include "vorn_stack.h"

#include <stdio.h>
#include <string.h>

/* What the example asks of its stack. */
struct url_backend_settings {
    const char *fake_file; /* mem: URLs only: the bytes to serve */
    int fake_flags;        /* mem: URLs only: VORN_FAKE_* */
    int cache_layer;       /* nonzero: http and https under the cache layer */
    int strategy;          /* VORN_STRATEGY_* */
    int64_t cache_size;    /* block mode's one-block cache; 0 = the stack's choice */
};

/* Takes from argv[*i] one of the options both examples share: --fake-file
 * PATH, --strategy block|stream, --no-cache-layer (which sets cache_layer
 * to 0). Returns 1 when it took one, moving *i past its value; 0 when
 * argv[*i] is none of them; -1 when --strategy has a wrong value. */
static int take_stack_option(int argc, char **argv, int *i, struct url_backend_settings *set) {
    const char *a = argv[*i], *next = *i + 1 < argc ? argv[*i + 1] : NULL;
    if (strcmp(a, "--fake-file") == 0 && next != NULL) {
        set->fake_file = next;
    } else if (strcmp(a, "--strategy") == 0 && next != NULL) {
        if (strcmp(next, "block") == 0)
            set->strategy = VORN_STRATEGY_BLOCK;
        else if (strcmp(next, "stream") == 0)
            set->strategy = VORN_STRATEGY_STREAM;
        else
            return -1;
    } else if (strcmp(a, "--no-cache-layer") == 0) {
        set->cache_layer = 0;
        return 1;
    } else {
        return 0;
    }
    ++*i;
    return 1;
}

/* Builds a stack for url and opens a handle on it into *h. Returns the stack,
 * or NULL after printing why, prefixed with prog (no handle then). */
static vorn_stack *open_url(const char *prog, const char *url,
                            const struct url_backend_settings *set, vorn_handle **h) {
    *h = NULL;
    if (vorn_stack_url_kind(url) == VORN_STACK_URL_MEM && set->fake_file == NULL) {
        fprintf(stderr, "%s: a mem: URL needs --fake-file PATH\n", prog);
        return NULL;
    }
    if (vorn_stack_url_kind(url) != VORN_STACK_URL_MEM &&
        (set->fake_file != NULL || set->fake_flags != 0)) {
        fprintf(stderr, "%s: the simulated transport's options apply to mem: URLs only\n", prog);
        return NULL;
    }
    vorn_stack_options o;
    memset(&o, 0, sizeof o);
    o.layer = set->cache_layer ? VORN_STACK_LAYER_AUTO : VORN_STACK_LAYER_OFF;
    o.strategy = set->strategy == VORN_STRATEGY_BLOCK ? VORN_STACK_STRATEGY_BLOCK
                                                      : VORN_STACK_STRATEGY_STREAM;
    o.block_cache_size = set->cache_size;
    o.fake_file = set->fake_file;
    o.fake_flags = set->fake_flags;
    char err[512];
    vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
    if (s == NULL || vorn_stack_open(s, url, NULL, 0, h, err, sizeof err) != VORN_OK) {
        fprintf(stderr, "%s: %s\n", prog, err);
        vorn_stack_free(s);
        return NULL;
    }
    return s;
}

/* Under the cache layer, prints on stderr what the layer asked of the
 * transport: the requests and bytes on the wire, where the handle's own
 * counters say what it asked of the layer. */
static void report_stack(const char *prog, vorn_stack *s) {
    vorn_stack_counts c;
    if (vorn_stack_stats(s, &c) == VORN_OK && c.has_layer)
        fprintf(stderr, "%s: through the cache layer: %llu requests, %llu bytes\n", prog,
                (unsigned long long)c.layer.inner_requests,
                (unsigned long long)c.layer.inner_bytes);
}

/* Closes the handle open_url gave, reports the stack and frees it. */
static void close_url(const char *prog, vorn_stack *s, vorn_handle *h) {
    vorn_close(h);
    report_stack(prog, s);
    vorn_stack_free(s);
}

#endif /* VORN_EXAMPLES_URL_BACKEND_H */
