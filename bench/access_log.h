// Counts what nginx really served, from its access log (the format of
// NginxServer's access_log): requests, new connections and body bytes sent,
// aborted transfers included with the bytes nginx had handed to the socket.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct WireCounts {
    uint64_t requests = 0;
    uint64_t connections = 0;  // connections the requests came on
    uint64_t body_bytes = 0;
    uint64_t most_on_one = 0;  // requests on the connection that carried the most
};

class AccessLog {
public:
    explicit AccessLog(std::string path) : path_(std::move(path)) {}

    // Starts a count: later lines belong to it.
    void mark();

    // A line is written when its request ends, and a transfer the client
    // abandoned ends only when nginx notices. The caller makes a request for
    // marker_uri once its own requests are over and that is likely; lines up
    // to the marker's are counted (the marker's not). False when the marker
    // does not show within timeout_ms.
    bool count_until(const std::string &marker_uri, int timeout_ms, WireCounts *out);

private:
    std::string path_;
    long offset_ = 0;
};

}  // namespace bench
