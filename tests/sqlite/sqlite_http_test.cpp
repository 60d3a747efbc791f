// The "vorn" VFS over HTTP from the private nginx of tests/support: rows equal
// to the local file's in both strategies, with and without the cache layer,
// requests equal to the server's log, fewer of them through the layer,
// server failures as SQLite errors with vorn's code, and the sqlite3 shell
// loading the extension as a user would.
#include "nginx_fixture.h"
#include "tool_process.h"
#include "sql_query.h"
#include "vorn.h"
#include "vorn_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace {

using vs::Result;
using vs::run_query;

class VornVfsHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(vorn_sqlite_register(0), SQLITE_OK);
        ASSERT_TRUE(vn::server().running());
        for (const char *p : {"/ranged/sample.db", "/ranged/counted.db", "/norange/sample.db",
                              "/ranged/layered.db", "/ranged/unlayered.db"})
            std::filesystem::copy_file(vs::local_sample(), vn::server().www_dir() + p,
                                       std::filesystem::copy_options::overwrite_existing);
    }

    static std::string http_name(const std::string &path, const std::string &params = "") {
        return "file:" + vn::server().url(path) + "?immutable=1" + params;
    }
};

TEST_F(VornVfsHttp, QueriesGiveTheLocalFilesRowsInBothStrategies) {
    for (const char *s : {"", "&strategy=stream", "&strategy=block&cache_size=4096",
                          "&cache_layer=0", "&strategy=stream&cache_layer=0"})
        for (size_t i = 0; i < std::size(sample_db::kQueries); ++i) {
            const sample_db::Query &q = sample_db::kQueries[i];
            Result r = run_query(http_name("/ranged/sample.db", s), "vorn", q.sql);
            ASSERT_EQ(r.rc, SQLITE_OK) << q.name << s << ": " << r;
            EXPECT_EQ(r.rows, vs::local_rows()[i]) << q.name << s;
        }
}

// Without the cache layer, vorn's request count for a query is what nginx
// logged for the file, all ranged GETs (no length probe) on one kept-alive
// connection.
TEST_F(VornVfsHttp, RequestsAreThoseTheServerSaw) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(http_name("/ranged/counted.db", "&cache_layer=0").c_str(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn"),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sample_db::kQueries[8].sql, nullptr, nullptr, nullptr), SQLITE_OK);
    vorn_handle *h = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", VORN_SQLITE_FCNTL_HANDLE, &h), SQLITE_OK);
    const uint64_t requests = vorn_stat_requests(h);
    sqlite3_close(db);
    vn::server().log_for("flush", 0);  // waits until nginx has logged everything before
    size_t logged = 0;
    std::string connection;
    for (const vn::LogLine &l : vn::server().read_log())
        if (l.uri == "/ranged/counted.db") {
            ++logged;
            EXPECT_EQ(l.method, "GET");
            EXPECT_EQ(l.status, 206) << l.range;
            if (connection.empty()) connection = l.connection;
            EXPECT_EQ(l.connection, connection) << l.range;
        }
    EXPECT_GE(requests, 2u);
    EXPECT_EQ(logged, requests);
}

// The cache layer is on by default: a full scan reaches nginx in fewer
// requests through its read-ahead (9 against 24 on this small database), and
// a count over the index and lookups in no more, with the same rows; and
// its budget is a parameter (below one block, the file cannot open).
TEST_F(VornVfsHttp, TheCacheLayerIsOnByDefault) {
    auto logged = [](const std::string &uri) {
        vn::server().log_for("flush", 0);
        size_t n = 0;
        for (const vn::LogLine &l : vn::server().read_log()) n += l.uri == uri;
        return n;
    };
    struct Case {
        size_t query;
        bool fewer;  // strictly fewer requests through the layer
    } cases[] = {{7, true}, {6, false}, {1, false}, {0, false}};
    for (const Case &c : cases) {
        const sample_db::Query &q = sample_db::kQueries[c.query];
        const size_t on_before = logged("/ranged/layered.db");
        const size_t off_before = logged("/ranged/unlayered.db");
        Result on = run_query(http_name("/ranged/layered.db"), "vorn", q.sql);
        Result off = run_query(http_name("/ranged/unlayered.db", "&cache_layer=0"), "vorn", q.sql);
        ASSERT_EQ(on.rc, SQLITE_OK) << q.name << ": " << on;
        ASSERT_EQ(off.rc, SQLITE_OK) << q.name << ": " << off;
        EXPECT_EQ(on.rows, vs::local_rows()[c.query]) << q.name;
        EXPECT_EQ(off.rows, on.rows) << q.name;
        const size_t with = logged("/ranged/layered.db") - on_before;
        const size_t without = logged("/ranged/unlayered.db") - off_before;
        EXPECT_GE(with, 1u) << q.name;
        if (c.fewer) {
            EXPECT_LT(with, without) << q.name;
        } else
            EXPECT_LE(with, without) << q.name;
    }
    Result tiny = run_query(http_name("/ranged/layered.db", "&cache_budget=100"), "vorn",
                            sample_db::kQueries[0].sql);
    EXPECT_EQ(tiny.rc, SQLITE_CANTOPEN) << tiny;
}

TEST_F(VornVfsHttp, ServerFailuresAreErrorsWithVornsCode) {
    struct Case {
        std::string name;
        int vorn_code;
    } cases[] = {
        {http_name("/missing/sample.db"), VORN_E_NOT_FOUND},
        {http_name("/norange/sample.db"), VORN_E_NO_RANGES},
        {"file:" + vn::server().refused_url() + "?immutable=1", VORN_E_REFUSED},
        {http_name("/missing/sample.db", "&strategy=stream"), VORN_E_NOT_FOUND},
    };
    for (const Case &c : cases) {
        Result r = run_query(c.name, "vorn", "SELECT count(*) FROM items");
        EXPECT_EQ(r.rc, SQLITE_IOERR) << c.name << ": " << r;
        EXPECT_EQ(r.system_errno, c.vorn_code) << c.name << ": " << r;
        EXPECT_TRUE(r.rows.empty());
    }
}

// Each network parameter reaches the transport: the header lines (every one
// given), the CA file and insecure over TLS, the proxy, the HTTP version,
// the retries, the time limit.
TEST_F(VornVfsHttp, NetworkParametersReachTheTransport) {
    const std::string tls =
        vn::server().has_tls() ? vn::server().https_url("/ranged/sample.db") : "";
    const std::string ca = "&ca_file=" + vn::server().cert_file();
    const std::string busy = vn::server().url("/busy");
    const std::string refused_proxy =
        vn::server().refused_url().substr(0, vn::server().refused_url().find("/ranged"));
    struct Case {
        const char *name;
        std::string url;
        std::string params;
        int vorn_code;         // 0: the rows of the local file
        size_t requests;       // those tagged, when not 0
        const char *protocol;  // of every request tagged, when not NULL
        const char *agent;     // likewise
    } cases[] = {
        {"headers", vn::server().url("/ranged/sample.db"), "&header=User-Agent:%20sqlite-test/1", 0,
         0, nullptr, "sqlite-test/1"},
        {"ca_file", tls, ca, 0, 0, "HTTP/1.1", nullptr},
        {"no ca_file", tls, "", VORN_E_TRANSPORT, 0, nullptr, nullptr},
        {"insecure", tls, "&insecure=1", 0, 0, nullptr, nullptr},
        {"http_version", tls, ca + "&http_version=2", 0, 0, "HTTP/2.0", nullptr},
        {"proxy", vn::server().url("/ranged/sample.db"), "&proxy=" + refused_proxy, VORN_E_REFUSED,
         0, nullptr, nullptr},
        {"no retries", busy, "&retries=0", VORN_E_HTTP, 1, nullptr, nullptr},
        {"two retries", busy, "&retries=2", VORN_E_HTTP, 3, nullptr, nullptr},
        {"timeout", vn::server().url("/slow/data.bin"), "&timeout=300", VORN_E_TIMEOUT, 0, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        if (c.url.empty()) continue;  // no TLS listener without openssl
        const std::string tag = vn::unique_tag("params");
        const std::string name =
            "file:" + c.url + "?immutable=1&header=X-Test:%20" + tag + c.params;
        Result r = run_query(name, "vorn", sample_db::kQueries[0].sql);
        if (c.vorn_code == 0) {
            ASSERT_EQ(r.rc, SQLITE_OK) << c.name << ": " << r;
            EXPECT_EQ(r.rows, vs::local_rows()[0]) << c.name;
        } else {
            EXPECT_NE(r.rc, SQLITE_OK) << c.name;
            EXPECT_EQ(r.system_errno, c.vorn_code) << c.name << ": " << r;
        }
        const std::vector<vn::LogLine> log = vn::server().log_for(tag, c.requests);
        if (c.requests != 0) {
            EXPECT_EQ(log.size(), c.requests) << c.name;
        }
        for (const vn::LogLine &l : log) {
            if (c.protocol != nullptr) {
                EXPECT_EQ(l.protocol, c.protocol) << c.name;
            }
            if (c.agent != nullptr) {
                EXPECT_EQ(l.user_agent, c.agent) << c.name;
            }
        }
        if (c.vorn_code == 0 && c.params.find("proxy") == std::string::npos) {
            EXPECT_FALSE(log.empty()) << c.name << ": the header line was not sent";
        }
    }
}

// The sqlite3 shell, as the extension is meant to be used.
class SqliteShell : public VornVfsHttp {
protected:
    void SetUp() override {
#if defined(VORN_SANITIZED_BUILD)
        GTEST_SKIP() << "the sqlite3 shell lacks the sanitizer runtime a sanitized extension needs";
#endif
        char tmpl[] = "/tmp/vorn_sqlite_shell.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    vt::Outcome shell(const std::string &load, const std::string &open, const std::string &sql,
                      bool log = false) {
        std::vector<std::string> argv = {VORN_SQLITE3_SHELL, ":memory:"};
        if (log) argv.insert(argv.end(), {"-cmd", ".log stderr"});
        argv.insert(argv.end(), {"-cmd", ".load " + load, "-cmd", ".open " + open, sql});
        return vt::run_process(argv, dir_);
    }

    std::string dir_;
};

TEST_F(SqliteShell, LoadsTheExtensionAndAnswersAsOnTheLocalFile) {
    const std::string url = vn::server().url("/ranged/sample.db");
    const std::string open = "file:" + url + "?vfs=vorn&immutable=1";
    // By path, and by name from the loader's path.
    const std::string by_path = std::string(VORN_SQLITE_LIB_DIR) + "/libvorn_sqlite";
    setenv("LD_LIBRARY_PATH", VORN_SQLITE_LIB_DIR, 1);
    for (const std::string &load : {by_path, std::string("libvorn_sqlite")})
        for (int i : {0, 3, 8}) {
            const char *sql = sample_db::kQueries[i].sql;
            vt::Outcome local =
                vt::run_process({VORN_SQLITE3_SHELL, vs::local_sample(), sql}, dir_);
            ASSERT_EQ(local.status, 0) << local.err;
            vt::Outcome remote = shell(load, open, sql);
            EXPECT_EQ(remote.status, 0) << load << ": " << remote.err;
            EXPECT_EQ(remote.err, "");
            EXPECT_EQ(remote.out, local.out) << load << ": " << sql;
            EXPECT_FALSE(remote.out.empty());
        }
    unsetenv("LD_LIBRARY_PATH");
}

TEST_F(SqliteShell, ErrorLogShowsVornsMessage) {
    const std::string open =
        "file:" + vn::server().url("/missing/sample.db") + "?vfs=vorn&immutable=1";
    vt::Outcome r = shell(std::string(VORN_SQLITE_LIB_DIR) + "/libvorn_sqlite", open,
                          "SELECT count(*) FROM items", true);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vorn: size (first block): not_found: HTTP 404"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("disk I/O error"), std::string::npos) << r.err;
}

}  // namespace
