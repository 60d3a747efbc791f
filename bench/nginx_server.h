// A private nginx on 127.0.0.1 for the network benchmarks: static files
// from a directory, no access log, started and stopped by the benchmark
// process itself (and killed with it).
#pragma once

#include <string>

namespace bench {

class NginxServer {
public:
    NginxServer() = default;
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Serves prefix/www on a free port; the configuration, error log and
    // temporary paths go under prefix too. Returns false with *err set.
    bool start(const std::string &prefix, std::string *err);
    void stop();

    std::string url(const std::string &path) const;

private:
    bool launch(std::string *err);

    std::string prefix_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace bench
