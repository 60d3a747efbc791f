// VSIVORN_TRACE=FILE: every read GDAL makes on a /vsivorn/ file, as a trace
// for `vorn replay`.
#include "gdal_internal.h"

#include "shared/trace_recorder.h"

#include <cpl_error.h>

#include <errno.h>
#include <string.h>

#include <mutex>

namespace vgdal {
namespace {

vorn_trace::Recorder g_recorder;
std::once_flag g_started;
bool g_on = false;

}  // namespace

void trace_read(const std::string &url, int64_t offset, size_t len) {
    std::call_once(g_started, [] {
        const std::string &path = the_config().trace_path;
        if (path.empty()) return;
        g_on = vorn_trace::start(&g_recorder, path.c_str());
        if (!g_on)
            CPLError(CE_Warning, CPLE_FileIO, "%s: cannot write the trace file: %s", kName,
                     strerror(errno));
    });
    if (g_on) vorn_trace::read_at(&g_recorder, url.c_str(), offset, len);
}

}  // namespace vgdal
