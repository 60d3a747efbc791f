#include "nginx_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace vn {
namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kOpenssl[] = "/usr/bin/openssl";
// Odd, over 2 MiB: crosses the default 1 MiB seek threshold both ways.
const size_t kDataSize = 2 * 1024 * 1024 + 4321;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits a few milliseconds between two attempts of a bounded poll.
void pause_briefly() { poll(nullptr, 0, 5); }

bool write_file(const std::string &path, const void *p, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(p, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A socket bound to 127.0.0.1 on a free port; listening when asked.
int bound_socket(int *port, bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return out;
        b = e + 1;
    }
}

std::string config(const std::string &prefix, int port, int https_port, int h2c_port) {
    std::ostringstream c;
    if (geteuid() == 0) c << "user root;\n";
    c << "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid "
      << prefix
      << "/nginx.pid;\n"
         "error_log "
      << prefix
      << "/error.log warn;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  default_type application/octet-stream;\n"
         "  log_format t '$http_x_test|$request_method|$uri|$status|$http_range|"
         "$http_accept_encoding|$connection|$http_if_match|$sent_http_etag|"
         "$http_user_agent|$body_bytes_sent|$server_protocol';\n"
         // No buffer: each line is written when its request ends.
         "  access_log "
      << prefix
      << "/access.log t;\n"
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
         "  keepalive_requests 100000;\n"
         "  server {\n"
         "    listen 127.0.0.1:"
      << port
      << ";\n"
         // HTTP/2 only, by prior knowledge.
         "    listen 127.0.0.1:"
      << h2c_port << " http2;\n";
    if (https_port > 0)
        c << "    listen 127.0.0.1:" << https_port
          << " ssl http2;\n"
             "    ssl_certificate "
          << prefix
          << "/cert.pem;\n"
             "    ssl_certificate_key "
          << prefix << "/key.pem;\n";
    c << "    root " << prefix
      << "/www;\n"
         "    absolute_redirect off;\n"
         "    location /ranged/ { }\n"
         "    location /norange/ { max_ranges 0; }\n"
         "    location /slow/ { limit_rate 1; }\n"
         // The redirects carry range headers of their own, which must not
         // leak into the description of the final answer.
         "    location = /redirect { add_header Accept-Ranges bytes always;\n"
         "      add_header Content-Range 'bytes 1-2/3' always; return 302 /ranged/data.bin; }\n"
         "    location = /redirect-missing { add_header Accept-Ranges bytes always;\n"
         "      add_header Content-Range 'bytes 1-2/3' always; return 302 /missing/none.bin; }\n"
         "    location = /loop { return 302 /loop; }\n"
         // From either listener to the plain one, by absolute URL.
         "    location = /to-plain { return 302 http://127.0.0.1:"
      << port
      << "/ranged/data.bin; }\n"
         "    location = /marker { return 204; }\n"
         "    location = /busy { return 503; }\n"
         "  }\n"
         "}\n";
    return c.str();
}

}  // namespace

bool Nginx::write_tree(std::string *err) {
    char tmpl[] = "/tmp/vorn_curl_nginx.XXXXXX";
    if (!mkdtemp(tmpl)) {
        *err = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    prefix_ = tmpl;
    for (const char *d : {"/www", "/www/ranged", "/www/norange", "/www/slow", "/tmp"})
        if (mkdir((prefix_ + d).c_str(), 0755) != 0) {
            *err = "mkdir " + prefix_ + d + ": " + strerror(errno);
            return false;
        }
    data_.resize(kDataSize);
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < kDataSize; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        data_[i] = static_cast<unsigned char>(x >> 11);
    }
    for (const char *f : {"/www/ranged/data.bin", "/www/norange/data.bin"})
        if (!write_file(prefix_ + f, data_.data(), data_.size())) {
            *err = "cannot write " + prefix_ + f;
            return false;
        }
    if (!write_file(prefix_ + "/www/slow/data.bin", data_.data(), 4096)) {
        *err = "cannot write the slow file";
        return false;
    }
    return true;
}

bool Nginx::launch(std::string *err) {
    // A throw-away certificate for 127.0.0.1, when openssl is there.
    https_port_ = 0;
    if (access(kOpenssl, X_OK) == 0) {
        std::string cmd = std::string(kOpenssl) +
                          " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " -keyout " +
                          prefix_ + "/key.pem -out " + prefix_ + "/cert.pem >" + prefix_ +
                          "/openssl.log 2>&1";
        if (system(cmd.c_str()) == 0) {
            int fd = bound_socket(&https_port_, false);
            if (fd >= 0)
                close(fd);
            else
                https_port_ = 0;
        }
    }
    int fd = bound_socket(&port_, false);
    int fd2 = bound_socket(&h2c_port_, false);
    if (fd < 0 || fd2 < 0) {
        if (fd >= 0) close(fd);
        if (fd2 >= 0) close(fd2);
        *err = "no free port";
        return false;
    }
    close(fd);  // nginx binds them next; a lost race is retried by start()
    close(fd2);
    std::string conf = prefix_ + "/nginx.conf";
    std::string text = config(prefix_, port_, https_port_, h2c_port_);
    if (!write_file(conf, text.data(), text.size())) {
        *err = "cannot write " + conf;
        return false;
    }
    remove((prefix_ + "/error.log").c_str());

    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test process
        int out = open((prefix_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::string p = prefix_ + "/", e = prefix_ + "/error.log";
        execl(kNginx, kNginx, "-p", p.c_str(), "-c", conf.c_str(), "-e", e.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;

    // Bounded wait for the port to accept connections.
    const int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *err = "nginx exited (status " + std::to_string(status) +
                   "): " + read_text(prefix_ + "/stderr.log") + read_text(prefix_ + "/error.log");
            return false;
        }
        int c = connect_to(port_);
        if (c >= 0) {
            close(c);
            if (https_port_ > 0 && (c = connect_to(https_port_)) >= 0) close(c);
            return true;
        }
        pause_briefly();
    }
    *err = "nginx did not accept connections on port " + std::to_string(port_) +
           " within 10 s: " + read_text(prefix_ + "/error.log");
    stop();
    return false;
}

bool Nginx::start(std::string *err) {
    if (access(kNginx, X_OK) != 0) {
        *err = std::string(kNginx) + " is not installed (scripts/setup.sh installs nginx-light)";
        return false;
    }
    if (!write_tree(err)) return false;
    refused_fd_ = bound_socket(&refused_port_, false);
    silent_fd_ = bound_socket(&silent_port_, true);
    if (refused_fd_ < 0 || silent_fd_ < 0) {
        *err = "cannot bind the refused and silent ports";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        err->clear();
        if (launch(err)) return true;
        if (err->find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

void Nginx::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const int64_t deadline = now_ms() + 5000;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            pause_briefly();
        }
        pid_ = -1;
    }
    if (refused_fd_ >= 0) close(refused_fd_);
    if (silent_fd_ >= 0) close(silent_fd_);
    refused_fd_ = silent_fd_ = -1;
    if (!prefix_.empty() && getenv("VORN_KEEP_NGINX_PREFIX") == nullptr)
        nftw(prefix_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Nginx::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::h2c_url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(h2c_port_) + path;
}

std::string Nginx::https_url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string Nginx::refused_url() const {
    return "http://127.0.0.1:" + std::to_string(refused_port_) + "/ranged/data.bin";
}

std::string Nginx::silent_url() const {
    return "http://127.0.0.1:" + std::to_string(silent_port_) + "/ranged/data.bin";
}

std::vector<LogLine> Nginx::read_log() const {
    std::vector<LogLine> out;
    std::ifstream in(prefix_ + "/access.log");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() < 12) continue;
        LogLine l;
        l.test_id = f[0];
        l.method = f[1];
        l.uri = f[2];
        l.status = atoi(f[3].c_str());
        l.range = f[4];
        l.accept_encoding = f[5];
        l.connection = f[6];
        l.if_match = f[7];
        l.etag = f[8];
        l.user_agent = f[9];
        l.body_bytes_sent = strtoull(f[10].c_str(), nullptr, 10);
        l.protocol = f[11];
        out.push_back(l);
    }
    return out;
}

// A plain HTTP/1.0 request on a socket of its own; once its answer has
// ended, nginx has written its log line.
bool Nginx::request_marker(const std::string &id) {
    int fd = connect_to(port_);
    if (fd < 0) return false;
    std::string req = "GET /marker HTTP/1.0\r\nX-Test: " + id + "\r\n\r\n";
    bool ok = write(fd, req.data(), req.size()) == ssize_t(req.size());
    char buf[512];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) {}
    close(fd);
    return ok;
}

std::vector<LogLine> Nginx::log_for(const std::string &id, size_t expect) {
    std::string marker = "marker-" + std::to_string(++markers_);
    request_marker(marker);
    const int64_t deadline = now_ms() + 5000;
    bool marker_seen = false;
    for (;;) {
        std::vector<LogLine> all = read_log(), mine;
        for (const LogLine &l : all) {
            if (l.test_id == marker) marker_seen = true;
            if (l.test_id == id) mine.push_back(l);
        }
        // A request cut short by the client is logged once nginx notices;
        // the marker shows the log has caught up with everything before it.
        if ((marker_seen && mine.size() >= expect) || now_ms() > deadline) return mine;
        pause_briefly();
    }
}

namespace {

Nginx g_server;

class NginxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string err;
        if (!g_server.start(&err)) {
            g_server.stop();
            FAIL() << "cannot start the test nginx: " << err;
        }
    }
    void TearDown() override { g_server.stop(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new NginxEnvironment);

}  // namespace

Nginx &server() { return g_server; }

std::string unique_tag(const std::string &base) {
    static int n = 0;
    return base + "-" + std::to_string(++n);
}

}  // namespace vn
