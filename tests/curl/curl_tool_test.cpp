// The vorn tool over the network, run as a process against the private
// nginx: the bytes it writes, what probe shows, how failures exit, the
// transport options reaching the wire, and what it must never print.
#include "fault_fixture.h"
#include "tool_process.h"
#include "nginx_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::is_json_object_line;
using vt::join;
using vt::last_line;
using vt::Outcome;

class CurlToolTest : public vt::ToolProcess {
protected:
    static std::string served() {
        const std::vector<unsigned char> &d = vn::server().data();
        return std::string(d.begin(), d.end());
    }
    static std::string url(const std::string &path) { return vn::server().url(path); }
};

// "NAME (" as describe_error prints it after "failed: ".
std::string failed_with(const std::string &name) { return "failed: " + name + " ("; }

// --- cat and probe -------------------------------------------------------------

TEST_F(CurlToolTest, CatWritesTheServedBytes) {
    const std::string data = served();
    const int64_t size = int64_t(data.size());
    vn::Nginx &srv = vn::server();
    struct Case {
        std::string url;
        std::vector<std::string> options;
        int64_t offset;
        int64_t length;  // -1: to the end
    };
    std::vector<Case> cases = {
        {url("/ranged/data.bin"), {"--strategy", "stream"}, 0, -1},
        {url("/ranged/data.bin"), {"--strategy", "block"}, 0, -1},
        {url("/ranged/data.bin"), {"--strategy", "stream"}, 1234567, 100000},
        {url("/ranged/data.bin"), {"--strategy", "block"}, 1234567, 100000},
        // Past the end: only what is there.
        {url("/ranged/data.bin"), {"--strategy", "stream"}, size - 10, 100},
        {url("/ranged/data.bin"),
         {"--strategy", "block", "--cache-size", "65536"},
         size - 70000,
         -1},
        // Followed redirects describe the final answer only.
        {url("/redirect"), {"--strategy", "stream"}, 0, -1},
        {url("/redirect"), {"--strategy", "block"}, 2000000, 5000},
    };
    if (srv.has_tls()) {
        const std::string tls = srv.https_url("/ranged/data.bin");
        cases.push_back({tls, {"--ca-file", srv.cert_file()}, 1000, 300000});
        cases.push_back({tls, {"--ca-file", srv.cert_file(), "--strategy", "block"}, 0, -1});
        cases.push_back({tls, {"--insecure"}, size - 5000, -1});
        cases.push_back({tls, {"-k"}, 0, 1000});
    }
    // Through the cache layer (the default) and straight from the transport.
    for (const Case &c : cases) {
        for (bool layered : {true, false}) {
            const std::string tag = vn::unique_tag("cat");
            std::vector<std::string> args = {"cat", "--header", "X-Test: " + tag};
            if (!layered) args.push_back("--no-cache-layer");
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (c.offset != 0) args.insert(args.end(), {"--offset", std::to_string(c.offset)});
            if (c.length >= 0) args.insert(args.end(), {"--length", std::to_string(c.length)});
            args.push_back(c.url);
            SCOPED_TRACE(join(args));
            Outcome r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            std::string want =
                data.substr(size_t(c.offset), c.length < 0 ? std::string::npos : size_t(c.length));
            ASSERT_EQ(r.out.size(), want.size());
            EXPECT_TRUE(r.out == want) << "bytes differ";
            // With --length, no request of the transport's own asks past the
            // last byte wanted (the layer asks for whole blocks).
            if (c.length < 0 || layered) continue;
            const std::string first = "bytes=" + std::to_string(c.offset) + "-";
            for (const vn::LogLine &l : srv.log_for(tag, 1)) {
                if (l.method != "GET") continue;
                SCOPED_TRACE(l.range);
                ASSERT_EQ(l.range.compare(0, 6, "bytes="), 0);
                const size_t dash = l.range.find('-');
                ASSERT_NE(dash, std::string::npos);
                ASSERT_LT(dash + 1, l.range.size()) << "an open-ended request";
                EXPECT_LE(std::stoll(l.range.substr(dash + 1)), c.offset + c.length - 1);
            }
        }
    }
}

TEST_F(CurlToolTest, ProbeShowsTheLengthAndRangeSupport) {
    const std::string size = std::to_string(served().size());
    for (const char *strategy : {"stream", "block"}) {
        SCOPED_TRACE(strategy);
        Outcome r = run({"probe", "--strategy", strategy, url("/ranged/data.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        // nginx's HEAD says Accept-Ranges: bytes, its 206 says nothing of it:
        // each line names the answer it comes from.
        for (const std::string &s :
             {"length: " + size + " (from the probe)\n", std::string("supports ranges: yes\n"),
              std::string("probe status: 200\n"), std::string("probe accept-ranges: bytes\n"),
              std::string("last answer status: 206\n"),
              std::string("last answer accept-ranges: none\n")})
            EXPECT_NE(r.out.find(s), std::string::npos) << s << " not in\n" << r.out;
        std::string report = last_line(r.out);
        EXPECT_TRUE(is_json_object_line(report)) << r.out;
        EXPECT_NE(report.find("\"length\":" + size + ","), std::string::npos) << report;
    }
}

// --- failures ------------------------------------------------------------------

TEST_F(CurlToolTest, FailuresExitByKindAndNameTheNextStep) {
    vn::Nginx &srv = vn::server();
    vn::FaultServer &faults = vn::fault_server();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_stderr;
        std::string next_step;
    };
    const std::string denied = vn::FaultServer::tag("tool-denied");
    std::vector<Case> cases = {
        {{"cat", url("/missing/none.bin")}, 44, failed_with("not_found"), "its path"},
        {{"cat", "--strategy", "block", url("/missing/none.bin")},
         44,
         failed_with("not_found"),
         "its path"},
        {{"probe", url("/missing/none.bin")},
         44,
         "vorn_length " + failed_with("not_found"),
         "its path"},
        {{"cat", srv.refused_url()}, 7, failed_with("refused"), "the port"},
        {{"probe", "--retries", "0", srv.refused_url()}, 7, failed_with("refused"), "the port"},
        // A redirect not followed is an answer that is not 2xx.
        {{"cat", "--no-redirects", url("/redirect")}, 22, failed_with("http"), "HTTP 302"},
        {{"cat", "--retries", "0", url("/busy")}, 22, failed_with("http"), "HTTP 503"},
        // Credentials refused: the next step names -H.
        {{"cat", "--retries", "0", "--header", "X-Test: " + denied,
          faults.url("/res/1000?fail=403&times=100")},
         22,
         "HTTP 403",
         "-H/--header"},
        {{"cat", "--max-redirects", "3", url("/loop")}, 1, failed_with("transport"), ""},
        // Connected, but no answer within the limits (asked once each); the
        // next step names the limit that fired.
        {{"cat", "--retries", "0", "--timeout", "300", srv.silent_url()},
         28,
         failed_with("timeout"),
         "--timeout 300 ms"},
        {{"cat", "--retries", "0", "--stall-timeout", "1", srv.silent_url()},
         28,
         failed_with("timeout"),
         "--speed-time"},
        // A server without ranges: reading from the start would work.
        {{"cat", "--offset", "10", url("/norange/data.bin")},
         33,
         failed_with("no_ranges"),
         "reading from the start works"},
    };
    // Verification is on unless --insecure: a self-signed certificate fails.
    if (srv.has_tls())
        cases.push_back({{"cat", srv.https_url("/ranged/data.bin")},
                         60,
                         "certificate",
                         "--ca-file PATH, or skip verification with -k/--insecure"});
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.next_step), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
        if (c.args[0] == "cat") {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.next_step.empty() ? 1 : 2)
                << r.err;
        }
    }
}

// -m/--max-time bounds the whole command: a server dripping a byte every
// 200 ms would hold the copy for minutes.
TEST_F(CurlToolTest, MaxTimeEndsTheWholeCommand) {
    const auto t0 = std::chrono::steady_clock::now();
    Outcome r = run(
        {"cat", "-m", "1.5", "-o", path("out"), vn::fault_server().url("/drip/100000?every=200")});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 28) << r.err;
    EXPECT_NE(r.err.find("-m/--max-time of 1.500 s reached"), std::string::npos) << r.err;
    EXPECT_LT(s, 10.0);  // generous: the limit is 1.5 s
    EXPECT_GE(s, 1.4);
}

// --speed-limit with --speed-time: a drip of 10 bytes/s fails the copy as a
// time-out though each of its many reads gets bytes within the second, in
// each mode, with the cache layer and without. -m only bounds a fault here.
TEST_F(CurlToolTest, SpeedLimitFailsADripAcrossReads) {
    const std::string drip = vn::fault_server().url("/drip/100000?every=100");
    struct Case {
        const char *strategy;
        bool layer;
        int status;
    } cases[] = {
        {"stream", false, 28},
        {"block", false, 28},
        {"block", true, 28},
        {"stream", true, 28},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"cat",  "--strategy",   c.strategy, "--speed-limit",
                                         "1000", "--speed-time", "1",        "-m",
                                         "30",   "-o",           path("out")};
        if (!c.layer) args.push_back("--no-cache-layer");
        args.push_back(drip);
        SCOPED_TRACE(join(args));
        const auto t0 = std::chrono::steady_clock::now();
        Outcome r = run(args);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 28) {
            EXPECT_NE(r.err.find("--speed-time"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("--max-time"), std::string::npos) << r.err;
        EXPECT_LT(s, 10.0);  // generous: the rule fires after 1 s
    }
}

// --- what reached the server ----------------------------------------------------

// The number after "KEY": in the one line of text starting with label.
int64_t count_in(const std::string &text, const std::string &label, const std::string &key) {
    size_t at = text.rfind("\n" + label);
    if (at == std::string::npos && text.rfind(label, 0) == 0) at = 0;
    if (at == std::string::npos) return -1;
    const std::string line = text.substr(at, text.find('\n', at + 1) - at);
    size_t k = line.find("\"" + key + "\":");
    if (k == std::string::npos) return -1;
    return std::stoll(line.substr(k + key.size() + 3));
}

// With the cache layer in, the core's report counts what it asked of the
// layer; the "layer:" and "wire:" lines count what reached nginx.
TEST_F(CurlToolTest, WireCountsMatchTheServersLog) {
    vn::Nginx &srv = vn::server();
    std::string text;
    uint64_t x = 12345;
    const int64_t size = int64_t(served().size());
    for (int i = 0; i < 200; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        text += "read_at " + std::to_string(int64_t(x >> 20) % (size - 5000)) + " 5000\n";
    }
    const std::string trace = write("random.txt", text);
    struct Case {
        std::vector<std::string> args;
        bool layer;
        bool on_stderr;  // cat --report prints to standard error
    };
    const Case cases[] = {
        {{"cat", "--report", "-o", path("copy")}, true, true},
        {{"cat", "--report", "--no-cache-layer", "-o", path("copy")}, false, true},
        {{"replay", "--strategy", "block", trace}, true, false},
        {{"replay", "--strategy", "block", "--no-cache-layer", trace}, false, false},
        {{"probe"}, true, false},
    };
    for (const Case &c : cases) {
        const std::string tag = vn::unique_tag("tool-wire");
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"-H", "X-Test: " + tag});  // curl's spelling
        args.push_back(url("/ranged/data.bin"));
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string &report = c.on_stderr ? r.err : r.out;
        const int64_t wire = count_in(report, "wire: ", "requests");
        ASSERT_GT(wire, 0) << report;
        std::vector<vn::LogLine> log = srv.log_for(tag, size_t(wire));
        EXPECT_EQ(wire, int64_t(log.size())) << report;
        std::set<std::string> connections;
        uint64_t sent = 0;
        for (const vn::LogLine &l : log) {
            connections.insert(l.connection);
            sent += l.body_bytes_sent;
        }
        EXPECT_EQ(count_in(report, "wire: ", "connections"), int64_t(connections.size())) << report;
        EXPECT_LE(count_in(report, "wire: ", "bytes"), int64_t(sent)) << report;
        if (c.args[0] == "cat") {
            EXPECT_EQ(count_in(report, "wire: ", "bytes"), size) << report;
        }
        if (c.layer) {
            // The layer asked for what went on the wire; the core asked the layer.
            EXPECT_EQ(count_in(report, "layer: ", "inner_requests"), wire) << report;
        } else {
            EXPECT_EQ(report.find("layer: "), std::string::npos) << report;
            // Without a layer the core's own count is the wire's.
            EXPECT_EQ(count_in(report, "{", "requests"), wire) << report;
        }
        // The core's JSON report still comes last.
        EXPECT_TRUE(is_json_object_line(last_line(report))) << report;
    }
}

// The README's http:// sample, built as examples/http_read, reads over the
// network through the stack and says what went on the wire.
TEST_F(CurlToolTest, HttpReadExampleReadsOverHttp) {
    const std::string example = VORN_HTTP_READ_PATH;
    if (example.empty()) GTEST_SKIP() << "http_read is not built";
    const std::string data = served();
    for (const char *offset : {"0", "1000", "2000000"}) {
        SCOPED_TRACE(offset);
        Outcome r = vt::run_process({example, url("/ranged/data.bin"), offset, "64"}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data.substr(std::stoul(offset), 64)) << "bytes differ";
        EXPECT_NE(r.err.find("\nwire: "), std::string::npos) << r.err;
    }
    Outcome r = vt::run_process({example, url("/missing/none.bin")}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not_found"), std::string::npos) << r.err;
}

// --- replay ----------------------------------------------------------------------

TEST_F(CurlToolTest, ReplayAndCompareOverHttp) {
    const std::string data = served();
    const std::string trace =
        write("trace.txt",
              "read_at 0 1000\nread_at 2000000 5000\nseek 100 set\nread 70000\n"
              "seek -300 end\nread 300\n");
    const std::string want = data.substr(0, 1000) + data.substr(2000000, 5000) +
                             data.substr(100, 70000) + data.substr(data.size() - 300);

    for (const char *strategy : {"stream", "block"}) {
        SCOPED_TRACE(strategy);
        const std::string out = path(std::string("delivered-") + strategy);
        Outcome r =
            run({"replay", "--strategy", strategy, "--out", out, trace, url("/ranged/data.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(is_json_object_line(last_line(r.out))) << r.out;
        EXPECT_TRUE(vt::slurp(out) == want) << "delivered bytes differ";
    }

    Outcome r = run({"replay", "--compare", trace, url("/ranged/data.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *row : {"stream, seek threshold 64 KiB", "stream, seek threshold 1 MiB",
                            "stream, seek threshold 16 MiB", "block, cache 8 KiB",
                            "block, cache 64 KiB", "block, cache 1 MiB"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << " not in\n" << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    // Over http the table shows the wire's figures beside the library's,
    // never fewer, and ranks on them.
    EXPECT_NE(r.out.find("wire req   wire bytes   conns"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("* fewest wire requests / fewest wire bytes"), std::string::npos) << r.out;
    for (const char *row : {"stream, seek threshold 64 KiB", "block, cache 8 KiB"}) {
        SCOPED_TRACE(row);
        const size_t at = r.out.find(row);
        ASSERT_NE(at, std::string::npos);
        std::istringstream line(
            r.out.substr(at + strlen(row), r.out.find('\n', at) - at - strlen(row)));
        std::vector<double> f;
        std::string w;
        while (line >> w)
            if (w != "ms") f.push_back(std::strtod(w.c_str(), nullptr));  // "12*" reads as 12
        ASSERT_EQ(f.size(), 8u)
            << r.out;  // requests fetched discarded delivered time req bytes conns
        EXPECT_GE(f[5], f[0]);
        EXPECT_GE(f[6], f[1]);
        EXPECT_GE(f[7], 1);
    }
    EXPECT_NE(r.out.find("delivered: the same " + std::to_string(want.size()) +
                         " bytes under every completed setting"),
              std::string::npos)
        << r.out;
}

// --- the cache layer -------------------------------------------------------------

// Over http the tool reads through the cache layer unless told not to: a
// block read of bytes a read before it fetched is answered from the layer,
// so nginx sees one GET fewer. The handle caches nothing itself (cache size
// 0). Between the two reads of the first 4 KiB come 20 more at other places,
// more than a 64 KiB budget holds, so with that budget the first block has
// been evicted by the time it is read again. They lie apart by two
// spacings in turn, so the layer sees no steady spacing to read ahead by.
TEST_F(CurlToolTest, TheCacheLayerServesRepeatedReads) {
    const std::string data = served();
    std::string text = "read_at 0 4096\n", want = data.substr(0, 4096);
    for (size_t k = 1; k <= 20; ++k) {
        const size_t at = k * 98304 + (k % 2) * 8192;
        text += "read_at " + std::to_string(at) + " 4096\n";
        want += data.substr(at, 4096);
    }
    text += "read_at 0 4096\n";
    want += data.substr(0, 4096);
    const std::string trace = write("repeat.txt", text);
    struct Case {
        std::vector<std::string> options;
        size_t gets;  // GETs nginx logs for the trace
    };
    const Case cases[] = {
        {{}, 21},
        {{"--no-cache-layer"}, 22},
        {{"--cache-budget", "65536"}, 22},
        {{"--cache-budget", "1048576"}, 21},
    };
    for (const Case &c : cases) {
        const std::string tag = vn::unique_tag("tool-layer");
        const std::string out = path("repeat.out");
        std::vector<std::string> args = {"replay",         "--strategy", "block",
                                         "--cache-size",   "0",          "--header",
                                         "X-Test: " + tag, "--out",      out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {trace, url("/ranged/data.bin")});
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vt::slurp(out) == want) << "delivered bytes differ";
        std::vector<vn::LogLine> log = vn::server().log_for(tag, c.gets);
        const size_t gets = size_t(std::count_if(
            log.begin(), log.end(), [](const vn::LogLine &l) { return l.method == "GET"; }));
        EXPECT_EQ(gets, c.gets);
    }
}

// --- transport options on the wire --------------------------------------------

TEST_F(CurlToolTest, TransportOptionsReachTheServer) {
    vn::Nginx &srv = vn::server();
    struct Case {
        std::vector<std::string> options;
        std::string target;
        std::string user_agent;  // as nginx logs it; "-" when none was sent
    };
    const Case cases[] = {
        {{}, url("/ranged/data.bin"), "vorn_curl/1.0"},
        {{"--user-agent", "vorn tool test/2"}, url("/ranged/data.bin"), "vorn tool test/2"},
        {{"--user-agent", ""}, url("/ranged/data.bin"), "-"},
        // Nothing listens at the target's port: the bytes can only come
        // through the proxy, which is the test nginx itself.
        {{"--proxy", url("")}, srv.refused_url(), "vorn_curl/1.0"},
    };
    const std::string data = served();
    for (const Case &c : cases) {
        const std::string tag = vn::unique_tag("tool-options");
        // The transport's own request, not the cache layer's window.
        std::vector<std::string> args = {
            "cat", "--no-cache-layer", "--header", "X-Test: " + tag, "--length", "1000"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.target);
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data.substr(0, 1000)) << "bytes differ";
        std::vector<vn::LogLine> log = srv.log_for(tag, 1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].uri, "/ranged/data.bin");
        EXPECT_EQ(log[0].user_agent, c.user_agent);
        EXPECT_EQ(log[0].range, "bytes=0-999");  // exactly what --length asks for
    }

    // --http2 and --http2-prior-knowledge reach the transport.
    struct Version {
        std::vector<std::string> options;
        std::string target;
        const char *protocol;
    };
    std::vector<Version> versions = {
        {{}, url("/ranged/data.bin"), "HTTP/1.1"},
        {{"--http2"}, url("/ranged/data.bin"), "HTTP/1.1"},  // cleartext stays 1.1
        {{"--http2-prior-knowledge"}, srv.h2c_url("/ranged/data.bin"), "HTTP/2.0"},
    };
    if (srv.has_tls()) {
        versions.push_back(
            {{"--ca-file", srv.cert_file()}, srv.https_url("/ranged/data.bin"), "HTTP/1.1"});
        versions.push_back({{"--http2", "--ca-file", srv.cert_file()},
                            srv.https_url("/ranged/data.bin"),
                            "HTTP/2.0"});
    }
    for (const Version &v : versions) {
        const std::string tag = vn::unique_tag("tool-http-version");
        std::vector<std::string> args = {"cat", "--header", "X-Test: " + tag, "--length", "1000"};
        args.insert(args.end(), v.options.begin(), v.options.end());
        args.push_back(v.target);
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data.substr(0, 1000)) << "bytes differ";
        std::vector<vn::LogLine> log = srv.log_for(tag, 1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].protocol, v.protocol);
    }

    // A probe, then a read: the read is held to the probe's ETag unless
    // change detection is off.
    const std::string trace = write("probe-read.txt", "seek -10 end\nread 10\n");
    for (bool detect : {true, false}) {
        const std::string tag = vn::unique_tag("tool-validator");
        std::vector<std::string> args = {"replay", "--header", "X-Test: " + tag};
        if (!detect) args.push_back("--no-change-detection");
        args.push_back(trace);
        args.push_back(url("/ranged/data.bin"));
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<vn::LogLine> log = srv.log_for(tag, 2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].method, "HEAD");
        EXPECT_EQ(log[1].if_match, detect ? log[0].etag : "-");
    }

    // --retries reaches the transport: a request answered 503 is asked
    // 1 + N times.
    for (int retries : {0, 1}) {
        const std::string tag = vn::unique_tag("tool-retries");
        std::vector<std::string> args = {
            "cat",       "--header", "X-Test: " + tag, "--retries", std::to_string(retries),
            url("/busy")};
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(srv.log_for(tag, size_t(1 + retries)).size(), size_t(1 + retries));
    }
}

// --- what is never printed -------------------------------------------------------

TEST_F(CurlToolTest, PasswordsAndHeaderValuesAreNeverPrinted) {
    vn::Nginx &srv = vn::server();
    const std::string secret = "s3cr3t-9d41";
    const std::string with_password = [&] {
        std::string u = url("/ranged/data.bin");  // http://127.0.0.1:PORT/...
        return u.insert(7, "alice:" + secret + "@");
    }();
    const std::string missing_with_password = [&] {
        std::string u = url("/missing/none.bin");
        return u.insert(7, "alice:" + secret + "@");
    }();
    const std::string auth = "Authorization: Bearer " + secret;
    const std::string trace = write("t.txt", "read 10\nseek -5 end\nread 10\n");
    std::string proxy = srv.refused_url();
    proxy = proxy.substr(0, proxy.find("/ranged")).insert(7, "bob:" + secret + "@");
    const std::vector<std::vector<std::string>> runs = {
        {"cat", "--report", "--length", "10", with_password},
        {"probe", "--header", auth, with_password},
        {"probe", "--header", auth, missing_with_password},
        {"replay", "--header", auth, trace, with_password},
        {"replay", "--compare", "--report", trace, with_password},
        {"cat", "--header", auth, "--proxy", proxy, with_password},     // proxy refused
        {"cat", "--proxy", proxy, "--fake-size", "10", with_password},  // usage error
        {"cat", "--proxy", proxy, "mem:x"},                             // usage error
        {"cat", "--header", auth, "--bogus", with_password},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " (run " + std::to_string(&args - &runs[0]) + ")");
        Outcome r = run(args);
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // The report still names the resource, with the password masked.
    Outcome r = run(runs[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(last_line(r.out).find("\"url\":\"http://alice:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("headers sent: Authorization\n"), std::string::npos) << r.out;
}

// --- usage -----------------------------------------------------------------------

TEST_F(CurlToolTest, NetworkOptionsAreCheckedBeforeAnyRequest) {
    const std::string target = url("/ranged/data.bin");
    std::string long_url = target + "?" + std::string(4100, 'q');
    struct Case {
        std::vector<std::string> args;
        std::string in_stderr;
        bool hint;  // a line pointing at --help follows the error line
    };
    const Case cases[] = {
        {{"cat", "--connect-timeout", "0", target}, "--connect-timeout", true},
        {{"cat", "--timeout", "2147483648", target}, "--timeout", true},
        {{"cat", "--stall-timeout", "-1", target}, "--stall-timeout", true},
        {{"cat", "--max-redirects", "0", target}, "--max-redirects", true},
        {{"cat", "--no-redirects", "--max-redirects", "3", target}, "exclude", true},
        {{"cat", "--insecure=yes", target}, "takes no value", true},
        {{"cat", "--user-agent", "a\r\nX-Injected: 1", target}, "--user-agent", true},
        {{"demo", "--insecure"}, "--insecure does not apply to demo", true},
        // Each transport's options refuse the other's URLs: a usage error.
        {{"cat", "--insecure", "mem:x"},
         "--insecure applies to http://, https:// and s3:// URLs",
         true},
        {{"probe", "--user-agent", "", "mem:x"}, "--user-agent applies", true},
        {{"cat", "--fake-flags", "truncate", target}, "--fake-flags applies to mem: URLs", true},
        {{"cat", "--no-cache-layer", "mem:x"}, "--no-cache-layer applies to http://", true},
        {{"probe", "--cache-budget", "65536", "mem:x"}, "--cache-budget applies to http://", true},
        {{"cat", "--cache-budget", "4095", target}, "--cache-budget", true},
        {{"cat", "--cache-budget", "lots", target}, "--cache-budget", true},
        {{"cat", "--no-cache-layer", "--cache-budget", "65536", target}, "exclude", true},
        {{"demo", "--no-cache-layer"}, "--no-cache-layer does not apply to demo", true},
        {{"cat", "--ca-file", path("no-such-ca.pem"), target}, "no-such-ca.pem", false},
        {{"cat", long_url}, "longer than 4095 bytes", false},
        {{"cat", "ftp://127.0.0.1/x"}, "'ftp:' is not supported", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args).substr(0, 200));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Try 'vorn --help'.") != std::string::npos, c.hint) << r.err;
        EXPECT_EQ(r.err.find("X-Injected"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *opt :
         {"--connect-timeout MS", "--stall-timeout S", "--timeout MS", "--no-redirects",
          "--max-redirects N", "--insecure", "--ca-file PATH", "--proxy URL", "--user-agent TEXT",
          "--retries N", "--no-change-detection", "--no-cache-layer", "--cache-budget N",
          "http://"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
}

}  // namespace
