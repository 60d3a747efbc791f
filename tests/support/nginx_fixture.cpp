/*
 * Runs a real nginx on loopback for the whole test process and reads back from its access log what
 * each request looked like. start() writes a temporary tree, reserves two ports that nginx does
 * not serve, then launches nginx, again on new ports if one was taken meanwhile. Tests mark
 * requests with an X-Test id, and log_for() collects the lines of that id, using a marker request
 * to know when the log is up to date. The server object is shared, and its URLs are usable only
 * between the global SetUp() and TearDown().
 */
#include "nginx_fixture.h"

#include "nginx_process.h"
#include "process.h"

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

// Odd, over 2 MiB: crosses the default 1 MiB seek threshold both ways.
const size_t kDataSize = 2 * 1024 * 1024 + 4321;
const char kLoopback[] = "127.0.0.1";

// Returning 0 keeps nftw() going even when an entry could not be removed, so one failure does not
// leave the rest of the tree behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// Empty fields are kept, so n separators give n + 1 fields: "a||b" becomes "a", "" and "b".
// read_log() relies on this, as it picks fields by position.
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
    // The order of the variables in log_format is what read_log() indexes, from $http_x_test as
    // field 0 to $server_protocol as field 11. Change both together.
    c << nginx_main_config(prefix, 256)
      << "http {\n"
         "  default_type application/octet-stream;\n"
         "  log_format t '$http_x_test|$request_method|$uri|$status|$http_range|"
         "$http_accept_encoding|$connection|$http_if_match|$sent_http_etag|"
         "$http_user_agent|$body_bytes_sent|$server_protocol';\n"
         // No buffer: each line is written when its request ends.
         "  access_log "
      << prefix << "/access.log t;\n"
      << nginx_temp_paths(prefix)
      << "  keepalive_requests 100000;\n"
         "  server {\n"
         "    listen 127.0.0.1:"
      << port
      << ";\n"
         // HTTP/2 only, by prior knowledge.
         "    listen 127.0.0.1:"
      << h2c_port << " http2;\n";
    // The TLS listener joins the same server block, so each location below answers on it too. With
    // port 0 it is left out and the rest still works.
    if (https_port > 0) c << nginx_tls_listen(prefix, kLoopback, https_port);
    // max_ranges 0 makes nginx ignore Range and send the whole file. limit_rate 1 is one byte a
    // second, so the 4096 bytes under /slow/ would take over an hour and a transfer stays
    // unfinished while a test acts on it. Nothing creates /missing/, so /redirect-missing ends in
    // a 404.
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
    // mkdtemp() writes the chosen name into this array, so it cannot be a string literal. prefix_
    // is set only after success, because stop() deletes whatever prefix_ names.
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
    // A fixed seed gives the same bytes in each run. It must not be 0, which this xorshift would
    // map to 0 for ever.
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

// May run several times for one start(), so it chooses all ports afresh each time. HTTPS is
// optional: without a certificate or a port, https_port_ stays 0 and launching goes on.
bool Nginx::launch(std::string *err) {
    // A throw-away certificate for 127.0.0.1, when openssl is there.
    https_port_ = 0;
    if (make_certificate(prefix_)) {
        int fd = tcp_bind(kLoopback, &https_port_, false);
        if (fd >= 0)
            close(fd);
        else
            https_port_ = 0;
    }
    port_ = h2c_port_ = 0;
    // Both sockets are held until both are bound, so the two listeners cannot be given the same
    // number.
    int fd = tcp_bind(kLoopback, &port_, false);
    int fd2 = tcp_bind(kLoopback, &h2c_port_, false);
    if (fd < 0 || fd2 < 0) {
        if (fd >= 0) close(fd);
        if (fd2 >= 0) close(fd2);
        *err = "no free port";
        return false;
    }
    close(fd);  // nginx binds them next; a lost race is retried by start()
    close(fd2);
    if (!process_.start(prefix_, config(prefix_, port_, https_port_, h2c_port_), kLoopback, port_,
                        "", err))
        return false;
    int c = https_port_ > 0 ? tcp_connect(kLoopback, https_port_) : -1;
    if (c >= 0) close(c);
    return true;
}

bool Nginx::start(std::string *err) {
    if (!have_nginx(err) || !write_tree(err)) return false;
    // These sockets stay open until stop(), which keeps other processes from listening on the two
    // ports. Nothing accepts connections on either, so no request sent there gets an answer.
    refused_fd_ = tcp_bind(kLoopback, &refused_port_, false);
    silent_fd_ = tcp_bind(kLoopback, &silent_port_, true);
    if (refused_fd_ < 0 || silent_fd_ < 0) {
        *err = "cannot bind the refused and silent ports";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Cleared so that the search below sees only this attempt's message. Only a port taken
        // between close() and nginx's own bind is worth another try; any other error ends the loop
        // at once.
        err->clear();
        if (launch(err)) return true;
        if (err->find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

void Nginx::stop() {
    // nginx goes first, as it still writes its log under prefix_.
    process_.stop();
    if (refused_fd_ >= 0) close(refused_fd_);
    if (silent_fd_ >= 0) close(silent_fd_);
    // Lets stop() run twice, as it does when SetUp() fails and TearDown() follows, without closing
    // descriptors that may by then belong to something else.
    refused_fd_ = silent_fd_ = -1;
    // FTW_DEPTH visits a directory after its contents, since remove() needs it empty; FTW_PHYS
    // does not follow symbolic links. Setting the variable to any value, even an empty one, keeps
    // the tree.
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
        // Twelve is the number of fields in the log format; a shorter line would be indexed past
        // its end. nginx logs an absent header as "-", so that is what range or if_match then
        // holds.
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
    int fd = tcp_connect(kLoopback, port_);
    if (fd < 0) return false;
    // HTTP/1.0 without keep-alive makes nginx close the connection after its answer, which is what
    // ends the read loop below.
    std::string req = "GET /marker HTTP/1.0\r\nX-Test: " + id + "\r\n\r\n";
    bool ok = write(fd, req.data(), req.size()) == ssize_t(req.size());
    char buf[512];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) {}
    close(fd);
    return ok;
}

std::vector<LogLine> Nginx::log_for(const std::string &id, size_t expect) {
    // A new marker for each call, so that one left in the log by an earlier call cannot end this
    // wait too soon.
    std::string marker = "marker-" + std::to_string(++markers_);
    request_marker(marker);
    const int64_t deadline = now_ms() + 5000;
    bool marker_seen = false;
    for (;;) {
        // The whole log is read again each round and mine starts empty, so no line is counted
        // twice. With expect 2, one line and the marker keep it waiting; a second line ends it.
        // After five seconds it returns what it has, so callers must check the size. More than
        // expect may come back, and expect 0 waits for the marker alone.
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
            // A failed start() can leave the temporary tree and the two held sockets behind; this
            // releases them before FAIL() returns.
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

// The counter is shared by all bases: "a" then "b" give "a-1" and "b-2". No process id is needed,
// as the log belongs to this process's own nginx.
std::string unique_tag(const std::string &base) {
    static int n = 0;
    return base + "-" + std::to_string(++n);
}

}  // namespace vn
