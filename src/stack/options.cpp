// A stack's life: its options checked and copied, and everything freed.
#include "stack_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vstack {
namespace {

// Creates and destroys a stack. vorn_stack_new zeroes the record, then copy_options checks a local
// copy of the caller's options before duplicating strings and payload into the stack. A failed
// creation and vorn_stack_free both release them through free_options, which relies on the zeroed
// record: pointers that were never filled are NULL, and free accepts those.
char *copy_string(const char *in, bool *oom) {
    if (in == nullptr) return nullptr;
    char *out = strdup(in);
    if (out == nullptr) *oom = true;
    return out;
}

}  // namespace

int copy_options(vorn_stack *s, const vorn_stack_options *opts, char *err, size_t errlen) {
    vorn_stack_options o{};
    if (opts != nullptr) o = *opts;
    if (o.layer < VORN_STACK_LAYER_AUTO || o.layer > VORN_STACK_LAYER_OFF) {
        set_error(err, errlen, "layer must be VORN_STACK_LAYER_AUTO, _ON or _OFF, not %d",
                  int(o.layer));
        return VORN_E_INVALID_ARG;
    }
    if (o.strategy < VORN_STACK_STRATEGY_AUTO || o.strategy > VORN_STACK_STRATEGY_STREAM) {
        set_error(err, errlen,
                  "strategy must be VORN_STACK_STRATEGY_AUTO, _BLOCK or _STREAM, not %d",
                  int(o.strategy));
        return VORN_E_INVALID_ARG;
    }
    if (o.block_cache_size < 0 || uint64_t(o.block_cache_size) > SIZE_MAX) {
        set_error(err, errlen, "block_cache_size must be 0 or a positive size");
        return VORN_E_INVALID_ARG;
    }
    if (o.seek_threshold < 0) {
        set_error(err, errlen, "seek_threshold must not be negative");
        return VORN_E_INVALID_ARG;
    }
    if (o.fake_data != nullptr && o.fake_size < 0) {
        set_error(err, errlen, "fake_data needs its size in fake_size");
        return VORN_E_INVALID_ARG;
    }
    // A negative fake_size without fake_data passes both checks, as no bytes are then copied by
    // it.
    if (o.fake_size >= 0 && uint64_t(o.fake_size) > SIZE_MAX / 2) {
        set_error(err, errlen, "fake_size is too large");
        return VORN_E_INVALID_ARG;
    }
    bool oom = false;
    s->fake_file = copy_string(o.fake_file, &oom);
    o.fake_file = s->fake_file;
    o.network.ca_file = copy_string(o.network.ca_file, &oom);
    o.network.proxy = copy_string(o.network.proxy, &oom);
    o.network.user_agent = copy_string(o.network.user_agent, &oom);
    // A file takes precedence: with fake_file set, the bytes are not copied and opts.fake_data
    // ends up NULL. An empty payload still asks for one byte, so a NULL from malloc can only mean
    // failure.
    if (o.fake_data != nullptr && o.fake_file == nullptr) {
        s->fake_data =
            static_cast<unsigned char *>(malloc(o.fake_size > 0 ? size_t(o.fake_size) : 1));
        if (s->fake_data == nullptr)
            oom = true;
        else
            memcpy(s->fake_data, o.fake_data, size_t(o.fake_size));
    }
    o.fake_data = s->fake_data;
    // Stored even after a failed copy, because free_options reaches the network strings only
    // through s->opts. copy_s3_keys works on s->opts too, so it comes after; as the left operand
    // of || it runs even when oom is already set.
    s->opts = o;
    oom = !copy_s3_keys(s) || oom;
    if (oom) {
        set_error(err, errlen, "out of memory copying the stack's options");
        return VORN_E_OOM;
    }
    return VORN_OK;
}

void free_options(vorn_stack *s) {
    free(s->fake_file);
    free(s->fake_data);
    free(const_cast<char *>(s->opts.network.ca_file));
    free(const_cast<char *>(s->opts.network.proxy));
    free(const_cast<char *>(s->opts.network.user_agent));
    free_s3_keys(s);
}

}  // namespace vstack

VORN_STACK_API vorn_stack *vorn_stack_new(const vorn_stack_options *opts, char *err,
                                          size_t errlen) {
    vorn_stack *s = static_cast<vorn_stack *>(calloc(1, sizeof(vorn_stack)));
    if (s == nullptr) {
        vstack::set_error(err, errlen, "out of memory creating the stack");
        return nullptr;
    }
    // The lock is initialised last, so this path has no mutex to destroy.
    if (vstack::copy_options(s, opts, err, errlen) != VORN_OK ||
        pthread_mutex_init(&s->lock, nullptr) != 0) {
        vstack::free_options(s);
        free(s);
        return nullptr;
    }
    return s;
}

VORN_STACK_API void vorn_stack_free(vorn_stack *s) {
    if (s == nullptr) return;
    // Transports go first, while the lock and the option copies still exist.
    vstack::free_transports(s);
    pthread_mutex_destroy(&s->lock);
    vstack::free_options(s);
    free(s);
}
