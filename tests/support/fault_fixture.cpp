/*
 * Runs one Python fault server for the whole test process and lets tests both reach it and ask
 * what it saw. A gtest global environment starts it before the first test and stops it after the
 * last, so the ports behind the URLs hold real values only in between. Tests share the server and
 * are told apart by a tag, sent in X-Test or put in the path. Queries about a tag go through
 * control_get(), which uses a plain socket of its own.
 */
#include "fault_fixture.h"

#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef VORN_FAULT_SERVER_PY
#error "VORN_FAULT_SERVER_PY must name tests/curl/fault_server.py"
#endif

namespace vn {
namespace {

std::string control_get(int port, const std::string &path, const std::string &tag, bool *ok);

}  // namespace

bool FaultServer::start(std::string *err) {
    if (!start_python_server(VORN_FAULT_SERVER_PY, {}, &proc_, err)) return false;
    // The first line is the three ports.
    port_ = other_host_port_ = other_port_ = 0;
    // Ports that the line lacks stay 0 from the reset above.
    sscanf(proc_.first_line.c_str(), "%d %d %d", &port_, &other_host_port_, &other_port_);
    if (port_ <= 0) {
        *err = "the fault server printed no port (" + proc_.first_line +
               "): " + read_text(proc_.stderr_path);
        stop();
        return false;
    }
    return true;
}

void FaultServer::stop() { stop_python_server(&proc_); }

std::string FaultServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FaultServer::other_host_url(const std::string &path) const {
    return "http://[::1]:" + std::to_string(other_host_port_) + path;
}

std::string FaultServer::other_port_url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
}

bool FaultServer::wait_sent(const std::string &tag, int n) const {
    bool ok = false;
    // There is no polling here: this one request blocks until the server answers, and a 2xx status
    // is the result.
    control_get(port_, "/_sent/" + tag + "/" + std::to_string(n), tag, &ok);
    return ok;
}

std::string FaultServer::echoed(const std::string &tag) const {
    bool ok = false;
    std::string text = control_get(port_, "/_echo/" + tag, tag, &ok);
    // An empty string can mean a failed query as well as no echoed request.
    return ok ? text : std::string();
}

namespace {

// One GET over a fresh connection, closed by the server after its answer;
// the body, or "" on any failure. The control paths answer at once.
std::string control_get(int port, const std::string &path, const std::string &tag, bool *ok) {
    *ok = false;
    int fd = tcp_connect("127.0.0.1", port);
    if (fd < 0) return "";
    std::string out;
    {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: " + tag +
                          "\r\nConnection: close\r\n\r\n";
        // With MSG_NOSIGNAL a connection closed by the peer makes send() fail, where SIGPIPE would
        // end the test process.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
        }
    }
    close(fd);
    size_t body = out.find("\r\n\r\n");
    if (out.compare(0, 9, "HTTP/1.0 ") != 0 && out.compare(0, 9, "HTTP/1.1 ") != 0) return "";
    // Must come before the substr() below, since npos + 4 would wrap round to 3. In "HTTP/1.1 204"
    // the status starts at index 9, so its first digit alone decides ok; the body is returned for
    // other statuses too.
    if (body == std::string::npos) return "";
    *ok = out.compare(9, 1, "2") == 0;
    return out.substr(body + 4);
}

}  // namespace

std::vector<SeenRequest> FaultServer::seen(const std::string &tag) const {
    bool ok = false;
    std::string text = control_get(port_, "/_log", tag, &ok);
    std::vector<SeenRequest> out;
    size_t b = 0;
    while (ok && b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        b = e + 1;
        std::vector<std::string> f;
        size_t s = 0;
        // Empty fields are kept, so positions hold. "GET|/p|-|-|-|-|200" gives seven fields, in
        // the order of SeenRequest's members; a line with another number is skipped.
        for (;;) {
            size_t bar = line.find('|', s);
            f.push_back(line.substr(s, bar == std::string::npos ? std::string::npos : bar - s));
            if (bar == std::string::npos) break;
            s = bar + 1;
        }
        if (f.size() != 7) continue;
        out.push_back(SeenRequest{f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return out;
}

bool FaultServer::bump(const std::string &tag) const {
    bool ok = false;
    control_get(port_, "/_bump", tag, &ok);
    return ok;
}

// The counter runs on across bases: in process 42, "a" then "b" give "a-42-1" and "b-42-2".
std::string FaultServer::tag(const std::string &base) {
    static int n = 0;
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

namespace {

FaultServer g_fault;

class FaultEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string err;
        // After a fatal failure here gtest runs no tests but still calls TearDown(), so stop()
        // also runs on a server that did not start.
        if (!g_fault.start(&err)) FAIL() << "cannot start the fault server: " << err;
    }
    void TearDown() override { g_fault.stop(); }
};

// Registered during static initialisation, before RUN_ALL_TESTS(); gtest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new FaultEnvironment);

}  // namespace

FaultServer &fault_server() { return g_fault; }

}  // namespace vn
