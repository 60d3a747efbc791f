// The GDAL plugin under GDAL's own programs, on a Cloud-Optimized GeoTIFF, a
// GeoPackage and a zip of shapefiles generated here from small synthetic
// data and served by the private nginx: every output equals the local
// file's and /vsicurl/'s, with no more requests than /vsicurl/ makes (by
// nginx's log); failures end the program with vorn's text; GDAL's options
// reach the transport; the trace replays.
#include "nginx_fixture.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The scratch folder: the generated datasets, the programs' outputs.
std::string g_dir;

std::string bin(const std::string &program) { return std::string(VORN_GDAL_BIN) + "/" + program; }

// A 1024 x 1024 grid of values that differ from tile to tile, as text GDAL
// reads (ESRI ASCII grid).
void write_grid(const std::string &path) {
    std::ofstream out(path);
    const int n = 1024;
    out << "ncols " << n << "\nnrows " << n
        << "\nxllcorner 500000\nyllcorner 4000000\ncellsize 10\n";
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) out << (c ? " " : "") << (r * 7 + c * 13 + (r * c) % 97) % 251;
        out << "\n";
    }
}

// 2000 points with attributes, as CSV with WKT geometries.
void write_points(const std::string &path) {
    std::ofstream out(path);
    out << "id,name,value,WKT\n";
    unsigned s = 12345;
    auto next = [&s] { return (s = s * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < 2000; ++i)
        out << i << ",pt" << i << "," << next() % 10000 << ",\"POINT (" << 500000 + next() % 10000
            << " " << 4000000 + next() % 10000 << ")\"\n";
}

// Every occurrence of what in text replaced by with.
std::string replace_all(std::string text, const std::string &what, const std::string &with) {
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// The three places a dataset is read from.
enum class Where { kLocal, kCurl, kVorn };

class GdalTools : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vn::server().running());
        char tmpl[] = "/tmp/vorn_gdal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        write_grid(g_dir + "/grid.asc");
        write_points(g_dir + "/points.csv");
        // The plugin, and no other, from the build tree.
        setenv("GDAL_DRIVER_PATH", VORN_GDAL_PLUGIN_DIR, 1);
        const std::vector<std::vector<std::string>> make = {
            {bin("gdal_translate"), "-q", "-of", "COG", "-a_srs", "EPSG:32633", "-ot", "Byte",
             "-co", "COMPRESS=DEFLATE", "-co", "BLOCKSIZE=256", g_dir + "/grid.asc",
             g_dir + "/cog.tif"},
            {bin("ogr2ogr"), "-q", "-f", "GPKG", "-a_srs", "EPSG:32633", "-nln", "points",
             g_dir + "/points.gpkg", g_dir + "/points.csv"},
            {bin("ogr2ogr"), "-q", "-f", "ESRI Shapefile", "-a_srs", "EPSG:32633", "-nln", "points",
             g_dir + "/points.shp.zip", g_dir + "/points.csv"},
        };
        for (const auto &argv : make) {
            vt::Outcome o = vt::run_process(argv, g_dir);
            ASSERT_EQ(o.status, 0) << vt::join(argv) << ": " << o.err;
        }
        for (const char *name : {"cog.tif", "points.gpkg", "points.shp.zip"})
            for (const char *where : {"/ranged/", "/norange/"})
                fs::copy_file(g_dir + "/" + name, vn::server().www_dir() + where + name,
                              fs::copy_options::overwrite_existing);
        std::ofstream pts(g_dir + "/points.txt");
        for (int i = 0; i < 20; ++i)
            pts << (i * 397) % 1024 << " " << (i * 211 + 50) % 1024 << "\n";
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }

    void TearDown() override {
        for (const char *v : {"GDAL_HTTP_HEADERS", "GDAL_NUM_THREADS", "VSIVORN_TRACE",
                              "VSIVORN_FAKE_FILE", "CURL_CA_BUNDLE", "GDAL_HTTP_USERAGENT"})
            unsetenv(v);
    }

    // Where a file of the served tree is read from, as GDAL names it.
    static std::string source(Where w, const std::string &file,
                              const std::string &dir = "/ranged/") {
        switch (w) {
        case Where::kLocal: return g_dir + "/" + file;
        case Where::kCurl: return "/vsicurl/" + vn::server().url(dir + file);
        case Where::kVorn: return "/vsivorn/" + vn::server().url(dir + file);
        }
        return "";
    }

    // Runs a command line in which "@" stands for the dataset (with prefix
    // before it: "/vsizip/@" and "@/points.shp") and "%" for an output
    // file, each request tagged with tag (GDAL_HTTP_HEADERS is headers,
    // TAG replaced by tag).
    static vt::Outcome run(const std::vector<std::string> &line, const std::string &dataset,
                           const std::string &tag, const std::string &headers = "X-Test: TAG") {
        std::vector<std::string> argv;
        for (const std::string &a : line)
            argv.push_back(replace_all(replace_all(a, "@", dataset), "%", g_dir + "/out.tif"));
        setenv("GDAL_HTTP_HEADERS", replace_all(headers, "TAG", tag).c_str(), 1);
        return vt::run_process(argv, g_dir);
    }
};

struct ToolCase {
    const char *name;
    const char *file;
    std::vector<std::string> line;
    bool output_file;  // compare the file written at "%", not standard output
};

const std::vector<ToolCase> &tool_cases() {
    static const std::vector<ToolCase> cases = {
        {"gdalinfo", "cog.tif", {bin("gdalinfo"), "@"}, false},
        {"window",
         "cog.tif",
         {bin("gdal_translate"), "-q", "-srcwin", "100", "100", "512", "512", "@", "%"},
         true},
        {"20 points",
         "cog.tif",
         {"/bin/sh", "-c", bin("gdallocationinfo") + " -valonly @ < " + g_dir + "/points.txt"},
         false},
        {"geopackage", "points.gpkg", {bin("ogrinfo"), "-ro", "-al", "-so", "@"}, false},
        {"geopackage rows",
         "points.gpkg",
         {bin("ogrinfo"), "-ro", "-al", "-where", "id < 40", "@"},
         false},
        {"zip", "points.shp.zip", {bin("ogrinfo"), "-ro", "-al", "-so", "/vsizip/@"}, false},
    };
    return cases;
}

// What the run gave, the dataset's name taken out.
std::string result_of(const vt::Outcome &o, const ToolCase &c, const std::string &dataset) {
    if (c.output_file) return vt::slurp(g_dir + "/out.tif");
    return replace_all(o.out, dataset, "@");
}

void expect_same_everywhere(const std::string &label, const ToolCase &c, const std::string &tag,
                            const std::string &local, size_t *curl_requests,
                            size_t *vorn_requests) {
    for (Where w : {Where::kCurl, Where::kVorn}) {
        const std::string src = GdalTools::source(w, c.file);
        const std::string t = vn::unique_tag(tag);
        vt::Outcome o = GdalTools::run(c.line, src, t);
        ASSERT_EQ(o.status, 0) << label << " " << src << ": " << o.err;
        EXPECT_EQ(result_of(o, c, src), local) << label << " " << src;
        if (w == Where::kVorn) {
            EXPECT_EQ(o.err, "") << label;
        }
        size_t n = vn::server().log_for(t, 1).size();
        *(w == Where::kCurl ? curl_requests : vorn_requests) = n;
    }
}

}  // namespace

// With GDAL's defaults, and with the settings a reader of cloud datasets
// uses (no directory listing): the same output as the local file, in no
// more requests than /vsicurl/.
TEST_F(GdalTools, OutputsEqualTheLocalFilesInNoMoreRequestsThanVsicurl) {
    for (bool listing : {true, false}) {
        if (listing) {
            unsetenv("GDAL_DISABLE_READDIR_ON_OPEN");
        } else {
            setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", 1);
        }
        for (const ToolCase &c : tool_cases()) {
            const std::string label = std::string(c.name) + (listing ? "" : " (EMPTY_DIR)");
            const std::string local_src = source(Where::kLocal, c.file);
            vt::Outcome lo = run(c.line, local_src, "local");
            ASSERT_EQ(lo.status, 0) << label << ": " << lo.err;
            const std::string local = result_of(lo, c, local_src);
            ASSERT_FALSE(local.empty()) << label;
            size_t curl = 0, vorn = 0;
            expect_same_everywhere(label, c, "tools", local, &curl, &vorn);
            EXPECT_GT(vorn, 0u) << label;
            EXPECT_LE(vorn, curl) << label;
        }
    }
    unsetenv("GDAL_DISABLE_READDIR_ON_OPEN");
}

// Tiles decoded by four threads come through read_multi_range, in pieces
// read at once: the same bytes.
TEST_F(GdalTools, FourDecodingThreadsReadTheSameWindow) {
    setenv("GDAL_NUM_THREADS", "4", 1);
    const ToolCase &c = tool_cases()[1];
    ASSERT_EQ(std::string(c.name), "window");
    vt::Outcome lo = run(c.line, source(Where::kLocal, c.file), "local");
    ASSERT_EQ(lo.status, 0) << lo.err;
    const std::string local = vt::slurp(g_dir + "/out.tif");
    size_t curl = 0, vorn = 0;
    expect_same_everywhere("4 threads", c, "threads", local, &curl, &vorn);
    EXPECT_LE(vorn, curl);
}

// A missing file, a port that refuses, a server that ignores Range, a
// scheme the plugin does not serve: the program fails as it does over
// /vsicurl/, with vorn's text.
TEST_F(GdalTools, FailuresEndTheProgramWithVornsText) {
    const std::string missing = vn::server().url("/ranged/missing.tif");
    const std::string refused = vn::server().refused_url();
    const std::string norange = vn::server().url("/norange/cog.tif");
    struct Case {
        const char *name;
        std::vector<std::string> line;
        const char *text;
    } cases[] = {
        {"404", {bin("gdalinfo"), "/vsivorn/" + missing}, "HTTP 404"},
        {"refused", {bin("gdalinfo"), "/vsivorn/" + refused}, "onnect"},
        {"no ranges",
         {bin("gdallocationinfo"), "-valonly", "/vsivorn/" + norange, "10", "10"},
         "ignores Range"},
        {"scheme", {bin("gdalinfo"), "/vsivorn/ftp://127.0.0.1/cog.tif"}, "only http://"},
    };
    for (const Case &c : cases) {
        vt::Outcome vorn = run(c.line, "", vn::unique_tag("fail"));
        EXPECT_NE(vorn.status, 0) << c.name;
        EXPECT_NE(vorn.err.find(c.text), std::string::npos) << c.name << ": " << vorn.err;
        EXPECT_EQ(vorn.err.find("Input/output error"), std::string::npos) << c.name;
        std::vector<std::string> curl_line = c.line;
        for (std::string &a : curl_line) a = replace_all(a, "/vsivorn/", "/vsicurl/");
        vt::Outcome curl = run(curl_line, "", vn::unique_tag("fail"));
        EXPECT_EQ(vorn.status, curl.status) << c.name << ": " << curl.err;
    }
}

// A GeoPackage's -wal and -journal, a raster's .aux.xml and .ovr: each name
// GDAL looks for is asked of the server once, however often GDAL asks.
TEST_F(GdalTools, MissingSiblingsAreAskedForOnce) {
    const std::string t = vn::unique_tag("siblings");
    vt::Outcome o =
        run({bin("ogrinfo"), "-ro", "-al", "@"}, source(Where::kVorn, "points.gpkg"), t);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> seen;
    for (const vn::LogLine &l : vn::server().log_for(t, 1)) {
        if (l.status != 404) continue;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), l.uri), 0) << l.uri << " asked again";
        seen.push_back(l.uri);
    }
}

// GDAL's options reach the transport: the CA file of CURL_CA_BUNDLE over
// TLS (and without it the certificate is refused, with vorn's text), the
// User-Agent, the header lines (every request above carries X-Test).
TEST_F(GdalTools, GdalOptionsReachTheTransport) {
    if (!vn::server().has_tls()) GTEST_SKIP() << "no openssl for the TLS listener";
    const std::string src = "/vsivorn/" + vn::server().https_url("/ranged/cog.tif");
    vt::Outcome refused = run({bin("gdalinfo"), src}, "", vn::unique_tag("tls"));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("/vsivorn: "), std::string::npos) << refused.err;

    setenv("CURL_CA_BUNDLE", vn::server().cert_file().c_str(), 1);
    setenv("GDAL_HTTP_USERAGENT", "gdal-test-agent/1", 1);
    const std::string t = vn::unique_tag("tls");
    vt::Outcome ok = run({bin("gdalinfo"), src}, "", t);
    EXPECT_EQ(ok.status, 0) << ok.err;
    const std::vector<vn::LogLine> log = vn::server().log_for(t, 1);
    ASSERT_FALSE(log.empty());
    for (const vn::LogLine &l : log) EXPECT_EQ(l.user_agent, "gdal-test-agent/1");

    // GDAL_HTTP_HEADERS as GDAL splits it: at CR LF when there is one, else
    // at commas outside double quotes.
    unsetenv("GDAL_HTTP_USERAGENT");
    struct Case {
        const char *headers;
        const char *agent;
    } cases[] = {
        {"X-Test: TAG\r\nUser-Agent: by-line, with a comma", "by-line, with a comma"},
        {"User-Agent: \"quoted, kept\",X-Test: TAG", "quoted, kept"},
    };
    for (const Case &c : cases) {
        const std::string tag = vn::unique_tag("headers");
        vt::Outcome o = run({bin("gdalinfo"), src}, "", tag, c.headers);
        EXPECT_EQ(o.status, 0) << c.headers << ": " << o.err;
        const std::vector<vn::LogLine> lines = vn::server().log_for(tag, 1);
        EXPECT_FALSE(lines.empty()) << c.headers;
        for (const vn::LogLine &l : lines) EXPECT_EQ(l.user_agent, c.agent) << c.headers;
    }
}

// GDAL_HTTP_MAX_RETRY and GDAL_HTTP_RETRY_DELAY against a server that
// answers 503: each open is tried once more per retry; GDAL_HTTP_TIMEOUT
// ends a read from a server that sends a byte a second.
TEST_F(GdalTools, RetriesAndTimeLimitsFollowGdalsOptions) {
    setenv("GDAL_HTTP_RETRY_DELAY", "0", 1);
    const std::string busy = "/vsivorn/" + vn::server().url("/busy");
    size_t tried[2] = {0, 0};
    for (int retries : {0, 2}) {
        setenv("GDAL_HTTP_MAX_RETRY", std::to_string(retries).c_str(), 1);
        const std::string t = vn::unique_tag("busy");
        vt::Outcome o = run({bin("gdalinfo"), busy}, "", t);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find("503"), std::string::npos) << o.err;
        tried[retries / 2] = vn::server().log_for(t, 1).size();
    }
    EXPECT_GE(tried[0], 1u);
    EXPECT_EQ(tried[1], 3 * tried[0]);

    setenv("GDAL_HTTP_MAX_RETRY", "0", 1);
    setenv("GDAL_HTTP_TIMEOUT", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    vt::Outcome slow =
        run({bin("gdalinfo"), "/vsivorn/" + vn::server().url("/slow/data.bin")}, "", "slow");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(slow.status, 0);
    EXPECT_LT(seconds, 20.0);  // 1 s per open and read: well under, with a wide margin
    EXPECT_NE(slow.err.find("/vsivorn: "), std::string::npos) << slow.err;
    for (const char *v : {"GDAL_HTTP_RETRY_DELAY", "GDAL_HTTP_MAX_RETRY", "GDAL_HTTP_TIMEOUT"})
        unsetenv(v);
}

// mem: names serve VSIVORN_FAKE_FILE, with no server at all; the reads
// recorded by VSIVORN_TRACE replay through the vorn tool.
TEST_F(GdalTools, MemNamesAndTraces) {
    setenv("VSIVORN_FAKE_FILE", (g_dir + "/cog.tif").c_str(), 1);
    setenv("VSIVORN_TRACE", (g_dir + "/reads.trace").c_str(), 1);
    const ToolCase &c = tool_cases()[0];
    vt::Outcome lo = run(c.line, source(Where::kLocal, c.file), "local");
    vt::Outcome mem = run(c.line, "/vsivorn/mem:cog.tif", "mem");
    ASSERT_EQ(mem.status, 0) << mem.err;
    EXPECT_EQ(replace_all(mem.out, "/vsivorn/mem:cog.tif", "@"),
              replace_all(lo.out, source(Where::kLocal, c.file), "@"));

    const std::string trace = vt::slurp(g_dir + "/reads.trace");
    EXPECT_NE(trace.find("\nread_at 0 "), std::string::npos) << trace.substr(0, 400);
    vt::Outcome replay = vt::run_process(
        {VORN_TOOL, "replay", g_dir + "/reads.trace", vn::server().url("/ranged/cog.tif")}, g_dir);
    EXPECT_EQ(replay.status, 0) << replay.err;
}
