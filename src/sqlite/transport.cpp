// Which transport serves a database file's name, built from its settings.
#include "sqlite_internal.h"

#if defined(VORN_SQLITE_HAVE_CURL)
#include "vorn_cache.h"
#include "vorn_curl.h"
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vsql {
namespace {

// The whole of a local file in one malloc'ed block (NULL for an empty one).
int read_whole_file(const char *path, unsigned char **data, size_t *size, char *err,
                    size_t errlen) {
    *data = nullptr;
    *size = 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        snprintf(err, errlen, "cannot open fake_file: %s", strerror(errno));
        return SQLITE_CANTOPEN;
    }
    unsigned char *buf = nullptr;
    size_t len = 0, cap = 0;
    int rc = SQLITE_OK;
    for (;;) {
        if (len == cap) {
            size_t ncap = cap ? cap * 2 : 65536;
            unsigned char *nbuf = static_cast<unsigned char *>(realloc(buf, ncap));
            if (nbuf == nullptr) {
                snprintf(err, errlen, "out of memory reading fake_file");
                rc = SQLITE_IOERR_NOMEM;
                break;
            }
            buf = nbuf;
            cap = ncap;
        }
        size_t n = fread(buf + len, 1, cap - len, f);
        len += n;
        if (n == 0) {
            if (ferror(f)) {
                snprintf(err, errlen, "cannot read fake_file: %s", strerror(errno));
                rc = SQLITE_CANTOPEN;
            }
            break;
        }
    }
    fclose(f);
    if (rc != SQLITE_OK) {
        free(buf);
        return rc;
    }
    *data = buf;
    *size = len;
    return SQLITE_OK;
}

int make_fake(const Settings &s, Transport *out, char *err, size_t errlen) {
    unsigned char *data = nullptr;
    size_t size = 0;
    if (s.fake_file != nullptr) {
        int rc = read_whole_file(s.fake_file, &data, &size, err, errlen);
        if (rc != SQLITE_OK) return rc;
    } else if (uint64_t(s.fake_size) > SIZE_MAX) {
        snprintf(err, errlen, "fake_size is too large");
        return SQLITE_CANTOPEN;
    } else {
        size = size_t(s.fake_size);
    }
    // The simulated transport keeps a copy of its own (zeros for NULL data).
    out->backend = vorn_backend_fake_mode(data, size, s.fake_flags);
    free(data);
    if (out->backend.open == nullptr) {
        snprintf(err, errlen, "out of memory building the simulated transport");
        return SQLITE_IOERR_NOMEM;
    }
    out->kind = Transport::kFake;
    return SQLITE_OK;
}

}  // namespace

int make_transport(const char *name, const Settings &s, Transport *out, char *err, size_t errlen) {
    *out = Transport{};
    if (strncmp(name, "mem:", 4) == 0) return make_fake(s, out, err, errlen);
#if defined(VORN_SQLITE_HAVE_CURL)
    out->backend = vorn_backend_curl(nullptr);
    if (out->backend.open == nullptr) {
        snprintf(err, errlen, "cannot set up the libcurl transport");
        return SQLITE_CANTOPEN;
    }
    out->kind = Transport::kCurl;
    if (!s.cache_layer) return SQLITE_OK;
    // Scans become few large requests through the layer's read-ahead, and
    // pages read again come from its blocks.
    vorn_cache_options o{};
    o.budget = s.cache_budget;
    vorn_backend layer = vorn_backend_cache(&out->backend, &o);
    if (layer.open == nullptr) {
        snprintf(err, errlen, "cannot set up the cache layer (cache_budget below one block?)");
        free_transport(out);
        return SQLITE_CANTOPEN;
    }
    out->inner = out->backend;
    out->backend = layer;
    out->layered = true;
    return SQLITE_OK;
#else
    snprintf(err, errlen, "built without the libcurl transport: only mem: names are served");
    return SQLITE_CANTOPEN;
#endif
}

void free_transport(Transport *t) {
    if (t->kind == Transport::kFake) vorn_backend_fake_free(&t->backend);
#if defined(VORN_SQLITE_HAVE_CURL)
    if (t->layered) {
        vorn_backend_cache_free(&t->backend);
        t->backend = t->inner;
        t->layered = false;
    }
    if (t->kind == Transport::kCurl) vorn_backend_curl_free(&t->backend);
#endif
    t->kind = Transport::kNone;
}

}  // namespace vsql
