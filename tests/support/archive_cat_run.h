// Running the archive_cat example as a process: its exit status, output,
// and the counts of its closing line on standard error.
#pragma once

#include "tool_process.h"

#include <regex>
#include <string>
#include <vector>

namespace vt {

struct ArchiveCatRun : Outcome {
    uint64_t fetched = 0, requests = 0;
    int64_t size = -1;
};

inline ArchiveCatRun run_archive_cat(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> argv = {VORN_ARCHIVE_CAT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ArchiveCatRun r;
    static_cast<Outcome &>(r) = run_process(argv, dir);
    std::smatch m;
    static const std::regex stats("fetched ([0-9]+) of (-?[0-9]+) bytes in ([0-9]+) requests");
    if (std::regex_search(r.err, m, stats)) {
        r.fetched = std::stoull(m[1]);
        r.size = std::stoll(m[2]);
        r.requests = std::stoull(m[3]);
    }
    return r;
}

}  // namespace vt
