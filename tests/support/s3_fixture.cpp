/*
 * Runs the Python S3 store as a child process and reads back what it logged. start() makes an
 * empty log file, passes its path to the server and takes two port numbers from the server's first
 * output line; the endpoint methods build URLs from those ports. seen() reads the log again from
 * its beginning on each call and picks the fields out by text search, not with a JSON parser.
 * stop() deletes the log, so seen() has to be called before it.
 */
#include "s3_fixture.h"

#include "process.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#ifndef VORN_S3_SERVER_PY
#error "VORN_S3_SERVER_PY must name tests/s3/s3_server.py"
#endif

namespace vs3 {
namespace {

// The strings of a JSON array of strings, as the log writes it.
std::vector<std::string> strings_of(const std::string &array) {
    std::vector<std::string> out;
    // a is an opening quote and b its closing one; a = b makes the next search begin after the
    // pair.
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
    // The 4 covers two quotes, the colon and the space: for status, at moves 10 characters, to the
    // start of the value.
    at += name.size() + 4;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    if (line[at] == '[') return line.substr(at, line.find(']', at) - at + 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

}  // namespace

bool S3Store::start(const std::vector<std::string> &args, std::string *err) {
    char log_tmpl[] = "/tmp/vorn_s3_log.XXXXXX";
    int logfd = mkstemp(log_tmpl);
    if (logfd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        return false;
    }
    // mkstemp has created the file, so only its unique name is needed from here.
    close(logfd);
    log_path_ = log_tmpl;
    std::vector<std::string> all = {"--log", log_path_};
    all.insert(all.end(), args.begin(), args.end());
    if (!vn::start_python_server(VORN_S3_SERVER_PY, all, &proc_, err)) {
        stop();
        return false;
    }
    if (sscanf(proc_.first_line.c_str(), "PORTS %d %d", &port_, &plain_port_) != 2) {
        *err = "the store printed no ports (" + proc_.first_line +
               "): " + vn::read_text(proc_.stderr_path);
        stop();
        return false;
    }
    return true;
}

void S3Store::stop() {
    vn::stop_python_server(&proc_);
    // An empty path means there is no log to remove, as when the destructor follows an explicit
    // stop().
    if (!log_path_.empty()) remove(log_path_.c_str());
    log_path_.clear();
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
    std::istringstream in(vn::read_text(log_path_));
    for (std::string line; std::getline(in, line);) {
        Seen s;
        s.listener = field(line, "listener");
        s.method = field(line, "method");
        s.path = field(line, "path");
        s.code = field(line, "code");
        // A line without a status gives an empty field, which atoi turns into 0.
        s.status = atoi(field(line, "status").c_str());
        s.credentials = strings_of(field(line, "credentials"));
        out.push_back(s);
    }
    return out;
}

}  // namespace vs3
