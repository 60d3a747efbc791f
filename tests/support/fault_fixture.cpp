#include "fault_fixture.h"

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

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first executable python3 on PATH, or "".
std::string find_python() {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t b = 0;
    for (;;) {
        size_t e = p.find(':', b);
        std::string dir = p.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!dir.empty()) {
            std::string cand = dir + "/python3";
            if (access(cand.c_str(), X_OK) == 0) return cand;
        }
        if (e == std::string::npos) return "";
        b = e + 1;
    }
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

bool FaultServer::start(std::string *err) {
    const std::string python = find_python();
    if (python.empty()) {
        *err = "python3 is not on PATH; the fault server (" VORN_FAULT_SERVER_PY ") needs it";
        return false;
    }
    if (access(VORN_FAULT_SERVER_PY, R_OK) != 0) {
        *err = std::string("cannot read ") + VORN_FAULT_SERVER_PY;
        return false;
    }
    char tmpl[] = "/tmp/vorn_fault_stderr.XXXXXX";
    int errfd = mkstemp(tmpl);
    if (errfd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        return false;
    }
    stderr_path_ = tmpl;
    // Close-on-exec, so that no other child (the nginx of another fixture)
    // holds the server's stdin open after we close our end.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(errfd);
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(errfd);
        close(in[0]);
        close(in[1]);
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close(errfd);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test process
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(errfd, 2);
        execl(python.c_str(), "python3", VORN_FAULT_SERVER_PY, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(errfd);
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    stdin_fd_ = in[1];

    // The first line is the port; bounded wait for it.
    std::string line;
    const int64_t deadline = now_ms() + 15000;
    bool got_line = false;
    while (!got_line && now_ms() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        int left = int(deadline - now_ms());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        char c;
        ssize_t n = read(out[0], &c, 1);
        if (n <= 0) break;  // exited before printing
        if (c == '\n')
            got_line = true;
        else
            line += c;
    }
    close(out[0]);
    port_ = other_host_port_ = other_port_ = 0;
    if (got_line) sscanf(line.c_str(), "%d %d %d", &port_, &other_host_port_, &other_port_);
    if (port_ <= 0) {
        *err = "the fault server printed no port (" + line + "): " + read_text(stderr_path_);
        stop();
        return false;
    }
    return true;
}

void FaultServer::stop() {
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the server exits at the end of its stdin
    stdin_fd_ = -1;
    if (pid_ > 0) {
        const int64_t deadline = now_ms() + 5000;
        int status = 0;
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
    if (!stderr_path_.empty()) remove(stderr_path_.c_str());
    stderr_path_.clear();
}

std::string FaultServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FaultServer::other_host_url(const std::string &path) const {
    return "http://127.0.0.2:" + std::to_string(other_host_port_) + path;
}

std::string FaultServer::other_port_url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
}

bool FaultServer::wait_sent(const std::string &tag, int n) const {
    bool ok = false;
    control_get(port_, "/_sent/" + tag + "/" + std::to_string(n), tag, &ok);
    return ok;
}

std::string FaultServer::echoed(const std::string &tag) const {
    bool ok = false;
    std::string text = control_get(port_, "/_echo/" + tag, tag, &ok);
    return ok ? text : std::string();
}

namespace {

// One GET over a fresh connection, closed by the server after its answer;
// the body, or "" on any failure. The control paths answer at once.
std::string control_get(int port, const std::string &path, const std::string &tag, bool *ok) {
    *ok = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: " + tag +
                          "\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
        }
    }
    close(fd);
    size_t body = out.find("\r\n\r\n");
    if (out.compare(0, 9, "HTTP/1.0 ") != 0 && out.compare(0, 9, "HTTP/1.1 ") != 0) return "";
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
        if (!g_fault.start(&err)) FAIL() << "cannot start the fault server: " << err;
    }
    void TearDown() override { g_fault.stop(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new FaultEnvironment);

}  // namespace

FaultServer &fault_server() { return g_fault; }

}  // namespace vn
