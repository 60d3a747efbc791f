/*
 * http_read: bytes of a resource named by a URL, through the transport stack
 * (vorn_stack.h), the way a program of your own would read them.
 *
 *   http_read URL [OFFSET [LENGTH]]
 *
 * Writes LENGTH bytes (default 64) from OFFSET (default 0) to standard
 * output, then what reached the server to standard error. URL is http://,
 * https:// or mem:NAME (the simulated transport, which needs no network).
 *
 *   cc -o http_read http_read.c $(pkg-config --cflags --libs vorn_stack)
 */
#include "vorn_stack.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: http_read URL [OFFSET [LENGTH]]\n");
        return 2;
    }
    long long offset = argc > 2 ? atoll(argv[2]) : 0;
    size_t length = argc > 3 ? (size_t)atoll(argv[3]) : 64;
    char err[256];

    /* NULL options: TLS verified, redirects followed, the cache layer over
     * the network, and handle settings chosen for that stack. */
    vorn_stack *stack = vorn_stack_new(NULL, err, sizeof err);
    if (stack == NULL) {
        fprintf(stderr, "http_read: %s\n", err);
        return 1;
    }
    vorn_handle *h = NULL;
    if (vorn_stack_open(stack, argv[1], NULL, 0, &h, err, sizeof err) != VORN_OK) {
        fprintf(stderr, "http_read: %s\n", err);
        vorn_stack_free(stack);
        return 1;
    }

    unsigned char *buf = malloc(length ? length : 1);
    size_t n = 0;
    int rc = buf == NULL ? VORN_E_OOM : vorn_read_at(h, offset, buf, length, &n);
    if (n > 0) fwrite(buf, 1, n, stdout);
    if (rc != VORN_OK)
        fprintf(stderr, "http_read: %s (%s)\n", vorn_strerror(rc), vorn_last_error_msg(h));

    /* The handle's report counts what it asked of the stack; the stack's
     * counts say what went on the wire. */
    fprintf(stderr, "%s\n", vorn_result_json(h));
    vorn_close(h);
    vorn_stack_counts c;
    if (vorn_stack_stats(stack, &c) == VORN_OK && c.has_wire)
        fprintf(stderr, "wire: %llu requests, %llu bytes, %llu connections\n",
                (unsigned long long)c.wire.requests, (unsigned long long)c.wire.wire_bytes,
                (unsigned long long)c.wire.connections);
    free(buf);
    vorn_stack_free(stack);
    return rc == VORN_OK ? 0 : 1;
}
