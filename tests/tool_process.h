// Running a program of the project (the vorn tool, an example) as a process
// from a test: the exit status and output of one run, and for the tool a
// fixture with a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
    int status = -1;   // exit status, or 128 + signal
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

    std::string dir_;
};
#endif  // VORN_TOOL_PATH

}  // namespace vt
