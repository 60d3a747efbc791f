// The bytes the simulated transport serves when no network is involved: a
// whole local file, or the generated payload.
#include "stack_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vstack {

int read_whole_file(const char *path, unsigned char **data, size_t *size, char *err,
                    size_t errlen) {
    *data = nullptr;
    *size = 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        set_error(err, errlen, "cannot read fake_file '%s': %s", path, strerror(errno));
        return VORN_E_INVALID_ARG;
    }
    unsigned char *buf = nullptr;
    size_t len = 0, cap = 0;
    int rc = VORN_OK;
    for (;;) {
        if (len == cap) {
            size_t ncap = cap ? cap * 2 : 65536;
            unsigned char *nbuf = static_cast<unsigned char *>(realloc(buf, ncap));
            if (nbuf == nullptr) {
                set_error(err, errlen, "out of memory reading fake_file");
                rc = VORN_E_OOM;
                break;
            }
            buf = nbuf;
            cap = ncap;
        }
        size_t n = fread(buf + len, 1, cap - len, f);
        len += n;
        if (n == 0) {
            if (ferror(f)) {
                set_error(err, errlen, "cannot read fake_file '%s': %s", path, strerror(errno));
                rc = VORN_E_INVALID_ARG;
            }
            break;
        }
    }
    fclose(f);
    if (rc != VORN_OK) {
        free(buf);
        return rc;
    }
    *data = buf;
    *size = len;
    return VORN_OK;
}

void fill_generated_payload(unsigned char *out, size_t n) {
    // A 64-bit LCG step of the offset, folded to one byte: cheap, fixed for
    // all time, and without the 256-byte period of a plain i & 0xff.
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = uint64_t(i) * 6364136223846793005ULL + 1442695040888963407ULL;
        out[i] = (unsigned char)(x >> 56);
    }
}

}  // namespace vstack
