// A private nginx on 127.0.0.1 for the libcurl transport's tests: its own
// temporary prefix, configuration and generated files, started and stopped
// by the test process itself.
#pragma once

#include "nginx_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vn {

// One line of the access log, split into the fields the tests look at.
struct LogLine {
    std::string test_id;  // the X-Test request header, "-" when absent
    std::string method;
    std::string uri;
    int status = 0;
    std::string range;            // the Range request header, "-" when absent
    std::string accept_encoding;  // "-" when absent
    std::string connection;       // nginx's connection serial number
    std::string if_match;         // the If-Match request header, "-" when absent
    std::string etag;             // the ETag nginx answered with, "-" when none
    std::string user_agent;
    uint64_t body_bytes_sent = 0;  // what nginx handed to the kernel
    std::string protocol;          // "HTTP/1.1", "HTTP/2.0"
};

class Nginx {
public:
    // Locations served (see the configuration in nginx_fixture.cpp):
    //   /ranged/data.bin    honours ranges
    //   /norange/data.bin   same bytes, ranges ignored (max_ranges 0)
    //   /slow/data.bin      1 byte per second, response headers included
    //   /missing/...        404
    //   /redirect           302 to /ranged/data.bin
    //   /redirect-missing   302 to a 404
    //   /loop               302 to itself
    //   /busy               503
    //   /to-plain           302 to http://127.0.0.1:PORT/ranged/data.bin
    // https_url() serves the same tree over TLS with a self-signed
    // certificate for 127.0.0.1 (cert_file()), when openssl is available,
    // in HTTP/1.1 or HTTP/2 as ALPN chooses; h2c_url() serves it in
    // cleartext HTTP/2 only (prior knowledge).
    bool start(std::string *err);
    void stop();
    bool running() const { return process_.running(); }

    std::string url(const std::string &path) const;
    std::string https_url(const std::string &path) const;
    std::string h2c_url(const std::string &path) const;
    bool has_tls() const { return https_port_ > 0; }
    std::string cert_file() const { return prefix_ + "/cert.pem"; }
    // A port bound on 127.0.0.1 with no listener: connecting is refused.
    std::string refused_url() const;
    // A port that accepts connections and never answers.
    std::string silent_url() const;

    const std::vector<unsigned char> &data() const { return data_; }
    // The directory served at "/": a test may add files of its own there.
    std::string www_dir() const { return prefix_ + "/www"; }

    // Access log lines of requests sent with "X-Test: id". Waits (bounded)
    // until nginx has logged a fresh marker request and then until at least
    // `expect` lines for id are in, so a count compares exactly.
    std::vector<LogLine> log_for(const std::string &id, size_t expect);
    std::vector<LogLine> read_log() const;

private:
    bool write_tree(std::string *err);
    bool launch(std::string *err);
    bool request_marker(const std::string &id);

    std::string prefix_;
    NginxProcess process_;
    int port_ = 0;
    int https_port_ = 0;
    int h2c_port_ = 0;
    int refused_fd_ = -1, refused_port_ = 0;
    int silent_fd_ = -1, silent_port_ = 0;
    int markers_ = 0;
    std::vector<unsigned char> data_;
};

// The one server of the test process, started by the global environment.
Nginx &server();

// base plus a number not used before in this process, so that repeated runs
// against one server never share a request tag.
std::string unique_tag(const std::string &base);

}  // namespace vn
