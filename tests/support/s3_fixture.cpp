#include "s3_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef VORN_S3_SERVER_PY
#error "VORN_S3_SERVER_PY must name tests/s3/s3_server.py"
#endif

namespace vs3 {
namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The strings of a JSON array of strings, as the log writes it.
std::vector<std::string> strings_of(const std::string &array) {
    std::vector<std::string> out;
    for (size_t a = array.find('"'); a != std::string::npos; a = array.find('"', a + 1)) {
        size_t b = array.find('"', a + 1);
        if (b == std::string::npos) break;
        out.push_back(array.substr(a + 1, b - a - 1));
        a = b;
    }
    return out;
}

// The value of "name": in one log line (a string without quotes, a number,
// or a list's text).
std::string field(const std::string &line, const std::string &name) {
    size_t at = line.find("\"" + name + "\": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    if (line[at] == '[') return line.substr(at, line.find(']', at) - at + 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

}  // namespace

std::string find_python() {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t b = 0;;) {
        size_t e = p.find(':', b);
        std::string cand = p.substr(b, e == std::string::npos ? std::string::npos : e - b);
        cand += "/python3";
        if (access(cand.c_str(), X_OK) == 0) return cand;
        if (e == std::string::npos) return "";
        b = e + 1;
    }
}

bool S3Store::start(const std::vector<std::string> &args, std::string *err) {
    const std::string python = find_python();
    if (python.empty()) {
        *err = "python3 is not on PATH";
        return false;
    }
    char log_tmpl[] = "/tmp/vorn_s3_log.XXXXXX", err_tmpl[] = "/tmp/vorn_s3_stderr.XXXXXX";
    int logfd = mkstemp(log_tmpl), errfd = mkstemp(err_tmpl);
    if (logfd >= 0) close(logfd);
    if (logfd < 0 || errfd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        if (errfd >= 0) close(errfd);
        return false;
    }
    log_path_ = log_tmpl;
    stderr_path_ = err_tmpl;
    std::vector<std::string> argv_s = {"python3", VORN_S3_SERVER_PY, "--log", log_path_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        close(errfd);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test process
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(errfd, 2);
        execv(python.c_str(), argv.data());
        _exit(127);
    }
    close(errfd);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    pid_ = pid;
    stdin_fd_ = in[1];

    std::string line;
    const int64_t deadline = now_ms() + 20000;
    for (bool done = false; !done && now_ms() < deadline;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) <= 0) break;  // exited before printing
        if (c == '\n')
            done = true;
        else
            line += c;
    }
    close(out[0]);
    if (sscanf(line.c_str(), "PORTS %d %d", &port_, &plain_port_) != 2) {
        *err = "the store printed no ports (" + line + "): " + read_text(stderr_path_);
        stop();
        return false;
    }
    return true;
}

void S3Store::stop() {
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
    for (std::string *p : {&log_path_, &stderr_path_}) {
        if (!p->empty()) remove(p->c_str());
        p->clear();
    }
}

std::string S3Store::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string S3Store::plain_endpoint() const {
    return "http://127.0.0.1:" + std::to_string(plain_port_);
}
std::string S3Store::virtual_endpoint() const {
    return "http://localhost:" + std::to_string(port_);
}

std::vector<Seen> S3Store::seen() const {
    std::vector<Seen> out;
    std::istringstream in(read_text(log_path_));
    for (std::string line; std::getline(in, line);) {
        Seen s;
        s.listener = field(line, "listener");
        s.method = field(line, "method");
        s.path = field(line, "path");
        s.code = field(line, "code");
        s.status = atoi(field(line, "status").c_str());
        s.credentials = strings_of(field(line, "credentials"));
        out.push_back(s);
    }
    return out;
}

}  // namespace vs3
