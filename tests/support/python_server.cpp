/*
 * Finds python3, runs a server script with pipes on its standard input and output, and returns
 * once the script has printed a full line. That line is kept in first_line, and standard error
 * goes to a temporary file that is quoted when start-up fails. The open write end of the input
 * pipe is what keeps the server running, so stop_python_server closes it before waiting. Failures
 * after the temporary file is made go through that same function, which copes with a partly filled
 * struct.
 */
#include "python_server.h"

#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace vn {

std::string find_python() {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t b = 0;;) {
        size_t e = p.find(':', b);
        // For "/a::/b" the pieces are "/a", "" and "/b"; the empty one is skipped.
        std::string dir = p.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!dir.empty()) {
            std::string cand = dir + "/python3";
            if (access(cand.c_str(), X_OK) == 0) return cand;
        }
        if (e == std::string::npos) return "";
        b = e + 1;
    }
}

bool start_python_server(const std::string &script, const std::vector<std::string> &args,
                         PythonServer *s, std::string *err) {
    *s = PythonServer{};
    const std::string python = find_python();
    if (python.empty()) {
        *err = "python3 is not on PATH; the server " + script + " needs it";
        return false;
    }
    if (access(script.c_str(), R_OK) != 0) {
        *err = "cannot read " + script;
        return false;
    }
    char tmpl[] = "/tmp/vorn_server_stderr.XXXXXX";
    int errfd = mkstemp(tmpl);
    if (errfd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        return false;
    }
    s->stderr_path = tmpl;
    // Close-on-exec, so that no other child (the nginx of another fixture)
    // holds the server's stdin open after we close our end.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        // When the second pipe2 fails, the first pair is already open; the -1 initial values tell
        // which descriptors to close.
        for (int fd : {errfd, in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
        stop_python_server(s);
        return false;
    }
    std::vector<std::string> argv = {python, script};
    argv.insert(argv.end(), args.begin(), args.end());
    s->pid = start_child(argv, in[0], out[1], errfd, "", err);
    close(errfd);
    close(in[0]);
    // Our copy of the write end must go, or read would never see end of file when the server exits
    // and the wait would run to its deadline.
    close(out[1]);
    // Stored before the pid check so that stop_python_server closes it on failure too.
    s->stdin_fd = in[1];
    if (s->pid < 0) {
        close(out[0]);
        stop_python_server(s);
        return false;
    }
    const int64_t deadline = now_ms() + 20000;
    bool got_line = false;
    while (!got_line && now_ms() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        int left = int(deadline - now_ms());
        // A timeout or an interrupted poll goes back to the loop condition, which checks the
        // deadline.
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        char c;
        // One byte at a time, so nothing beyond the newline is consumed.
        if (read(out[0], &c, 1) <= 0) break;  // exited before printing
        if (c == '\n')
            got_line = true;
        else
            s->first_line += c;
    }
    close(out[0]);
    if (!got_line) {
        *err =
            script + " printed no first line (" + s->first_line + "): " + read_text(s->stderr_path);
        stop_python_server(s);
        return false;
    }
    return true;
}

void stop_python_server(PythonServer *s) {
    if (s->stdin_fd >= 0) close(s->stdin_fd);  // the server exits at the end of its stdin
    s->stdin_fd = -1;
    // No SIGTERM is sent, as the closed input is the request to stop; SIGKILL follows if the
    // server has not ended within 5 s.
    stop_child(&s->pid, false);
    if (!s->stderr_path.empty()) remove(s->stderr_path.c_str());
    s->stderr_path.clear();
}

}  // namespace vn
