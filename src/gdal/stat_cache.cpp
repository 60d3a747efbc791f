// Stat answers of URLs, found and not found, kept for a time to live: GDAL
// asks for the same names (a dataset's siblings, a database's -wal and
// -journal files) many times while it opens one dataset.
#include "gdal_internal.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace vgdal {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    StatAnswer answer;
    Clock::time_point expires;
};

// Answers are small; a process that stats this many names starts afresh.
constexpr size_t kMaxEntries = 4096;
constexpr int64_t kFailureTtlMs = 1000;

// Kept for the process's life, as the stack is.
std::mutex g_lock;
std::unordered_map<std::string, Entry> &answers() {
    static auto *a = new std::unordered_map<std::string, Entry>;
    return *a;
}

// One read of the first byte, which brings the first block (and the length
// with it) into the stack's cache layer.
StatAnswer ask(const std::string &url) {
    StatAnswer a{StatAnswer::kFailed, 0, 0, ""};
    if (the_stack() == nullptr) {
        a.text = "the transport stack could not be built";
        return a;
    }
    // Every mem: name reads the same bytes; the one dataset a test serves
    // there is named for its file, and GDAL finds no sibling beside it.
    const std::string &fake = the_config().fake_file;
    if (vorn_stack_url_kind(url.c_str()) == VORN_STACK_URL_MEM && !fake.empty() &&
        url.compare(4, std::string::npos, fake.substr(fake.rfind('/') + 1)) != 0) {
        a.kind = StatAnswer::kNotFound;
        a.vorn_code = VORN_E_NOT_FOUND;
        a.text = "no such mem: name (only the base name of VSIVORN_FAKE_FILE is served)";
        return a;
    }
    vorn_handle *h = nullptr;
    char err[256] = "";
    int rc = open_handle(url, &h, err, sizeof err);
    if (rc != VORN_OK) {
        a.vorn_code = rc;
        a.text = err;
        return a;
    }
    unsigned char byte = 0;
    size_t n = 0;
    rc = vorn_read_at(h, 0, &byte, 1, &n);
    int64_t length = -1;
    if (rc == VORN_OK) rc = vorn_length(h, &length);
    if (rc == VORN_OK) {
        a.kind = StatAnswer::kFound;
        a.length = length;
        // An answer from byte 0 is the bytes asked for even when the whole
        // resource came: a longer resource cannot be read without ranges, so
        // it fails here, where GDAL first meets it.
        if (vorn_supports_ranges(h) == 0 && length > 1) {
            a.kind = StatAnswer::kFailed;
            a.vorn_code = VORN_E_NO_RANGES;
            a.text = "the server ignores Range requests (it sent the whole resource for a part)";
        }
    } else {
        a.kind = rc == VORN_E_NOT_FOUND ? StatAnswer::kNotFound : StatAnswer::kFailed;
        a.vorn_code = rc;
        a.text = vorn_last_error_msg(h);
    }
    vorn_close(h);
    return a;
}

}  // namespace

StatAnswer stat_url(const std::string &url) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = answers().find(url);
        if (it != answers().end() && now < it->second.expires) return it->second.answer;
    }
    StatAnswer a = ask(url);
    // A failure is kept for a moment only: GDAL opens and then stats the
    // same name, and a server that did not answer once should not be waited
    // for twice in a row.
    int64_t ttl = the_config().stat_ttl_ms;
    if (a.kind == StatAnswer::kFailed && ttl > kFailureTtlMs) ttl = kFailureTtlMs;
    if (ttl > 0) {
        std::lock_guard<std::mutex> lock(g_lock);
        if (answers().size() >= kMaxEntries) answers().clear();
        answers()[url] = Entry{a, now + std::chrono::milliseconds(ttl)};
    }
    return a;
}

}  // namespace vgdal
