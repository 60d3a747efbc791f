// Private declarations of libvorn_stack: the stack record, its transports
// and the helpers its files share. Written without the C++ runtime (the
// library links as C): malloc, pthreads and snprintf only.
#pragma once

#include "vorn_stack.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace vstack {

// One transport of the stack, built once on first use and kept until the
// stack is freed.
struct Transport {
    bool built;
    bool has_layer;
    vorn_backend base;   // the simulated transport or libvorn_curl
    vorn_backend layer;  // the cache layer over base, when has_layer
};

// The longest URL a handle keeps whole (as vorn_open_with_headers takes it).
constexpr size_t kUrlMax = 4095;

}  // namespace vstack

struct vorn_stack {
    vorn_stack_options opts;  // strings and fake_data point at the copies below
    char *fake_file;
    unsigned char *fake_data;
    pthread_mutex_t lock;  // guards the build of mem and http
    vstack::Transport mem;
    vstack::Transport http;
    vstack::Transport s3;       // built under lock too
    vorn_curl_sigv4 http_keys;  // the copy opts.network.sigv4 points at, when given
    char *key_strings[2][6];    // the copies opts.s3 and http_keys point at (s3_keys.cpp)
};

namespace vstack {

// Writes one line into err (when err is not NULL and errlen > 0), every URL
// and credential pair in it masked.
void set_error(char *err, size_t errlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Copies opts into s (strings and fake_data duplicated), after checking the
// ranges. Returns VORN_OK, VORN_E_INVALID_ARG or VORN_E_OOM with a line in err.
int copy_options(vorn_stack *s, const vorn_stack_options *opts, char *err, size_t errlen);
void free_options(vorn_stack *s);

// Checks that url is one the stack serves and returns its transport, built
// when it is the first of its kind (under s->lock). NULL with a line in err
// and the code in *code otherwise.
Transport *transport_for(vorn_stack *s, const char *url, int *code, char *err, size_t errlen);

// The record handles on t use: the layer when there is one.
const vorn_backend *record_of(const Transport *t);

// Builds the simulated transport and the network one; VORN_OK or the
// failure's code with a line in err. Called once each, under s->lock.
int build_mem(vorn_stack *s, Transport *t, char *err, size_t errlen);
int build_http(vorn_stack *s, Transport *t, char *err, size_t errlen);
// Builds the signing transport for s3:// URLs (s3_keys.cpp): the keys of
// the options, completed from the environment when they ask. Under s->lock.
int build_s3(vorn_stack *s, Transport *t, char *err, size_t errlen);
// Copies the strings of opts.s3 and of the record opts.network.sigv4 points
// at into s (both then point at the copies); false when memory runs out.
// Frees them, the secrets wiped.
bool copy_s3_keys(vorn_stack *s);
void free_s3_keys(vorn_stack *s);
// Builds libvorn_curl with net and the layer over it when the options ask;
// build_http and build_s3 share it.
int build_network(vorn_stack *s, const vorn_curl_options *net, Transport *t, char *err,
                  size_t errlen);
// Frees every transport built (layers before what they wrap).
void free_transports(vorn_stack *s);

// The whole of a local file in one malloc'ed block (a one-byte block for an
// empty file). VORN_OK, VORN_E_INVALID_ARG (cannot open or read) or
// VORN_E_OOM, with a line in err.
int read_whole_file(const char *path, unsigned char **data, size_t *size, char *err, size_t errlen);

// The generated payload: byte i is a fixed function of i without a short
// period, so a misplaced range shows.
void fill_generated_payload(unsigned char *out, size_t n);

// The handle settings for a handle on t (strategy, one-block cache size,
// seek threshold), as vorn_set_* take them; 0 for a size or threshold
// leaves the core's default.
struct HandleSettings {
    int strategy;
    int64_t cache_size;
    int64_t seek_threshold;
    int timeout_ms;  // vorn_set_timeout_ms: the network's limit on each call, 0 = none
};
HandleSettings handle_settings(const vorn_stack_options &o, int url_kind, bool layered);

}  // namespace vstack
