// Running a program of the project (the vorn tool, an example) as a process
// from a test: the exit status and output of one run, and for the tool a
// fixture with a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace vt {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string last_line(const std::string &text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

inline bool is_json_object_line(const std::string &line) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}' &&
           line.find('\n') == std::string::npos;
}

inline std::string join(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs argv[0] with the rest as arguments, standard input from /dev/null,
// standard output and error captured through files in dir.
inline Outcome run_process(std::vector<std::string> argv_s, const std::string &dir) {
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome r;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) return r;
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// As run_process, with standard error on a pseudo-terminal (in raw mode, so
// the bytes arrive as written) whose output lands in err. When interrupt_on
// is not empty, the process gets SIGINT as soon as err contains it. With
// output_too, standard output goes to the terminal as well (and into err).
inline Outcome run_on_terminal(std::vector<std::string> argv_s, const std::string &dir,
                               const std::string &interrupt_on = "", bool output_too = false) {
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0) << "no pseudo-terminal";
    if (master < 0) return r;
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    std::string out_path = dir + "/stdout";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (output_too)
        posix_spawn_file_actions_adddup2(&fa, slave, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    posix_spawn_file_actions_addclose(&fa, slave);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(slave);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) {
        close(master);
        return r;
    }
    // Read until every writer of the terminal is gone (EIO on Linux).
    bool interrupted = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            siginfo_t si{};  // has it exited? (left for waitpid to reap)
            if (waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0)
                continue;
            break;
        }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, size_t(n));
        if (!interrupted && !interrupt_on.empty() &&
            r.err.find(interrupt_on) != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(master);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (!output_too) r.out = slurp(out_path);
    return r;
}

#ifdef VORN_TOOL_PATH
// Each test gets its own directory under /tmp for the payload, traces and
// the captured output.
class ToolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn_tool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    // Runs the tool with args, standard input from /dev/null.
    Outcome run(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {VORN_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, dir_);
    }

    // The same with standard error on a terminal (see run_on_terminal).
    Outcome run_on_terminal(const std::vector<std::string> &args,
                            const std::string &interrupt_on = "", bool output_too = false) const {
        std::vector<std::string> argv = {VORN_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run_on_terminal(argv, dir_, interrupt_on, output_too);
    }

    std::string dir_;
};
#endif  // VORN_TOOL_PATH

}  // namespace vt
