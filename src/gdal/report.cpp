// Failures to GDAL, with vorn's text: those of reads to its error handler,
// those of opens as the file system's last error, which GDAL shows when
// the dataset cannot be opened (and keeps quiet while it only looks for a
// sibling that is not there).
#include "gdal_internal.h"

#include <cpl_error.h>
#include <cpl_vsi_error.h>

#include <errno.h>

namespace vgdal {
namespace {

// vorn's text with any URL's password and credential parameters hidden.
std::string masked(const std::string &text) {
    std::string out(vorn_stack_mask_text(text.c_str(), nullptr, 0) + 1, '\0');
    out.resize(vorn_stack_mask_text(text.c_str(), &out[0], out.size()));
    return out;
}

}  // namespace

void report(int cpl_code, const std::string &text) {
    CPLError(CE_Failure, cpl_code, "%s: %s", kName, masked(text).c_str());
}

StatAnswer not_served() {
    return StatAnswer{StatAnswer::kFailed, 0, VORN_E_INVALID_ARG,
                      "only http://, https://, s3:// and mem: URLs are served"};
}

void open_failure(const StatAnswer &a) {
    if (a.kind == StatAnswer::kNotFound) {
        VSIError(VSIE_HttpError, "%s: %s", kName, masked(a.text).c_str());
        errno = ENOENT;
        return;
    }
    VSIError(a.vorn_code == VORN_E_INVALID_ARG ? VSIE_FileError : VSIE_HttpError, "%s: %s", kName,
             masked(a.text).c_str());
    errno = a.vorn_code == VORN_E_OOM ? ENOMEM : a.vorn_code == VORN_E_INVALID_ARG ? EINVAL : EIO;
}

}  // namespace vgdal
