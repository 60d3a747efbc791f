/*
 * Supplies the clock, file, socket and child-process helpers that the server fixtures build on.
 * Sockets are opened close-on-exec, and the caller owns a descriptor it gets back. A pid from
 * start_child stays with the caller until stop_child reaps it and resets it to -1. A failed exec
 * is not reported by start_child: it shows up as an early exit of the child, which callers have to
 * watch for while they wait.
 */
#include "process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vn {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_briefly() { poll(nullptr, 0, 5); }

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const void *p, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(p, 1, n, f) == n;
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // a full disk may only show here.
    return fclose(f) == 0 && ok;
}

namespace {

bool ipv4(const std::string &address, int port, sockaddr_in *a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1;
}

}  // namespace

int tcp_bind(const std::string &address, int *port, bool listening) {
    sockaddr_in a;
    if (!ipv4(address, *port, &a)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len = sizeof a;
    // With port 0 the kernel picks the port during bind, so getsockname must read it back into a.
    // On failure *port keeps its old value.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int tcp_connect(const std::string &address, int port) {
    sockaddr_in a;
    if (!ipv4(address, port, &a)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

pid_t start_child(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                  const std::string &netns, std::string *err) {
    // The pointers refer to the strings in argv, which outlive the call. They and ns_path are
    // built before the fork, so the child allocates nothing before exec.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string ns_path = "/run/netns/" + netns;
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the parent
        if (!netns.empty()) {
            // The namespace must be joined before exec so that the program creates its sockets
            // inside it. Exit code 126 marks a failure here, 127 a failed exec.
            int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        }
        // The copies made by dup2 lack the close-on-exec flag, so they survive execv while
        // close-on-exec originals vanish.
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop_child(pid_t *pid, bool term) {
    if (*pid <= 0) return;
    if (term) kill(*pid, SIGTERM);
    const int64_t deadline = now_ms() + 5000;
    int status = 0;
    // waitpid gives 0 only while the child still runs; its pid, or -1 when there is nothing to
    // wait for, ends the loop.
    while (waitpid(*pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(*pid, SIGKILL);
            waitpid(*pid, &status, 0);
            break;
        }
        pause_briefly();
    }
    *pid = -1;
}

}  // namespace vn
