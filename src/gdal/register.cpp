// The plugin's entry points: GDAL loads gdal_vorn.so from GDAL_DRIVER_PATH
// (or its plugin folder) and calls GDALRegisterMe, which installs /vsivorn/.
#include "gdal_internal.h"

#include <cpl_error.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace vgdal {
namespace {

// The names GDAL hands over have the prefix taken off: a URL.
bool served(const char *name) { return vorn_stack_url_kind(name) != VORN_STACK_URL_OTHER; }

int stat_cb(void *, const char *name, VSIStatBufL *st, int flags) {
    memset(st, 0, sizeof *st);
    if (!served(name)) {
        open_failure(not_served());
        return -1;
    }
    StatAnswer a = stat_url(name);
    if (a.kind == StatAnswer::kFound) {
        st->st_mode = S_IFREG | 0444;
        st->st_size = a.length;
        return 0;
    }
    // Quietly, as GDAL expects while it looks for siblings: the text only
    // becomes the file system's last error, which GDAL shows when it asked
    // for the dataset itself (it stats a name after failing to open it).
    (void)flags;
    open_failure(a);
    errno = a.kind == StatAnswer::kNotFound ? ENOENT : EIO;
    return -1;
}

void *open_cb(void *, const char *name, const char *access) {
    if (!served(name)) {
        open_failure(not_served());
        return nullptr;
    }
    return open_file(name, access);
}

vsi_l_offset tell_cb(void *f) { return vsi_l_offset(static_cast<File *>(f)->pos); }

int seek_cb(void *f, vsi_l_offset offset, int whence) {
    return seek_file(static_cast<File *>(f), offset, whence);
}

size_t read_cb(void *f, void *buf, size_t size, size_t count) {
    return read_file(static_cast<File *>(f), buf, size, count);
}

int read_multi_range_cb(void *f, int n, void **bufs, const vsi_l_offset *offsets,
                        const size_t *sizes) {
    return read_ranges(static_cast<File *>(f), n, bufs, offsets, sizes);
}

int eof_cb(void *f) { return static_cast<File *>(f)->eof ? 1 : 0; }

int close_cb(void *f) { return close_file(static_cast<File *>(f)); }

}  // namespace
}  // namespace vgdal

extern "C" __attribute__((visibility("default"))) void GDALRegisterMe() {
    using namespace vgdal;
    VSIFilesystemPluginCallbacksStruct *cb = VSIAllocFilesystemPluginCallbacksStruct();
    cb->stat = stat_cb;
    cb->open = open_cb;
    cb->tell = tell_cb;
    cb->seek = seek_cb;
    cb->read = read_cb;
    cb->read_multi_range = read_multi_range_cb;
    cb->eof = eof_cb;
    cb->close = close_cb;
    // No read_dir and no sibling_files: GDAL then looks for a dataset's
    // siblings one name at a time (each answer kept by the stat cache), or
    // not at all with GDAL_DISABLE_READDIR_ON_OPEN.
    if (VSIInstallPluginHandler(kPrefix, cb) != 0)
        CPLError(CE_Failure, CPLE_AppDefined, "%s could not be installed", kPrefix);
    VSIFreeFilesystemPluginCallbacksStruct(cb);
}

// The name GDAL looks for in gdal_vorn.so when GDALRegisterMe is missing.
extern "C" __attribute__((visibility("default"))) void GDALRegister_vorn() { GDALRegisterMe(); }
