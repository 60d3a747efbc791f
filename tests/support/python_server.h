// A test server written in Python (the fault server, the S3-compatible
// store): started with python3 from PATH, its first line of output read
// with a bounded wait, stopped by closing its standard input, at the end of
// which such a server exits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vn {

struct PythonServer {
    pid_t pid = -1;
    int stdin_fd = -1;        // our end of the server's standard input
    std::string stderr_path;  // where its standard error goes
    std::string first_line;   // what it printed first, without the newline
};

// The first executable python3 on PATH, or "".
std::string find_python();

// Starts python3 SCRIPT ARGS... and waits (at most 20 s) for its first line.
// False with *err (the server's standard error included) when it cannot
// start or prints nothing; *s is then stopped.
bool start_python_server(const std::string &script, const std::vector<std::string> &args,
                         PythonServer *s, std::string *err);
// Closes its standard input, waits for it to end (SIGKILL after 5 s), and
// removes its standard error's file.
void stop_python_server(PythonServer *s);

}  // namespace vn
