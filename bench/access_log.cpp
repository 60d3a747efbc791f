#include "access_log.h"

#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace bench {
namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long file_size(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n < 0 ? 0 : n;
}

// Adds the whole lines from offset on to *out; true once the marker's line
// has been seen.
bool scan(const std::string &path, long offset, const std::string &marker, WireCounts *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fseek(f, offset, SEEK_SET);
    WireCounts c;
    // Connections by their serial number: over HTTP/2 nginx counts each
    // stream as the first request of its connection.
    std::map<unsigned long long, uint64_t> connections;
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strchr(line, '\n') == nullptr) break;  // not finished yet
        unsigned long long conn = 0, nreq = 0, bytes = 0;
        int status = 0;
        char uri[2048];
        if (std::sscanf(line, "%llu %llu %d %llu %2047s", &conn, &nreq, &status, &bytes, uri) != 5)
            continue;
        if (marker == uri) {
            found = true;
            break;
        }
        c.requests += 1;
        uint64_t &on_it = connections[conn];
        if (++on_it > c.most_on_one) c.most_on_one = on_it;
        c.body_bytes += bytes;
    }
    std::fclose(f);
    c.connections = connections.size();
    if (found) *out = c;
    return found;
}

}  // namespace

void AccessLog::mark() { offset_ = file_size(path_); }

bool AccessLog::count_until(const std::string &marker_uri, int timeout_ms, WireCounts *out) {
    const int64_t deadline = now_ms() + timeout_ms;
    do {
        if (scan(path_, offset_, marker_uri, out)) return true;
        poll(nullptr, 0, 10);
    } while (now_ms() < deadline);
    return false;
}

}  // namespace bench
