// The fault-injecting test server (fault_server.py) for the libcurl
// transport's tests: started with python3 by the test process, stopped by
// closing its stdin. Which fault it serves is chosen by the URL path; the
// script's opening comment lists them.
#pragma once

#include <cstdint>
#include <string>

namespace vn {

class FaultServer {
public:
    bool start(std::string *err);
    void stop();
    bool running() const { return pid_ > 0; }

    std::string url(const std::string &path) const;

    // The byte at offset i of every resource the server serves.
    static unsigned char byte_at(int64_t i) {
        uint32_t x = uint32_t(uint64_t(i) * 2654435761u);
        return static_cast<unsigned char>((x >> 13) & 0xff);
    }

private:
    int pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;  // our end of the server's stdin
    std::string stderr_path_;
};

// The one fault server of the test process, started by a global environment.
FaultServer &fault_server();

}  // namespace vn
