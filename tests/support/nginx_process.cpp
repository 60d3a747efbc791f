/*
 * Builds shared pieces of an nginx configuration, makes a self-signed certificate with the openssl
 * command, and runs nginx as a child process. A caller joins the configuration pieces into one
 * text and passes it to start, which writes it under the prefix, spawns nginx through start_child,
 * and polls until the server is ready, has exited, or 10 s have passed. pid_ holds the state
 * between calls: above zero while a child is held and -1 otherwise, so stop can be called
 * repeatedly.
 */
#include "nginx_process.h"

#include "process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace vn {
namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kOpenssl[] = "/usr/bin/openssl";

}  // namespace

bool have_nginx(std::string *err) {
    if (access(kNginx, X_OK) == 0) return true;
    *err = std::string(kNginx) + " is not installed (scripts/setup.sh installs nginx-light)";
    return false;
}

bool make_certificate(const std::string &prefix, const std::string &address) {
    if (access(kOpenssl, X_OK) != 0) return false;
    const std::string cmd = std::string(kOpenssl) +
                            " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                            " -days 2 -subj /CN=" +
                            address + " -addext subjectAltName=IP:" + address + " -keyout " +
                            prefix + "/key.pem -out " + prefix + "/cert.pem >" + prefix +
                            "/openssl.log 2>&1";
    return system(cmd.c_str()) == 0;
}

std::string nginx_main_config(const std::string &prefix, int worker_connections) {
    std::ostringstream c;
    if (geteuid() == 0) c << "user root;\n";
    // With the daemon and master process off, the pid that start_child returns is the one process
    // that serves. A daemonizing nginx would fork and let that pid exit, which start would report
    // as a failure.
    c << "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid "
      << prefix << "/nginx.pid;\n"
      << "error_log " << prefix << "/error.log warn;\n"
      << "events { worker_connections " << worker_connections << "; }\n";
    return c.str();
}

std::string nginx_temp_paths(const std::string &prefix) {
    std::ostringstream c;
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << kind << "_temp_path " << prefix << "/tmp/" << kind << ";\n";
    return c.str();
}

std::string nginx_tls_listen(const std::string &prefix, const std::string &address, int port) {
    std::ostringstream c;
    c << "    listen " << address << ":" << port << " ssl http2;\n"
      << "    ssl_certificate " << prefix << "/cert.pem;\n"
      << "    ssl_certificate_key " << prefix << "/key.pem;\n";
    return c.str();
}

bool NginxProcess::start(const std::string &prefix, const std::string &conf,
                         const std::string &address, int port, const std::string &netns,
                         std::string *err) {
    if (!have_nginx(err)) return false;
    const std::string conf_path = prefix + "/nginx.conf", log = prefix + "/error.log";
    if (!write_file(conf_path, conf.data(), conf.size())) {
        *err = "cannot write " + conf_path;
        return false;
    }
    // The log is quoted in *err, and NginxServer::start searches that text for "Address already in
    // use" to decide on a retry. Lines left by an earlier attempt under the same prefix would
    // mislead it.
    remove(log.c_str());
    // nginx writes its pid file once its listening sockets are bound: a port
    // that accepts connections before then may be another server's (the
    // port was free when it was chosen, and another process can take it).
    const std::string pid_file = prefix + "/nginx.pid";
    // A leftover pid file would satisfy the wait below before this nginx has bound its sockets.
    remove(pid_file.c_str());
    // If the open fails, out is -1 and start_child leaves the child on this process's own output
    // streams.
    int out =
        open((prefix + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = start_child({kNginx, "-p", prefix + "/", "-c", conf_path, "-e", log}, -1, out, out,
                       netns, err);
    if (out >= 0) close(out);
    if (pid_ < 0) return false;

    // Bounded wait for the port to accept connections.
    const int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        int status = 0;
        // This waitpid also reaps the child, so pid_ is reset at once: a later stop must not
        // signal a number the system may have given to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *err = "nginx exited (status " + std::to_string(status) +
                   "): " + read_text(prefix + "/stderr.log") + read_text(log);
            return false;
        }
        // Until the pid file exists no connection is tried, and -1 just means another round.
        int c = access(pid_file.c_str(), F_OK) == 0 ? tcp_connect(address, port) : -1;
        if (c >= 0) {
            close(c);
            return true;
        }
        pause_briefly();
    }
    *err = "nginx did not accept connections on " + address + ":" + std::to_string(port) +
           " within 10 s: " + read_text(log);
    stop();
    return false;
}

void NginxProcess::stop() { stop_child(&pid_, true); }

}  // namespace vn
