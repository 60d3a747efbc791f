// A file GDAL opened on /vsivorn/: its position and end-of-file flag are
// kept here, every read is a vorn_read_at on the file's handle.
#include "gdal_internal.h"

#include <cpl_error.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace vgdal {

bool read_exact(vorn_handle *h, int64_t offset, void *buf, size_t len, size_t *got,
                std::string *err) {
    *got = 0;
    unsigned char *out = static_cast<unsigned char *>(buf);
    while (*got < len) {
        size_t n = 0;
        int rc = vorn_read_at(h, offset + int64_t(*got), out + *got, len - *got, &n);
        *got += n;
        if (rc != VORN_OK) {
            *err = vorn_last_error_msg(h);
            return false;
        }
        if (n == 0) break;  // the end
    }
    return true;
}

File *open_file(const std::string &url, const char *access) {
    if (access == nullptr || strchr(access, 'w') != nullptr || strchr(access, 'a') != nullptr ||
        strchr(access, '+') != nullptr) {
        open_failure(StatAnswer{StatAnswer::kFailed, 0, VORN_E_INVALID_ARG, "files are read-only"});
        errno = EACCES;
        return nullptr;
    }
    const StatAnswer a = stat_url(url);
    if (a.kind != StatAnswer::kFound) {
        open_failure(a);
        return nullptr;
    }
    vorn_handle *h = nullptr;
    char err[256] = "";
    int rc = open_handle(url, &h, err, sizeof err);
    if (rc != VORN_OK) {
        open_failure(StatAnswer{StatAnswer::kFailed, 0, rc, err});
        return nullptr;
    }
    return new File{h, url, a.length, 0, false};
}

size_t read_file(File *f, void *buf, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    const size_t want = size * count;
    size_t avail = 0;
    if (f->pos < f->length) {
        const uint64_t left = uint64_t(f->length - f->pos);
        avail = left < want ? size_t(left) : want;
    }
    size_t got = 0;
    std::string err;
    trace_read(f->url, f->pos, want);
    if (avail > 0 && !read_exact(f->h, f->pos, buf, avail, &got, &err)) report(CPLE_FileIO, err);
    f->pos += int64_t(got);
    if (got < want) f->eof = true;
    return got / size;
}

int seek_file(File *f, vsi_l_offset offset, int whence) {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->length;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
        offset > vsi_l_offset(INT64_MAX - base)) {
        errno = EINVAL;
        return -1;
    }
    f->pos = base + int64_t(offset);
    f->eof = false;
    return 0;
}

int close_file(File *f) {
    vorn_close(f->h);
    delete f;
    return 0;
}

}  // namespace vgdal
