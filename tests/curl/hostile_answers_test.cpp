// Hostile servers met by every way into the library: the vorn tool as a
// process, the C interface over a transport stack without the cache layer,
// and the same with the layer, in both read strategies. Each row is one
// shape of the fault server (tests/curl/fault_server.py) and what every way
// must make of it: the right bytes, a failure with a given text, or never
// two versions of the resource in one read. The deadline rows time each
// call with a clock against servers far slower than the limit; none waits
// longer than its limit.
#include "fault_fixture.h"
#include "tool_process.h"
#include "vorn_stack.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

// The ways in.
enum class Way { tool, direct_stream, direct_block, layered_stream, layered_block };
constexpr Way kAllWays[] = {Way::tool, Way::direct_stream, Way::direct_block, Way::layered_stream,
                            Way::layered_block};

const char *way_name(Way w) {
    switch (w) {
    case Way::tool: return "vorn cat";
    case Way::direct_stream: return "C, no layer, stream";
    case Way::direct_block: return "C, no layer, block";
    case Way::layered_stream: return "C, layer, stream";
    case Way::layered_block: return "C, layer, block";
    }
    return "?";
}

bool layered(Way w) { return w == Way::layered_stream || w == Way::layered_block; }
bool stream(Way w) { return w == Way::direct_stream || w == Way::layered_stream; }

// Whether a read through the layer's stream windows that meets another
// version fails with "resource changed". Until it does, that one check is
// left out on the layered stream way and on the tool (which reads through
// the windows), and the test ends as skipped, naming what it left out;
// that no read mixes versions is checked on every way regardless.
constexpr bool kWindowsNameAChange = true;

class LeftOut {
public:
    // True when the failure's text is to be checked on w; else notes it.
    bool text_checked(Way w, const std::string &what) {
        bool out = !kWindowsNameAChange && (w == Way::layered_stream || w == Way::tool);
        if (out) names_ += "\n  " + what + " / " + way_name(w);
        return !out;
    }
    // Ends the test as skipped when a check was left out.
    bool any() const { return !names_.empty(); }
    const std::string &names() const { return names_; }

private:
    std::string names_;
};

// What the skipped checks wait for.
constexpr const char *kWindowsWaitFor =
    "the text \"resource changed\" waits for the layer's stream windows to give it; left out:";

#define SKIP_IF_LEFT_OUT(left)                                               \
    do {                                                                     \
        if ((left).any()) GTEST_SKIP() << kWindowsWaitFor << (left).names(); \
    } while (0)

int64_t since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// What one way made of a read.
struct Result {
    bool ok = false;
    std::string bytes;       // delivered, even when the read failed later
    std::string error;       // the failure's text (the tool's standard error)
    int64_t longest_ms = 0;  // the longest call (the tool: the whole process)
};

// What a read asks for.
struct Ask {
    int64_t offset = 0;
    int64_t length = -1;  // -1: to the end
    int total_timeout_ms = 0;
    std::vector<std::string> headers;
};

vorn_stack_options stack_options(Way w, const Ask &ask) {
    vorn_stack_options o{};
    o.layer = layered(w) ? VORN_STACK_LAYER_ON : VORN_STACK_LAYER_OFF;
    o.strategy = stream(w) ? VORN_STACK_STRATEGY_STREAM : VORN_STACK_STRATEGY_BLOCK;
    o.seek_threshold = int64_t(1) << 20;  // as the tool has it: forward seeks read on
    o.network.total_timeout_ms = ask.total_timeout_ms;
    o.network.retry_delay_ms = 10;
    o.network.retry_max_delay_ms = 10;
    return o;
}

// Reads through one handle of s, timing every call (seek and reads of at
// most 16 KiB).
Result read_handle(vorn_stack *s, const std::string &url, const Ask &ask) {
    Result r;
    std::vector<const char *> lines;
    for (const std::string &h : ask.headers) lines.push_back(h.c_str());
    vorn_handle *h = nullptr;
    char err[512] = "";
    if (vorn_stack_open(s, url.c_str(), lines.data(), int(lines.size()), &h, err, sizeof err) !=
        VORN_OK) {
        r.error = err;
        return r;
    }
    auto timed = [&](auto call) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = call();
        r.longest_ms = std::max(r.longest_ms, since_ms(t0));
        return rc;
    };
    // As the tool does: the length first, then the position.
    int64_t length = -1;
    int rc = timed([&] { return vorn_length(h, &length); });
    if (rc == VORN_OK && ask.offset > 0) rc = timed([&] { return vorn_seek(h, ask.offset, 0); });
    std::vector<char> buf(16384);
    while (rc == VORN_OK && (ask.length < 0 || int64_t(r.bytes.size()) < ask.length)) {
        size_t want = buf.size();
        if (ask.length >= 0) want = std::min(want, size_t(ask.length) - r.bytes.size());
        size_t n = 0;
        rc = timed([&] { return vorn_read(h, buf.data(), want, &n); });
        r.bytes.append(buf.data(), n);
        if (rc == VORN_OK && n == 0) break;
    }
    r.ok = rc == VORN_OK;
    if (!r.ok) r.error = vorn_last_error_msg(h);
    // Closing is a call the caller waits for too (a body drained to keep
    // its connection, say).
    timed([&] {
        vorn_close(h);
        return VORN_OK;
    });
    return r;
}

class HostileAnswers : public vt::ToolProcess {
protected:
    void SetUp() override {
        vt::ToolProcess::SetUp();
        ASSERT_TRUE(fault_server().running()) << "the fault server is not running";
    }

    Result read(Way w, const std::string &url, const Ask &ask) const {
        if (w == Way::tool) return read_tool(url, ask);
        vorn_stack_options o = stack_options(w, ask);
        char err[256] = "";
        vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
        EXPECT_NE(s, nullptr) << err;
        if (s == nullptr) return Result{};
        Result r = read_handle(s, url, ask);
        vorn_stack_free(s);
        return r;
    }

    Result read_tool(const std::string &url, const Ask &ask) const {
        std::vector<std::string> args = {"cat"};
        if (ask.total_timeout_ms > 0) {
            args.push_back("--timeout");
            args.push_back(std::to_string(ask.total_timeout_ms));
        }
        if (ask.offset > 0) {
            args.push_back("--offset");
            args.push_back(std::to_string(ask.offset));
        }
        if (ask.length >= 0) {
            args.push_back("--length");
            args.push_back(std::to_string(ask.length));
        }
        for (const std::string &h : ask.headers) {
            args.push_back("--header");
            args.push_back(h);
        }
        args.push_back(url);
        auto t0 = std::chrono::steady_clock::now();
        vt::Outcome o = run(args);
        Result r;
        r.longest_ms = since_ms(t0);
        r.ok = o.status == 0;
        r.bytes = o.out;
        r.error = o.err;
        return r;
    }
};

// Writes all of n bytes; false when the pipe broke.
bool put(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes unless the deadline passes first.
bool take(int fd, void *p, size_t n, std::chrono::steady_clock::time_point deadline) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, int(left)) <= 0) return false;
        ssize_t r = ::read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

// Runs body in a child process (its own process group, so a tool it starts
// goes with it) and gives up on it after give_up_ms: a read the library
// fails to bound ends the row as too slow instead of holding the suite.
template <class Body>
Result bounded(int64_t give_up_ms, Body body) {
    int fds[2];
    if (pipe(fds) != 0) return Result{};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        Result r = body();
        int64_t head[4] = {r.ok, r.longest_ms, int64_t(r.bytes.size()), int64_t(r.error.size())};
        bool sent = put(fds[1], head, sizeof head) && put(fds[1], r.bytes.data(), r.bytes.size()) &&
                    put(fds[1], r.error.data(), r.error.size());
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    const auto deadline = t0 + std::chrono::milliseconds(give_up_ms);
    int64_t head[4] = {0, 0, 0, 0};
    bool done = pid > 0 && take(fds[0], head, sizeof head, deadline);
    if (done) {
        r.ok = head[0] != 0;
        r.longest_ms = head[1];
        r.bytes.resize(size_t(head[2]));
        r.error.resize(size_t(head[3]));
        done = take(fds[0], r.bytes.data(), r.bytes.size(), deadline) &&
               take(fds[0], r.error.data(), r.error.size(), deadline);
    }
    if (!done) {
        r = Result{};
        r.longest_ms = since_ms(t0);
        r.error = "still running after " + std::to_string(r.longest_ms) + " ms; given up";
    }
    if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return r;
}

// Where bytes first differ from the fault server's resource at offset, or
// -1 when they all match. version -1 stands for the plain resource.
int64_t first_wrong(const std::string &bytes, int64_t offset, int version = -1) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        int64_t at = offset + int64_t(i);
        unsigned char want =
            version < 0 ? FaultServer::byte_at(at) : FaultServer::byte_at(at, version);
        if (static_cast<unsigned char>(bytes[i]) != want) return int64_t(i);
    }
    return -1;
}

// The /res version every byte comes from, or -1 when the bytes come from
// more than one (or from none of the first 16). Empty bytes are version 0.
int one_version(const std::string &bytes, int64_t offset) {
    for (int v = 0; v < 16; ++v)
        if (first_wrong(bytes, offset, v) < 0) return v;
    return -1;
}

// A tag for the X-Test header of one run, so counts and versions on the
// server are its own.
std::string tag_line(const std::string &base) { return "X-Test: " + FaultServer::tag(base); }

// Rows whose way must end with the right bytes or with a failure naming
// what went wrong.
TEST_F(HostileAnswers, EveryWayReadsRightOrFailsSaying) {
    struct Row {
        const char *what;
        std::string path;
        int64_t size;
        const char *fails_with;  // nullptr: every byte right
    };
    const Row rows[] = {
        // A 206 that ends before the asked end is kept and the rest asked for.
        {"206s capped at 1000 bytes", "/cap/1000/50000", 50000, nullptr},
        {"206s capped at 4095 bytes", "/cap/4095/50000", 50000, nullptr},
        // A header block cut by the close is a broken connection: retried,
        // and failed when it never ends.
        {"status line, then the close; once", "/res/20000?fail=headcut&times=1&headlines=1", 20000,
         nullptr},
        {"header block cut after a line; once", "/res/20000?fail=headcut&times=1", 20000, nullptr},
        {"status line, then the close; always", "/res/20000?fail=headcut&times=1000&headlines=1",
         20000, "connection closed inside the answer's headers"},
        {"header block cut after a line; always", "/res/20000?fail=headcut&times=1000", 20000,
         "connection closed inside the answer's headers"},
        // Two Content-Length lines: the same twice is fine, two values fail,
        // whichever comes last.
        {"Content-Length twice, the same", "/lengths/same/20000", 20000, nullptr},
        {"Content-Length twice, the larger first", "/lengths/conflict/20000", 20000,
         "conflicting Content-Length"},
        {"Content-Length twice, the smaller last", "/lengths/conflict-after/20000", 20000,
         "conflicting Content-Length"},
    };
    for (const Row &row : rows) {
        for (Way w : kAllWays) {
            SCOPED_TRACE(std::string(row.what) + " / " + way_name(w));
            Ask ask;
            ask.headers = {tag_line("hostile")};
            Result r = read(w, fault_server().url(row.path), ask);
            if (row.fails_with == nullptr) {
                EXPECT_TRUE(r.ok) << r.error;
                EXPECT_EQ(int64_t(r.bytes.size()), row.size);
                EXPECT_EQ(first_wrong(r.bytes, 0), -1);
            } else {
                EXPECT_FALSE(r.ok) << r.bytes.size() << " bytes and success";
                EXPECT_NE(r.error.find(row.fails_with), std::string::npos) << r.error;
                EXPECT_LT(int64_t(r.bytes.size()), row.size);
                EXPECT_EQ(first_wrong(r.bytes, 0), -1);
            }
        }
    }
}

// A server whose ETag changes under its readers: a read either fails with
// "resource changed" or delivers bytes of one version only, what it
// delivered before failing included.
TEST_F(HostileAnswers, NoReadMixesVersions) {
    struct Row {
        const char *what;
        std::string path;
    };
    const Row rows[] = {
        {"a new version each GET, conditionals ignored", "/res/300000?flip=1&conditionals=0"},
        {"a new version each GET, conditionals honoured", "/res/300000?flip=1"},
        {"a new version each GET, weak ETags ignored",
         "/res/300000?flip=1&conditionals=0"
         "&validator=weak"},
        {"a new version each GET, Last-Modified only",
         "/res/300000?flip=1&conditionals=0"
         "&validator=lm"},
    };
    LeftOut left;
    for (const Row &row : rows) {
        for (Way w : kAllWays) {
            SCOPED_TRACE(std::string(row.what) + " / " + way_name(w));
            Ask ask;
            ask.headers = {tag_line("flip")};
            Result r = read(w, fault_server().url(row.path), ask);
            EXPECT_GE(one_version(r.bytes, 0), 0)
                << "mixed versions in " << r.bytes.size() << " bytes";
            if (r.ok) {
                EXPECT_EQ(r.bytes.size(), 300000u);
            } else if (left.text_checked(w, row.what)) {
                EXPECT_NE(r.error.find("resource changed"), std::string::npos) << r.error;
            }
        }
    }
    SKIP_IF_LEFT_OUT(left);
}

// The validator of an open handle, or of blocks the layer holds, outlives
// reads of many other URLs on the same stack: after 40 of them and a new
// version, a read is refused rather than served from both versions.
TEST_F(HostileAnswers, VersionsHoldPastReadsOfOtherUrls) {
    const Way ways[] = {Way::direct_stream, Way::direct_block, Way::layered_stream,
                        Way::layered_block};
    LeftOut left;
    for (Way w : ways) {
        SCOPED_TRACE(way_name(w));
        const std::string tag = FaultServer::tag("many-urls");
        const std::string url = fault_server().url("/res/300000?conditionals=0");
        Ask ask;
        ask.headers = {"X-Test: " + tag};
        vorn_stack_options o = stack_options(w, ask);
        vorn_stack *s = vorn_stack_new(&o, nullptr, 0);
        ASSERT_NE(s, nullptr);
        std::vector<const char *> lines = {ask.headers[0].c_str()};
        vorn_handle *h = nullptr;
        ASSERT_EQ(vorn_stack_open(s, url.c_str(), lines.data(), 1, &h, nullptr, 0), VORN_OK);
        std::string first(8192, '\0');
        size_t n = 0;
        ASSERT_EQ(vorn_read_at(h, 0, first.data(), first.size(), &n), VORN_OK)
            << vorn_last_error_msg(h);
        ASSERT_EQ(one_version(first.substr(0, n), 0), 0);
        // Without the layer the same handle reads on; with it a new handle
        // finds the first one's blocks in the layer.
        if (layered(w)) {
            vorn_close(h);
            h = nullptr;
        }
        for (int i = 0; i < 40; ++i) {
            Ask other;
            other.length = 4096;
            Result r =
                read_handle(s, fault_server().url("/ok/5000?other=" + std::to_string(i)), other);
            ASSERT_TRUE(r.ok) << r.error;
        }
        ASSERT_TRUE(fault_server().bump(tag));
        if (h == nullptr) {
            ASSERT_EQ(vorn_stack_open(s, url.c_str(), lines.data(), 1, &h, nullptr, 0), VORN_OK);
        }
        std::string all(300000, '\0');
        size_t got = 0;
        int rc = vorn_read_at(h, 0, all.data(), all.size(), &got);
        all.resize(got);
        EXPECT_GE(one_version(all, 0), 0) << "mixed versions in " << got << " bytes";
        if (rc != VORN_OK && left.text_checked(w, "40 other URLs")) {
            EXPECT_NE(std::string(vorn_last_error_msg(h)).find("resource changed"),
                      std::string::npos)
                << vorn_last_error_msg(h);
        }
        vorn_close(h);
        vorn_stack_free(s);
    }
    SKIP_IF_LEFT_OUT(left);
}

// Two callers with other Authorization lines on one URL keep a validator
// each: neither is refused as changed, and no request carries If-Match with
// the other caller's ETag.
TEST_F(HostileAnswers, ValidatorsAreKeptPerCaller) {
    const Way ways[] = {Way::direct_stream, Way::direct_block, Way::layered_stream,
                        Way::layered_block};
    for (Way w : ways) {
        SCOPED_TRACE(way_name(w));
        const std::string tag = FaultServer::tag("per-user");
        const std::string url = fault_server().url("/per-user/" + tag + "/200000");
        vorn_stack_options o = stack_options(w, Ask{});
        vorn_stack *s = vorn_stack_new(&o, nullptr, 0);
        ASSERT_NE(s, nullptr);
        const std::string auth[2] = {"Authorization: Bearer first", "Authorization: Bearer second"};
        vorn_handle *h[2] = {nullptr, nullptr};
        for (int i = 0; i < 2; ++i) {
            const char *line = auth[i].c_str();
            ASSERT_EQ(vorn_stack_open(s, url.c_str(), &line, 1, &h[i], nullptr, 0), VORN_OK);
        }
        // Interleaved reads at places far apart, so each is a request of its own.
        for (int64_t at : {int64_t(0), int64_t(100000), int64_t(180000)}) {
            for (int i = 0; i < 2; ++i) {
                std::string buf(8192, '\0');
                size_t n = 0;
                ASSERT_EQ(vorn_read_at(h[i], at, buf.data(), buf.size(), &n), VORN_OK)
                    << auth[i] << ": " << vorn_last_error_msg(h[i]);
                buf.resize(n);
                EXPECT_EQ(first_wrong(buf, at), -1);
            }
        }
        for (vorn_handle *x : h) vorn_close(x);
        vorn_stack_free(s);
        // Each caller's requests carry its own If-Match, if any.
        std::map<std::string, std::set<std::string>> matches;  // Authorization -> If-Match
        std::istringstream text(fault_server().echoed(tag));
        std::string line, who, match;
        auto flush = [&] {
            if (!who.empty() && !match.empty()) matches[who].insert(match);
            who.clear();
            match.clear();
        };
        while (std::getline(text, line)) {
            if (line.empty()) flush();
            if (line.rfind("Authorization: ", 0) == 0) who = line.substr(15);
            if (line.rfind("If-Match: ", 0) == 0) match = line.substr(10);
        }
        flush();
        for (const auto &m : matches) EXPECT_EQ(m.second.size(), 1u) << m.first;
        if (matches.size() == 2) {
            EXPECT_NE(*matches.begin()->second.begin(), *matches.rbegin()->second.begin());
        }
    }
}

// total_timeout_ms bounds each call a caller makes, block fills, drains
// and the layer's blocks included: against a drip far slower than the
// limit, every seek and read ends by the limit plus a second (the tool: its
// open and one read).
TEST_F(HostileAnswers, EachCallEndsByItsLimit) {
    constexpr int kLimitMs = 2000;
    struct Row {
        const char *what;
        std::string path;
        int64_t offset, length;
    };
    const Row rows[] = {
        // 50 bytes are 5 s away; a block fill or the layer's block far more.
        {"10 bytes/s, 50 bytes from the start", "/drip/100000?every=100", 0, 50},
        // A 200 to a ranged request, 60000 bytes before the ones asked for.
        {"refused range at 5 KB/s, 50 bytes at 60000", "/drip/100000?every=100&bytes=500&range=0",
         60000, 50},
    };
    for (const Row &row : rows) {
        for (Way w : kAllWays) {
            SCOPED_TRACE(std::string(row.what) + " / " + way_name(w));
            Ask ask;
            ask.offset = row.offset;
            ask.length = row.length;
            ask.total_timeout_ms = kLimitMs;
            ask.headers = {tag_line("deadline")};
            const int64_t bound = w == Way::tool ? 2 * kLimitMs + 1000 : kLimitMs + 1000;
            const std::string url = fault_server().url(row.path);
            Result r = bounded(bound + 5000, [&] { return read(w, url, ask); });
            EXPECT_LE(r.longest_ms, bound) << (r.ok ? "success" : r.error);
            EXPECT_EQ(first_wrong(r.bytes, row.offset), -1);
        }
    }
}

}  // namespace
