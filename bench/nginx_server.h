// A private nginx on 127.0.0.1 for the network benchmarks: static files
// from a directory, in clear text and over TLS (HTTP/2 offered), no access
// log, started and stopped by the benchmark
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
    // The same over TLS (HTTP/1.1 or HTTP/2 by ALPN) with a throw-away
    // certificate (cert_file()); "" when openssl is not there.
    std::string https_url(const std::string &path) const;
    std::string cert_file() const { return prefix_ + "/cert.pem"; }

private:
    bool launch(std::string *err);

    std::string prefix_;
    int pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
};

}  // namespace bench
