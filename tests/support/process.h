// Starting and stopping the helper processes of tests and benchmarks (the
// private nginx, the fault server): a child that never outlives the process
// that started it, stopped with a bounded wait; and the small socket and
// clock helpers their start-up waits need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vn {

int64_t now_ms();                                // CLOCK_MONOTONIC
void pause_briefly();                            // 5 ms, between two attempts of a bounded poll
std::string read_text(const std::string &path);  // "" when unreadable
bool write_file(const std::string &path, const void *p, size_t n);

// An IPv4 TCP socket bound on address at *port (0: a free port, and *port
// then says which), listening when asked; -1 on failure.
int tcp_bind(const std::string &address, int *port, bool listening);
// A TCP connection to address:port, or -1.
int tcp_connect(const std::string &address, int port);

// Starts argv[0] (a path) with arguments argv as a child that is killed
// when this process dies. Its standard input, output and error are in_fd,
// out_fd and err_fd (-1: this process's own); with netns set it runs in
// the network namespace /run/netns/NETNS. Returns its pid, or -1 with *err.
pid_t start_child(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                  const std::string &netns, std::string *err);
// Ends the child *pid (nothing when it is <= 0): SIGTERM first when term,
// then a wait of at most 5 s before SIGKILL. Sets *pid to -1.
void stop_child(pid_t *pid, bool term);

}  // namespace vn
