// One nginx process for the test fixture and the benchmarks' server: run in
// the foreground from a prefix folder with a configuration of the caller's,
// and the pieces of configuration both write the same way.
#pragma once

#include <sys/types.h>

#include <string>

namespace vn {

// false, with *err naming what to install, when nginx (or openssl, which is
// optional) is not there.
bool have_nginx(std::string *err);
// A throw-away certificate for the IP address given (127.0.0.1 unless
// told) as prefix/cert.pem and prefix/key.pem; false when openssl is
// missing or fails.
bool make_certificate(const std::string &prefix, const std::string &address = "127.0.0.1");
// The top of a configuration: the foreground single process, its pid file
// and error log under prefix, workers as given. The caller adds http { }.
std::string nginx_main_config(const std::string &prefix, int worker_connections);
// Inside http { }: every temporary path under prefix/tmp (which must exist).
std::string nginx_temp_paths(const std::string &prefix);
// Inside server { }: a TLS listener (HTTP/2 offered) on address:port with
// the certificate of make_certificate.
std::string nginx_tls_listen(const std::string &prefix, const std::string &address, int port);

class NginxProcess {
public:
    NginxProcess() = default;
    ~NginxProcess() { stop(); }
    NginxProcess(const NginxProcess &) = delete;
    NginxProcess &operator=(const NginxProcess &) = delete;

    // Writes conf to prefix/nginx.conf, starts nginx on it (inside the
    // network namespace netns when not empty), and waits at most 10 s until
    // address:port accepts connections. False with *err (nginx's own error
    // log included) when it exits or never listens; an error holding
    // "Address already in use" means another process took a port first.
    bool start(const std::string &prefix, const std::string &conf, const std::string &address,
               int port, const std::string &netns, std::string *err);
    void stop();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace vn
