// The fault-injecting test server (fault_server.py) for the libcurl
// transport's tests: started with python3 by the test process, stopped by
// closing its stdin. Which fault it serves is chosen by the URL path; the
// script's opening comment lists them.
#pragma once

#include <sys/types.h>

#include "python_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vn {

// One request the server saw on a /res resource, as /_log gives it; "-"
// stands for an absent header.
struct SeenRequest {
    std::string method, path, range, if_range, if_match, if_unmodified_since;
    std::string status;  // the answer's, or "drop"
};

class FaultServer {
public:
    bool start(std::string *err);
    void stop();
    bool running() const { return proc_.pid > 0; }

    std::string url(const std::string &path) const;
    // The same server as other origins: on ::1, and on another port.
    std::string other_host_url(const std::string &path) const;
    std::string other_port_url(const std::string &path) const;
    // The header lines of every /echo/<tag> request so far, one request a
    // paragraph ("Name: value" lines), on any of the three origins.
    std::string echoed(const std::string &tag) const;
    // Waits (bounded) until /after/second/SIZE/<tag> answers wrote n stray
    // responses in all; false when they did not.
    bool wait_sent(const std::string &tag, int n) const;

    // The byte at offset i of every resource the server serves.
    static unsigned char byte_at(int64_t i) {
        uint32_t x = uint32_t(uint64_t(i) * 2654435761u);
        return static_cast<unsigned char>((x >> 13) & 0xff);
    }
    // The byte at offset i of version v of a /res resource.
    static unsigned char byte_at(int64_t i, int v) {
        return static_cast<unsigned char>(byte_at(i) ^ ((91 * v) & 0xff));
    }

    // The requests of tag's /res resource so far, in order (/_log).
    std::vector<SeenRequest> seen(const std::string &tag) const;
    // Gives tag's /res resource its next version (/_bump); false on failure.
    bool bump(const std::string &tag) const;
    // base plus a number not used before in this process.
    static std::string tag(const std::string &base);

private:
    PythonServer proc_;
    int port_ = 0;
    int other_host_port_ = 0, other_port_ = 0;
};

// The one fault server of the test process, started by a global environment.
FaultServer &fault_server();

}  // namespace vn
