/*
 * Runs nginx as a child process over files generated under a caller's prefix. start() keeps the
 * prefix and options, then has launch() choose ports, write nginx.conf, fork, and wait until a TCP
 * connection succeeds. pid_ ties the steps together: it is positive while there is a child to
 * reap, and stop() relies on it to signal and collect that child. The URL methods read the address
 * and ports the last launch settled on, so they are meaningful only after start() has returned
 * true.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bench {
namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kOpenssl[] = "/usr/bin/openssl";

// Monotonic, so a change of the wall clock can't stretch or cut a deadline. 12 s and 345678901 ns
// give 12345.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Connects to address:port, or binds a free port when port is 0 (then *port
// says which). Returns the socket or -1.
int tcp_socket(const std::string &address, int *port, bool connect_it) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // inet_pton takes dotted IPv4 text only; a host name fails here and yields -1.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(uint16_t(*port));
    socklen_t len = sizeof a;
    bool ok = connect_it ? connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
                         : bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                               getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A file that can't be opened reads as "", so error messages can append a log that may not exist.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Static files only, served the way a file server would: sendfile, long
// keep-alive, a log line per request only when asked for.
std::string config(const std::string &prefix, const NginxOptions &opts, int port, int tls_port) {
    std::ostringstream c;
    if (geteuid() == 0) c << "user root;\n";
    // With no daemon and no master, the forked process itself is the server, so waitpid and kill
    // on pid_ reach it directly.
    c << "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid "
      << prefix
      << "/nginx.pid;\n"
         "error_log "
      << prefix
      << "/error.log warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  default_type application/octet-stream;\n";
    if (opts.access_log.empty()) {
        c << "  access_log off;\n";
    } else {
        // A line such as "3 2 206 4096 /big.bin" is the second request on connection 3, answered
        // with 4096 body bytes.
        c << "  log_format counted '$connection $connection_requests $status "
             "$body_bytes_sent $request_uri';\n"
             "  access_log "
          << opts.access_log << " counted;\n";
    }
    c << "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  keepalive_requests 100000;\n"
         "  client_body_temp_path "
      << prefix
      << "/tmp/body;\n"
         "  proxy_temp_path "
      << prefix
      << "/tmp/proxy;\n"
         "  fastcgi_temp_path "
      << prefix
      << "/tmp/fastcgi;\n"
         "  uwsgi_temp_path "
      << prefix
      << "/tmp/uwsgi;\n"
         "  scgi_temp_path "
      << prefix
      << "/tmp/scgi;\n"
         "  server {\n"
         "    listen "
      << opts.address << ":" << port << ";\n";
    // Port 0 leaves out the certificate lines too; nginx would refuse to start if they named files
    // that can't be loaded.
    if (tls_port > 0)
        c << "    listen " << opts.address << ":" << tls_port
          << " ssl http2;\n"
             "    ssl_certificate "
          << prefix
          << "/cert.pem;\n"
             "    ssl_certificate_key "
          << prefix << "/key.pem;\n";
    if (opts.http2_port > 0)
        c << "    listen " << opts.address << ":" << opts.http2_port << " http2;\n";
    c << "    root " << (opts.root.empty() ? prefix + "/www" : opts.root)
      << ";\n"
         "  }\n"
         "}\n";
    return c.str();
}

}  // namespace

bool NginxServer::start(const std::string &prefix, const NginxOptions &opts, std::string *err) {
    if (access(kNginx, X_OK) != 0) {
        *err = std::string(kNginx) + " is not installed (scripts/setup.sh installs nginx-light)";
        return false;
    }
    prefix_ = prefix;
    opts_ = opts;
    // nginx makes the last directory of each temp path but not its parent, so tmp has to exist
    // first. One left from an earlier start is fine.
    mkdir((prefix_ + "/tmp").c_str(), 0755);
    // The port is found free and handed to nginx: a lost race is retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        err->clear();
        if (launch(err)) return true;
        // Matches the system's error text, which launch() copies from nginx's log into *err;
        // another kind of failure would only repeat, so it ends the loop.
        if (err->find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

bool NginxServer::launch(std::string *err) {
    port_ = opts_.port;
    tls_port_ = 0;
    int fd = -1;
    if (port_ == 0) {
        fd = tcp_socket(opts_.address, &port_, false);
        if (fd < 0) {
            *err = "no free port";
            return false;
        }
        // The socket has to be closed before nginx can bind the port. Another process may take it
        // in between, which is the race start() retries.
        close(fd);
    }
    // A throw-away certificate for 127.0.0.1, when openssl is there (and
    // a free port for TLS can be found at the listen address).
    if (access(kOpenssl, X_OK) == 0) {
        const std::string cmd = std::string(kOpenssl) +
                                " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                                " -nodes -days 2 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                prefix_ + "/key.pem -out " + prefix_ + "/cert.pem >/dev/null 2>&1";
        // The port is sought only once the certificate exists. If either step fails, tls_port_ is
        // 0, config() omits TLS and https_url() returns "".
        if (system(cmd.c_str()) == 0 && (fd = tcp_socket(opts_.address, &tls_port_, false)) >= 0)
            close(fd);
        else
            tls_port_ = 0;
    }
    const std::string conf = prefix_ + "/nginx.conf", log = prefix_ + "/error.log";
    {
        std::ofstream out(conf);
        out << config(prefix_, opts_, port_, tls_port_);
        if (!out) {
            *err = "cannot write " + conf;
            return false;
        }
    }
    // A log kept from the previous attempt could still say "Address already in use" and make
    // start() retry for the wrong reason.
    remove(log.c_str());

    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The setting survives execl, but it follows the thread that forked: nginx is killed when
        // that thread ends, even if the process lives on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (!opts_.netns.empty()) {
            // Only the child changes namespace; the parent stays in its own and probes the address
            // from there.
            int ns = open(("/run/netns/" + opts_.netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        }
        int out = open((prefix_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::string p = prefix_ + "/";
        // execl returns only on failure. _exit then ends the child without running the parent's
        // destructors or flushing its copied stdio buffers.
        execl(kNginx, kNginx, "-p", p.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;

    // Bounded wait for the port to accept connections.
    const int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        int status = 0;
        // Checked before each connection attempt, so a rejected configuration is reported at once
        // rather than after 10 s. This waitpid also reaps the child, hence the reset of pid_.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *err = "nginx exited: " + read_text(prefix_ + "/stderr.log") + read_text(log);
            return false;
        }
        int port = port_;
        int c = tcp_socket(opts_.address, &port, true);
        if (c >= 0) {
            close(c);
            return true;
        }
        poll(nullptr, 0, 5);
    }
    *err = "nginx did not accept connections within 10 s: " + read_text(log);
    stop();
    return false;
}

void NginxServer::stop() {
    // Makes repeated calls harmless, as when the destructor follows an explicit stop(). It also
    // keeps -1 from kill(), where it would signal every process the caller may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const int64_t deadline = now_ms() + 5000;
    // 0 means still running; the child's pid or an error ends the loop. After 5 s SIGKILL, which
    // can't be caught, lets the blocking waitpid finish.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        poll(nullptr, 0, 5);
    }
    pid_ = -1;
}

std::string NginxServer::url(const std::string &path) const {
    return "http://" + opts_.address + ":" + std::to_string(port_) + path;
}

std::string NginxServer::https_url(const std::string &path) const {
    return tls_port_ > 0 ? "https://" + opts_.address + ":" + std::to_string(tls_port_) + path : "";
}

}  // namespace bench
