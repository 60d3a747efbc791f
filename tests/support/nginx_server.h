// A private nginx for the network benchmarks: static files from a
// directory, in clear text and over TLS (HTTP/2 offered), started and
// stopped by the benchmark process itself (and killed with it). By default
// it listens on 127.0.0.1 at a free port and logs no requests; the latency
// benchmarks run it inside a network namespace of their own, at an address
// of that namespace, with an access log they count requests from.
#pragma once

#include "nginx_process.h"

#include <string>

namespace bench {

struct NginxOptions {
    std::string address = "127.0.0.1";  // listen address
    int port = 0;                       // 0: one found free by binding here
    std::string netns;                  // run inside /run/netns/NAME when not empty
    std::string access_log;             // one line per request (see NginxServer)
    std::string root;                   // served directory; empty: PREFIX/www
    int tls_port = 0;                   // > 0: TLS here (0: a free port, when one is found)
};

class NginxServer {
public:
    NginxServer() = default;
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Serves prefix/www on a free port of 127.0.0.1; the configuration, error
    // log and temporary paths go under prefix too. Returns false with *err set.
    bool start(const std::string &prefix, std::string *err) {
        return start(prefix, NginxOptions(), err);
    }
    // With an access log, each request is one line written when it ends:
    //   CONNECTION CONNECTION_REQUESTS STATUS BODY_BYTES_SENT REQUEST_URI
    // (nginx's $connection, $connection_requests, $status, $body_bytes_sent
    // and $request_uri).
    bool start(const std::string &prefix, const NginxOptions &opts, std::string *err);
    void stop();

    std::string url(const std::string &path) const;
    // The same over TLS (HTTP/1.1 or HTTP/2 by ALPN) with a throw-away
    // certificate (cert_file()); "" when openssl is not there.
    std::string https_url(const std::string &path) const;
    std::string cert_file() const { return prefix_ + "/cert.pem"; }

private:
    bool launch(std::string *err);

    std::string prefix_;
    NginxOptions opts_;
    vn::NginxProcess process_;
    int port_ = 0;
    int tls_port_ = 0;
};

}  // namespace bench
