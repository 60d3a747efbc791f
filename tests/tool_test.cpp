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

// Adds nothing to the fixture; the class gives the suite its name. Each test starts in an empty
// directory of its own, but the runs inside one test share it, so files from an earlier run or
// loop pass are still there. Each run is a new process, so no position, cache or counter carries
// over from one to the next.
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
    EXPECT_EQ(r.status, 18);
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
    // Held by reference, so the payload must outlive the model.
    const std::string &data;
    bool block;
    int64_t pos = 0;
    std::string out;
    // Both kinds of read go through here. With 200000 bytes of data, at 199960 and len 100 give n
    // = 40 and leave pos at 200000. Past the end, size - at is negative and n becomes 0.
    void take(int64_t at, int64_t len) {
        int64_t size = int64_t(data.size());
        int64_t n = std::max<int64_t>(0, std::min(len, size - at));
        // The test for n also keeps substr from being called with a start beyond the end, which
        // would throw.
        if (n > 0) out += data.substr(size_t(at), size_t(n));
        // The position moves by what was delivered, not by what was asked for.
        pos = at + n;
    }
    void read(int64_t len) { take(pos, len); }
    void read_at(int64_t at, int64_t len) {
        // Saved before take() moves pos, and put back only in block mode. In stream mode the
        // position stays behind the bytes just read.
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
    EXPECT_EQ(r.status, 44);
    EXPECT_NE(r.err.find("not_found (HTTP 404)"), std::string::npos) << r.err;
    // The error and its next step.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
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

// Each kind of failure exits with its own status (the table of vorn --help)
// and prints the error line, then a next step.
TEST_F(ToolTest, ExitStatusByKindOfFailure) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *error;      // in the first line
        const char *next_step;  // in the second line
    };
    const std::string p = write("p.bin", vt::pattern(10000, 3));
    const Case cases[] = {
        {{"cat", "--fake-flags", "not_found", "mem:x"}, 44, "not_found (HTTP 404)", "its path"},
        {{"cat", "--fake-flags", "dns_fail,trickle", "mem:x"},
         6,
         "dns (fake: DNS failure)",
         "did not resolve"},
        {{"cat", "--fake-flags", "refused", "mem:x"}, 7, "refused", "the port"},
        {{"cat", "--fake-flags", "256", "mem:x"}, 28, "timeout (fake: timeout)", "--timeout"},
        {{"cat", "--fake-flags", "always_416", "mem:x"}, 22, "HTTP 416", "-H"},
        {{"cat", "--fake-flags", "ignore_range", "--offset", "5", "mem:x"},
         33,
         "no_ranges",
         "reading from the start works"},
        {{"cat", "--fake-file", p, "--fake-flags", "truncate", "mem:x"},
         18,
         "truncated",
         "--retries"},
        {{"cat", "--fake-flags", "wrong_entity_length", "mem:x"},
         45,
         "resource changed",
         "read it again"},
        {{"cat", "-o", path("no-dir/out"), "mem:x"}, 23, "cannot create", "the path"},
        {{"cat", "--trace-out", path("no-dir/t"), "mem:x"}, 23, "--trace-out", "the path"},
        {{"replay", "-o", path("no-dir/out"), write("t", "read 1\n"), "mem:x"},
         23,
         "cannot create",
         "the path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.err;
        EXPECT_NE(r.err.substr(0, nl).find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.next_step, nl), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(r.err.find("Try 'vorn --help'"), std::string::npos) << r.err;
    }
    // No length, so no suffix range: status 1 with a next step.
    Outcome unknown = run({"cat", "--fake-flags", "unknown_length", "-r", "-10", "mem:x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("length_unknown"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("-r A- and reading from the start work"), std::string::npos)
        << unknown.err;
    // A failure of no kind: one line, status 1.
    Outcome r = run({"cat", "--strategy", "block", "--cache-size", "3000000000", "mem:x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid_arg"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(ToolTest, UsageErrorsNameTheProblem) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *in_stderr;
        bool hint;  // a line pointing at --help follows the error line
    };
    const std::string missing = path("no-such-file");
    const Case cases[] = {
        // Bad usage.
        {{}, 2, "no command", true},
        {{"frobnicate", "mem:x"}, 2, "unknown command", true},
        {{"cta", "mem:x"}, 2, "unknown command 'cta'; did you mean cat?", true},
        {{"mem:x"}, 2, "the command comes first: vorn cat URL", true},
        {{"--strategy", "block"}, 2, "no command", true},
        {{"cat"}, 2, "cat needs URL", true},
        {{"cat", "mem:a", "mem:b"}, 2, "cat takes one argument (URL); unexpected 'mem:b'", true},
        {{"replay", "mem:x"}, 2, "TRACE URL", true},
        {{"replay", "t", "u", "mem:x"},
         2,
         "takes two arguments (TRACE URL); unexpected 'mem:x'",
         true},
        {{"demo", "mem:x"}, 2, "demo takes no arguments, but got 'mem:x'", true},
        {{"cat", "--bogus", "mem:x"}, 2, "unknown option '--bogus'", true},
        {{"cat", "--ofset", "10", "mem:x"},
         2,
         "unknown option '--ofset'; did you mean --offset?",
         true},
        {{"cat", "--lenght=3", "mem:x"}, 2, "did you mean --length?", true},
        {{"cat", "-Z", "mem:x"}, 2, "unknown option '-Z'", true},
        {{"cat", "mem:x", "--offset"}, 2, "needs a value", true},
        {{"cat", "mem:x", "-o"}, 2, "-o needs a value", true},
        {{"cat", "--offset", "-5", "mem:x"}, 2, "--offset", true},
        {{"cat", "--length=12abc", "mem:x"}, 2, "--length", true},
        {{"cat", "--length", "", "mem:x"}, 2, "--length", true},
        {{"cat", "--cache-size", "99999999999999999999", "mem:x"}, 2, "--cache-size", true},
        {{"cat", "--seek-threshold", "+5", "mem:x"}, 2, "--seek-threshold", true},
        {{"cat", "--strategy", "fast", "mem:x"}, 2, "--strategy", true},
        {{"cat", "--fake-flags", "truncate,bogus", "mem:x"}, 2, "unknown flag 'bogus'", true},
        {{"cat", "--fake-flags", "", "mem:x"}, 2, "--fake-flags needs a value", true},
        {{"cat", "--out", "f", "mem:x"},
         2,
         "--out does not apply to cat; did you mean --output?",
         true},
        {{"probe", "--offset", "1", "mem:x"}, 2, "--offset does not apply", true},
        {{"probe", "-o", "f", "mem:x"}, 2, "-o does not apply to probe", true},
        {{"cat", "--report=yes", "mem:x"}, 2, "takes no value", true},
        {{"cat", "--header", "no colon here", "mem:x"}, 2, "--header", true},
        {{"cat", "--fake-size", "10", "--fake-file", missing, "mem:x"}, 2, "exclude", true},
        {{"cat", "-r", "5-2", "mem:x"}, 2, "ends before it starts", true},
        {{"cat", "-r", "0-1,5-6", "mem:x"}, 2, "one range only", true},
        {{"cat", "-r", "-0", "mem:x"}, 2, "asks for no bytes", true},
        {{"cat", "-r", "x", "mem:x"}, 2, "is not A-B, A- or -N", true},
        {{"cat", "-r", "1-2", "--offset", "3", "mem:x"}, 2, "exclude each other", true},
        {{"cat", "-m", "1.2345", "mem:x"}, 2, "-m: '1.2345' is not a number of seconds", true},
        {{"cat", "-s", "-v", "mem:x"}, 2, "exclude each other", true},
        {{"cat", "--speed-limit", "0", "mem:x"}, 2, "--speed-limit", true},
        {{"replay", "--compare", "--trace-out", "x", "t", "mem:x"},
         2,
         "conflicts with --compare",
         true},
        // A host without a scheme is named, not guessed.
        {{"cat", "127.0.0.1:8080/x"},
         2,
         "has no scheme; did you mean http://127.0.0.1:8080/x?",
         true},
        {{"cat", "example.org/data.bin"}, 2, "did you mean http://example.org/data.bin?", true},
        {{"cat", "[::1]:8080/x"}, 2, "did you mean http://[::1]:8080/x?", true},
        {{"cat", "localhost/x"}, 2, "did you mean http://localhost/x?", true},
        // A bare file name is not taken for a host.
        {{"cat", "data.bin"}, 2, "only mem:", false},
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

// Every argument the tool echoes is masked: a URL's password never shows,
// whichever argument it came in.
TEST_F(ToolTest, UsageErrorsMaskEveryUrlTheyEcho) {
    const std::string url = "http://user:s3cret@example.org/x?sig=t0ken";
    const std::vector<std::vector<std::string>> cases = {
        {url},                                             // as the command
        {"cat", "--offset", url, "mem:x"},                 // as a numeric value
        {"cat", "-m", url, "mem:x"},                       // as a time
        {"cat", "-r", url, "mem:x"},                       // as a range
        {"cat", "--strategy", url, "mem:x"},               // as a name
        {"cat", "mem:x", url},                             // as an extra argument
        {"replay", url, "mem:x"},                          // as the trace file
        {"replay", write("t", "bad " + url), "mem:x"},     // in a bad trace line
        {"cat", "--ca-file", url, "http://127.0.0.1:1/"},  // as --ca-file
        {"cat", "user:s3cret@example.org/x"},              // without a scheme
        {"cat", "-o", "/nonexistent/" + url, "mem:x"},     // as the output file
        {"cat", "--" + url, "mem:x"},                      // as an option name
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("t0ken"), std::string::npos) << r.err;
    }
}

// Options may come before the command, short options and clusters as in
// curl, values attached or apart.
TEST_F(ToolTest, OptionSpellingsReadTheSameBytes) {
    const std::string payload = vt::pattern(5000, 11);
    const std::string f = write("p.bin", payload);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"--fake-file", f, "cat", "mem:x"}, payload},
        {{"--strategy", "block", "cat", "--fake-file", f, "-r", "10-19", "mem:x"},
         payload.substr(10, 10)},
        {{"cat", "--fake-file=" + f, "-r10-19", "mem:x"}, payload.substr(10, 10)},
        {{"cat", "--fake-file", f, "--range", "4990-", "mem:x"}, payload.substr(4990)},
        {{"cat", "--fake-file", f, "-r", "-7", "mem:x"}, payload.substr(4993)},
        {{"cat", "--fake-file", f, "-r", "-99999", "mem:x"}, payload},  // longer than the file
        {{"cat", "--fake-file", f, "-r", "4999-99999", "mem:x"}, payload.substr(4999)},
        {{"-s", "cat", "--fake-file", f, "--strategy", "block", "-r", "-7", "mem:x"},
         payload.substr(4993)},
        {{"cat", "--fake-file", f, "--", "mem:x"}, payload},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == c.want) << r.out.size() << " bytes";
        EXPECT_EQ(r.err, "");
    }
    // -o writes the file and nothing to standard output; -sk clusters.
    Outcome r = run({"cat", "-so", path("out.bin"), "--fake-file", f, "mem:x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(slurp(path("out.bin")) == payload);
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

TEST_F(ToolTest, SilentHidesTheProgressLine) {
    Outcome r = run_on_terminal({"cat", "-s", "--fake-size", std::to_string(8 << 20), "mem:x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), size_t(8 << 20));
    EXPECT_EQ(r.err, "");
}

// Binary bytes are not written to a terminal unless -o - asks for them;
// text is.
TEST_F(ToolTest, BinaryOutputToATerminalIsRefusedUnlessAskedFor) {
    const std::string binary = write("bin", std::string("ab\0cd", 5));
    const std::string text = write("text", "plain words\n");
    Outcome r = run_on_terminal({"cat", "--fake-file", binary, "mem:x"}, "", true);
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.err.find("ab"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("standard output is a terminal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-o -"), std::string::npos) << r.err;

    r = run_on_terminal({"cat", "-o", "-", "--fake-file", binary, "mem:x"}, "", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("ab\0cd", 5)), std::string::npos);

    r = run_on_terminal({"cat", "--fake-file", text, "mem:x"}, "", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("plain words"), std::string::npos) << r.err;
}

// --- recording a trace ------------------------------------------------------------

// What --trace-out records, replay reads back and performs as the same calls:
// the bytes replay delivers are the ones cat wrote, and a replay's own trace
// is its input's operations.
TEST_F(ToolTest, TraceOutRecordsCallsThatReplayPerforms) {
    const std::string payload = vt::pattern(700000, 5);
    const std::string f = write("p.bin", payload);
    struct Case {
        std::vector<std::string> range;
        std::string want;
    };
    const Case cases[] = {
        {{}, payload},
        {{"-r", "1000-300999"}, payload.substr(1000, 300000)},
        {{"-r", "-5000"}, payload.substr(payload.size() - 5000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.range));
        const std::string trace = path("cat.trace");
        std::vector<std::string> args = {"cat", "--fake-file", f, "--trace-out", trace};
        args.insert(args.end(), c.range.begin(), c.range.end());
        args.push_back("mem:x");
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.out == c.want);
        const std::string recorded = slurp(trace);
        EXPECT_EQ(recorded.rfind("# vorn trace: ", 0), 0u) << recorded;
        EXPECT_NE(recorded.find("\nseek "), std::string::npos) << recorded;

        const std::string again = path("again.trace");
        r = run({"replay", "--fake-file", f, "-o", path("replayed"), "--trace-out", again, trace,
                 "mem:x"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(path("replayed")) == c.want);
        // The same calls, line for line, under a header of its own.
        auto body = [](const std::string &t) { return t.substr(t.find('\n') + 1); };
        EXPECT_EQ(body(slurp(again)), body(recorded));
    }
}

// -v shows each call as the trace would record it, then the report.
TEST_F(ToolTest, VerboseShowsEachCallAndTheReport) {
    Outcome r = run({"cat", "-v", "--fake-size", "1000", "-r", "10-19", "mem:x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 10u);
    EXPECT_EQ(r.err.rfind("* seek 10 set\n* read 10\n", 0), 0u) << r.err;
    EXPECT_TRUE(is_json_object_line(last_line(r.err))) << r.err;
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
    EXPECT_EQ(r.status, 44);
    EXPECT_NE(r.out.find("probe status: 404\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("length: unknown\n"), std::string::npos) << r.out;

    EXPECT_NE(r.err.find("vorn_length failed: not_found (HTTP 404)"), std::string::npos) << r.err;

    // A probe that got no answer says so.
    r = run({"probe", "--fake-flags", "refused", "mem:probe"});
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.out.find("probe: no answer\nlast answer: no answer\n"), std::string::npos) << r.out;
}

// --- headers -----------------------------------------------------------------

TEST_F(ToolTest, HeaderValuesAreNeverPrinted) {
    const std::string secret = "s3cr3t-t0ken";
    const std::string auth = "Authorization: Bearer " + secret;
    const std::string trace = write("t.txt", "read 10\nseek -5 end\nread 10\n");
    // Covers the ways a value could leak: normal reports, failed requests, and refusals before any
    // request. In the one with "Broken" the header has no colon, so the complaint about it must
    // not quote the text.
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
        // Both streams are searched whatever the exit status, since several of these runs are
        // meant to fail.
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // The header's name is shown, so one can see it was sent.
    Outcome r = run(runs[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    // Names only, in the order they were given on the command line.
    EXPECT_NE(r.out.find("headers sent: Authorization X-Trace\n"), std::string::npos) << r.out;
}

}  // namespace
