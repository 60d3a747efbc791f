// The vorn command-line tool, run as a process: output bytes, exit statuses,
// error lines and what it must never print.
#include "progress.h"
#include "script_transport.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::is_json_object_line;
using vt::join;
using vt::last_line;
using vt::Outcome;
using vt::slurp;

class ToolTest : public vt::ToolProcess {};

// --- cat -----------------------------------------------------------------

struct CatCase {
    std::vector<std::string> options;
    size_t offset;
    int64_t length;  // -1: to the end
};

TEST_F(ToolTest, CatWritesExactlyTheRequestedBytes) {
    const std::string payload = vt::pattern(300000, 5);
    const std::string file = write("payload.bin", payload);
    const CatCase cases[] = {
        {{"--strategy", "stream"}, 0, -1},
        {{"--strategy", "block"}, 0, -1},
        {{"--strategy", "stream"}, 12345, 100000},
        {{"--strategy", "block"}, 12345, 100000},
        // Small blocks through the cache: every read comes back short.
        {{"--strategy", "block", "--cache-size", "4096", "--bypass", "0"}, 1, 50000},
        {{"--strategy", "block", "--cache-size", "0"}, 299000, 5000},  // runs past the end
        {{"--strategy", "stream"}, 299000, 5000},
        {{"--strategy", "stream"}, 777, 0},
        {{"--strategy", "stream", "--fake-flags", "trickle"}, 100, 3000},
        {{"--strategy", "block", "--fake-flags", "trickle"}, 100, 20000},
    };
    for (const CatCase &c : cases) {
        std::vector<std::string> args = {"cat", "--fake-file", file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (c.offset != 0) args.insert(args.end(), {"--offset", std::to_string(c.offset)});
        if (c.length >= 0) args.insert(args.end(), {"--length", std::to_string(c.length)});
        args.push_back("mem:payload");
        Outcome r = run(args);
        SCOPED_TRACE(join(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want =
            payload.substr(c.offset, c.length < 0 ? std::string::npos : size_t(c.length));
        ASSERT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want) << "bytes differ";
    }
}

TEST_F(ToolTest, CatGeneratedPayloadIsTheSameAtEveryOffset) {
    Outcome whole = run({"cat", "--fake-size", "5000", "mem:gen"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.out.size(), 5000u);
    // Not a short cycle: a range read from the wrong offset would show.
    EXPECT_NE(whole.out.substr(0, 256), whole.out.substr(256, 256));

    Outcome part = run({"cat", "--fake-size", "5000", "--strategy", "block", "--offset", "1234",
                        "--length", "100", "--report", "mem:gen"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out, whole.out.substr(1234, 100));
    // --report: the JSON report alone on standard error.
    EXPECT_TRUE(is_json_object_line(last_line(part.err))) << part.err;
    EXPECT_NE(part.err.find("\"bytes_delivered\":100,"), std::string::npos) << part.err;

    Outcome deflt = run({"cat", "mem:gen"});
    ASSERT_EQ(deflt.status, 0) << deflt.err;
    EXPECT_EQ(deflt.out.size(), size_t(1) << 20);
    EXPECT_EQ(deflt.out.substr(0, 5000), whole.out);
}

TEST_F(ToolTest, CatFailsWhenTheBodyEndsBeforeTheResource) {
    const std::string payload = vt::pattern(10000, 9);
    Outcome r = run(
        {"cat", "--fake-file", write("p.bin", payload), "--fake-flags", "truncate", "mem:short"});
    EXPECT_EQ(r.status, 1);
    // Each cut body is followed by a request for the rest, until one brings
    // nothing: the simulated server halves every body, so all but the last
    // byte arrive, and what did arrive is still written.
    EXPECT_EQ(r.out.size(), 9999u);
    EXPECT_TRUE(r.out == payload.substr(0, 9999));
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

// --- replay --------------------------------------------------------------

// Expected delivery of a trace on an honest server: whole reads clipped at
// the end; read_at leaves the position alone in block mode only.
struct Model {
    const std::string &data;
    bool block;
    int64_t pos = 0;
    std::string out;
    void take(int64_t at, int64_t len) {
        int64_t size = int64_t(data.size());
        int64_t n = std::max<int64_t>(0, std::min(len, size - at));
        if (n > 0) out += data.substr(size_t(at), size_t(n));
        pos = at + n;
    }
    void read(int64_t len) { take(pos, len); }
    void read_at(int64_t at, int64_t len) {
        int64_t keep = pos;
        take(at, len);
        if (block) pos = keep;
    }
};

TEST_F(ToolTest, ReplayOutIsTheConcatenationOfDeliveredBytes) {
    const std::string payload = vt::pattern(200000, 3);
    const std::string file = write("p.bin", payload);
    const std::string trace = write("trace.txt",
                                    "# warm-up\n"
                                    "read_at 100 50\n"
                                    "\n"
                                    "read 30   # continues after the read_at in stream mode\n"
                                    "   seek 5000 set\n"
                                    "read 9000\n"
                                    "seek -3000 cur\n"
                                    "read 10\n"
                                    "seek -40 end\n"
                                    "read 100\n"
                                    "read_at 199990 64\n"
                                    "seek 150000 0\n"
                                    "read 20000\n");
    for (bool block : {false, true}) {
        Model m{payload, block};
        m.read_at(100, 50);
        m.read(30);
        m.pos = 5000;
        m.read(9000);
        m.pos -= 3000;
        m.read(10);
        m.pos = 200000 - 40;
        m.read(100);
        m.read_at(199990, 64);
        m.pos = 150000;
        m.read(20000);

        const std::string out = path(block ? "block.out" : "stream.out");
        Outcome r = run({"replay", "--strategy", block ? "block" : "stream", "--out", out,
                         "--fake-file", file, trace, "mem:trace"});
        SCOPED_TRACE(block ? "block" : "stream");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got = slurp(out);
        ASSERT_EQ(got.size(), m.out.size());
        EXPECT_TRUE(got == m.out) << "bytes differ";
        std::string report = last_line(r.out);
        EXPECT_TRUE(is_json_object_line(report)) << r.out;
        EXPECT_NE(report.find("\"strategy\":" + std::string(block ? "0" : "1")), std::string::npos)
            << report;
        EXPECT_NE(report.find("\"bytes_delivered\":" + std::to_string(m.out.size()) + ","),
                  std::string::npos)
            << report;
    }
}

TEST_F(ToolTest, ReplayRefusesABadTraceLineBeforeAnyRequest) {
    struct Case {
        const char *bad_line;
        const char *why;
    };
    const Case cases[] = {
        {"fetch 10", "unknown operation"},
        {"read", "missing LEN"},
        {"read 10 20", "extra token"},
        {"read 12x", "garbage number"},
        {"read -5", "negative length"},
        {"read_at -1 10", "negative offset"},
        {"read_at 10", "missing LEN"},
        {"seek 10 3", "bad whence"},
        {"seek ten 0", "garbage offset"},
        {"seek 10", "missing whence"},
        {"read 99999999999999999999999", "overflow"},
        {"read 1000000000000", "absurd buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bad_line) + " (" + c.why + ")");
        // The bad line comes after good ones, on line 4.
        std::string trace = write(
            "t.txt", std::string("read 10\n# note\nseek 0 set\n") + c.bad_line + "\nread 1\n");
        const std::string out = path("never.out");
        Outcome r = run({"replay", "--out", out, trace, "mem:x"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");  // nothing was performed
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(ToolTest, ReplayStopsAtAFailingCallAndStillReports) {
    std::string trace = write("t.txt", "read 10\nread 10\n");
    Outcome r = run({"replay", "--fake-flags", "not_found", trace, "mem:x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not_found (HTTP 404)"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("line 2"), std::string::npos) << r.out;
    std::string report = last_line(r.out);
    EXPECT_TRUE(is_json_object_line(report)) << r.out;
    EXPECT_NE(report.find("\"last_error_name\":\"not_found\""), std::string::npos) << report;
}

// Every option must reach the handle; the report shows it did.
TEST_F(ToolTest, OptionsReachTheHandle) {
    struct Case {
        std::vector<std::string> options;
        const char *trace;
        std::vector<std::string> in_report;
    };
    const Case cases[] = {
        {{},
         "read 10\nseek 20 set\nread 10\n",
         {"\"strategy\":1,", "\"bytes_discarded\":10,", "\"reopens\":1"}},
        {{"--seek-threshold", "0"},
         "read 10\nseek 20 set\nread 10\n",
         {"\"bytes_discarded\":0,", "\"reopens\":2"}},
        {{"--strategy", "block"},
         "read 10\nread 10\n",
         {"\"strategy\":0,", "\"cache_hits\":2,", "\"cache_misses\":1,"}},
        {{"--strategy", "block", "--cache-size", "0"},
         "read 10\nread 10\n",
         {"\"cache_hits\":0,", "\"cache_misses\":2,", "\"requests\":2,"}},
        {{"--strategy", "block", "--bypass", "5"},
         "read 10\n",
         {"\"cache_hits\":0,", "\"cache_misses\":1,", "\"bytes_fetched\":10,"}},
        {{"--strategy", "block", "--cache-size", "100"},
         "read 10\n",
         {"\"bytes_fetched\":100,", "\"cache_hits\":1,"}},
    };
    std::string trace_path = path("t.txt");
    for (const Case &c : cases) {
        write("t.txt", c.trace);
        std::vector<std::string> args = {"replay"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {trace_path, "mem:x"});
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string report = last_line(r.out);
        for (const std::string &frag : c.in_report)
            EXPECT_NE(report.find(frag), std::string::npos) << frag << " not in " << report;
    }
}

// --- exit statuses ------------------------------------------------------------

TEST_F(ToolTest, ExitStatusesAndErrorLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *in_stderr;
        bool hint;  // a line pointing at --help follows the error line
    };
    const std::string missing = path("no-such-file");
    const Case cases[] = {
        // A failing library call: one line naming the error and its message.
        {{"cat", "--fake-flags", "not_found", "mem:x"}, 1, "not_found (HTTP 404)", false},
        {{"cat", "--fake-flags", "dns_fail,trickle", "mem:x"}, 1, "dns (fake: DNS failure)", false},
        {{"cat", "--fake-flags", "256", "mem:x"}, 1, "timeout (fake: timeout)", false},
        {{"cat", "--strategy", "block", "--cache-size", "3000000000", "mem:x"},
         1,
         "invalid_arg",
         false},
        // Bad usage.
        {{}, 2, "no command", true},
        {{"frobnicate", "mem:x"}, 2, "unknown command", true},
        {{"cat"}, 2, "cat needs URL", true},
        {{"cat", "mem:a", "mem:b"}, 2, "cat needs URL", true},
        {{"replay", "mem:x"}, 2, "TRACE URL", true},
        {{"demo", "mem:x"}, 2, "no arguments", true},
        {{"cat", "--bogus", "mem:x"}, 2, "--bogus", true},
        {{"cat", "--ofset", "10", "mem:x"}, 2, "unknown option '--ofset'", true},
        {{"cat", "mem:x", "--offset"}, 2, "needs a value", true},
        {{"cat", "--offset", "-5", "mem:x"}, 2, "--offset", true},
        {{"cat", "--length=12abc", "mem:x"}, 2, "--length", true},
        {{"cat", "--length", "", "mem:x"}, 2, "--length", true},
        {{"cat", "--cache-size", "99999999999999999999", "mem:x"}, 2, "--cache-size", true},
        {{"cat", "--seek-threshold", "+5", "mem:x"}, 2, "--seek-threshold", true},
        {{"cat", "--strategy", "fast", "mem:x"}, 2, "--strategy", true},
        {{"cat", "--fake-flags", "truncate,bogus", "mem:x"}, 2, "unknown flag 'bogus'", true},
        {{"cat", "--fake-flags", "", "mem:x"}, 2, "--fake-flags needs a value", true},
        {{"cat", "--out", "f", "mem:x"}, 2, "--out does not apply to cat", true},
        {{"probe", "--offset", "1", "mem:x"}, 2, "--offset does not apply", true},
        {{"cat", "--report=yes", "mem:x"}, 2, "takes no value", true},
        {{"cat", "--header", "no colon here", "mem:x"}, 2, "--header", true},
        {{"cat", "--fake-size", "10", "--fake-file", missing, "mem:x"}, 2, "exclude", true},
        // Unusable input: one clear line, no pointer at --help.
        {{"cat", "ftp://user:pw@example.com/x"}, 2, "'ftp:' is not supported", false},
        {{"cat", "/local/path"}, 2, "only mem:", false},
        {{"cat", "--fake-file", missing, "mem:x"}, 2, "no-such-file", false},
        {{"replay", missing, "mem:x"}, 2, "no-such-file", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
        // Bad usage names the problem and points at --help, never prints it.
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Try 'vorn --help'.\n") != std::string::npos, c.hint) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.hint ? 2 : 1) << r.err;
        if (c.hint) {
            EXPECT_EQ(r.err.rfind("vorn: ", 0), 0u) << r.err;
        }
        EXPECT_EQ(r.err.find("pw@"), std::string::npos) << "URL credentials printed";
        EXPECT_EQ(r.out.size(), 0u) << "something was written to standard output";
    }
}

TEST_F(ToolTest, HelpGoesToStandardOutput) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"help"}, {"cat", "--help"}, {"-h"}}) {
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: vorn", 0), 0u) << r.out;
        for (const char *program : {"libvorn_sqlite", "archive_cat", "Python package vorn"})
            EXPECT_NE(r.out.find(program), std::string::npos) << program;
        EXPECT_EQ(r.err, "");
    }
}

// The version comes from the header the tool was built with, on standard
// output, wherever --version stands (and --help still wins).
TEST_F(ToolTest, VersionIsTheHeadersVersion) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"version"}, {"cat", "--version", "mem:x"}}) {
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("vorn ") + VORN_VERSION_STRING + "\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("transports: mem:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    Outcome both = run({"--version", "--help"});
    EXPECT_EQ(both.out.rfind("usage: vorn", 0), 0u) << both.out;
}

// --- progress on a terminal -----------------------------------------------------

TEST(ToolProgress, LineShowsBytesShareRateAndTimeLeft) {
    const int64_t MiB = int64_t(1) << 20;
    struct Case {
        int64_t done, total;
        double elapsed_s;
        bool final;
        const char *line;
    };
    const Case cases[] = {
        // No rate before half a second: it would be noise.
        {MiB / 2, 8 * MiB, 0.1, false, "vorn: cat: 0.5 of 8.0 MiB (6%)"},
        {2 * MiB, 8 * MiB, 1.0, false, "vorn: cat: 2.0 of 8.0 MiB (25%), 2.0 MiB/s, 0:03 left"},
        {8 * MiB, 8 * MiB, 4.0, true, "vorn: cat: 8.0 of 8.0 MiB (100%), 2.0 MiB/s, done in 0:04"},
        // A short final copy still shows its rate.
        {8 * MiB, 8 * MiB, 0.01, true,
         "vorn: cat: 8.0 of 8.0 MiB (100%), 800.0 MiB/s, done in 0:00"},
        // Length unknown: bytes and rate only.
        {6 * MiB, -1, 2.0, false, "vorn: cat: 6.0 MiB, 3.0 MiB/s"},
        {60 * MiB, 4000 * MiB, 1.0, false,
         "vorn: cat: 60.0 of 4000.0 MiB (1%), 60.0 MiB/s, 1:06 left"},
        {MiB, 7200 * MiB, 1.0, false, "vorn: cat: 1.0 of 7200.0 MiB (0%), 1.0 MiB/s, 1:59:59 left"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tool::progress_line(c.done, c.total, c.elapsed_s, c.final), c.line);
}

// The last line drawn (after the last carriage return) of a terminal's text.
std::string last_drawn(const std::string &err) {
    size_t cr = err.rfind('\r');
    return cr == std::string::npos ? err : err.substr(cr + 1);
}

TEST_F(ToolTest, CatProgressShowsOnATerminalOnlyAndEndsItsLine) {
    const std::string size = std::to_string(8 << 20);
    Outcome done = run_on_terminal({"cat", "--fake-size", size, "mem:x"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out.size(), size_t(8 << 20));
    EXPECT_EQ(done.err.rfind("\rvorn: cat: ", 0), 0u) << done.err;
    ASSERT_FALSE(done.err.empty());
    EXPECT_EQ(done.err.back(), '\n') << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    EXPECT_NE(last_drawn(done.err).find("8.0 of 8.0 MiB (100%), "), std::string::npos) << done.err;
    EXPECT_NE(last_drawn(done.err).find(" MiB/s, done in "), std::string::npos) << done.err;

    // Not a terminal: nothing of it.
    Outcome quiet = run({"cat", "--fake-size", size, "mem:x"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    // Interrupted once it shows a rate and the time left (a slow copy: one
    // request per byte), the line is ended before the process dies.
    Outcome cut = run_on_terminal({"cat", "--strategy", "block", "--cache-size", "1", "--bypass",
                                   "0", "--fake-size", std::to_string(16 << 20), "mem:x"},
                                  " left");
    EXPECT_EQ(cut.status, 128 + SIGINT) << cut.err;
    ASSERT_FALSE(cut.err.empty());
    EXPECT_EQ(cut.err.back(), '\n') << cut.err;
    EXPECT_NE(cut.err.find(" of 16.0 MiB ("), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find(" MiB/s, "), std::string::npos) << cut.err;
}

// --- demo and probe ----------------------------------------------------------

TEST_F(ToolTest, DemoShowsEveryServerAndExitsZero) {
    for (const char *strategy : {"stream", "block"}) {
        SCOPED_TRACE(strategy);
        Outcome r = run({"demo", "--strategy", strategy});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        std::vector<std::string> reports;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("{", 0) == 0) reports.push_back(line);
        ASSERT_EQ(reports.size(), 5u) << r.out;
        for (const std::string &rep : reports) {
            EXPECT_TRUE(is_json_object_line(rep)) << rep;
            EXPECT_EQ(rep.rfind("{\"url\":\"mem:demo/", 0), 0u) << rep;
            EXPECT_NE(rep.find(std::string("\"strategy\":") + (strategy[0] == 'b' ? "0" : "1")),
                      std::string::npos)
                << rep;
        }
        EXPECT_NE(reports[0].find("\"last_error_name\":\"ok\""), std::string::npos);
        // A server ignoring ranges is read from its first byte on; in block
        // mode the read near the end asks for a range and is refused.
        EXPECT_NE(reports[1].find("\"supports_ranges\":0"), std::string::npos) << reports[1];
        EXPECT_NE(reports[1].find(strategy[0] == 'b' ? "\"last_error_name\":\"no_ranges\""
                                                     : "\"last_error_name\":\"ok\""),
                  std::string::npos)
            << reports[1];
        EXPECT_NE(reports[4].find("\"last_error_name\":\"not_found\""), std::string::npos);
        EXPECT_NE(r.out.find("not_found (HTTP 404)"), std::string::npos);  // failures shown
        EXPECT_EQ(r.out.find("NOT matching"), std::string::npos) << r.out;
    }
}

TEST_F(ToolTest, ProbeReportsWhatItLearned) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> in_stdout;
        const char *absent;
    };
    const Case cases[] = {
        {{"--fake-size", "4321"},
         {"length: 4321 (from the probe)\n", "supports ranges: yes\n", "probe status: 200\n",
          "probe accept-ranges: bytes\n", "probe content range: none\n",
          "last answer status: 206\n", "last answer accept-ranges: bytes\n",
          "last answer content range: bytes 0-4320/4321\n", "warnings: 0\n"},
         "warning:"},
        {{"--fake-size", "4321", "--fake-flags", "no_accept_ranges", "--require-accept-ranges"},
         {"length: 4321 (from the probe)\n", "probe accept-ranges: none\n", "warnings: 1\n",
          "warning: "},
         nullptr},
        {{"--fake-size", "4321", "--fake-flags", "no_accept_ranges"},
         {"probe accept-ranges: none\n", "last answer accept-ranges: none\n", "warnings: 0\n"},
         "warning:"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"probe"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("mem:probe");
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &s : c.in_stdout)
            EXPECT_NE(r.out.find(s), std::string::npos) << s << " not in\n" << r.out;
        if (c.absent != nullptr) {
            EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        }
        std::string report = last_line(r.out);
        EXPECT_TRUE(is_json_object_line(report)) << r.out;
        EXPECT_NE(report.find("\"length\":4321,"), std::string::npos) << report;
    }

    // A failed probe still shows what it saw, and fails.
    Outcome r = run({"probe", "--fake-flags", "not_found", "mem:probe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("probe status: 404\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("length: unknown\n"), std::string::npos) << r.out;

    EXPECT_NE(r.err.find("vorn_length failed: not_found (HTTP 404)"), std::string::npos) << r.err;

    // A probe that got no answer says so.
    r = run({"probe", "--fake-flags", "refused", "mem:probe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("probe: no answer\nlast answer: no answer\n"), std::string::npos) << r.out;
}

// --- headers -----------------------------------------------------------------

TEST_F(ToolTest, HeaderValuesAreNeverPrinted) {
    const std::string secret = "s3cr3t-t0ken";
    const std::string auth = "Authorization: Bearer " + secret;
    const std::string trace = write("t.txt", "read 10\nseek -5 end\nread 10\n");
    const std::vector<std::vector<std::string>> runs = {
        {"probe", "--header", auth, "--header", "X-Trace: " + secret, "mem:x"},
        {"probe", "--header", auth, "--fake-flags", "not_found", "mem:x"},
        {"cat", "--header", auth, "--report", "--length", "10", "mem:x"},
        {"cat", "--header=" + auth, "--fake-flags", "dns_fail", "mem:x"},
        {"replay", "--header", auth, trace, "mem:x"},
        {"demo", "--header", auth},
        {"cat", "--header", auth, "--bogus", "mem:x"},
        {"cat", "--header", auth, "--header", "Broken " + secret, "mem:x"},
        {"cat", "--header", auth, "ftp://example.com/x"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Outcome r = run(args);
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // The header's name is shown, so one can see it was sent.
    Outcome r = run(runs[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("headers sent: Authorization X-Trace\n"), std::string::npos) << r.out;
}

}  // namespace
