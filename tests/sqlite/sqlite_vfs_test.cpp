// The "vorn" VFS on the simulated transport (mem: names serving the sample
// database): rows equal to the local file's in every setting, failures that
// surface as SQLite errors and never as other rows, short reads at the end,
// the URI parameters, the report, and the names left to the wrapped VFS.
#include "sql_query.h"
#include "vorn.h"
#include "vorn_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vs::Result;
using vs::run_query;

class VornVfs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vorn_sqlite_register(0), SQLITE_OK); }

    // The sample database as a mem: name with extra URI parameters.
    static std::string mem_name(const std::string &params = "") {
        return "file:mem:sample.db?immutable=1&fake_file=" + vs::local_sample() + params;
    }
};

TEST_F(VornVfs, QueriesGiveTheLocalFilesRowsInEverySetting) {
    const char *settings[] = {"",
                              "&strategy=block",
                              "&strategy=stream",
                              "&strategy=block&cache_size=4096",
                              "&strategy=block&cache_size=0",
                              "&strategy=block&cache_size=1000",
                              "&strategy=stream&fake_flags=trickle"};
    for (const char *s : settings)
        for (size_t i = 0; i < std::size(sample_db::kQueries); ++i) {
            const sample_db::Query &q = sample_db::kQueries[i];
            Result r = run_query(mem_name(s), "vorn", q.sql);
            ASSERT_EQ(r.rc, SQLITE_OK) << q.name << s << ": " << r;
            EXPECT_EQ(r.rows, vs::local_rows()[i]) << q.name << s;
        }
}

// Every fault of the simulated transport, in both strategies: each query
// either gives the local file's rows or fails with an SQLite error. Faults
// that leave every byte reachable must give the rows.
TEST_F(VornVfs, FaultsNeverGiveOtherRows) {
    struct Fault {
        const char *flag;
        bool rows_reachable;
    } faults[] = {
        {"no_accept_ranges", true},
        {"trickle", true},
        {"wrong_entity_length", true},
        {"ignore_range_advertised", false},
        {"always_416", false},
        {"short_entity_length", false},
        {"unknown_length", false},
        {"truncate", false},
        {"timeout", false},
        {"dns_fail", false},
        {"refused", false},
        {"not_found", false},
        {"ignore_range", false},
    };
    for (const char *strategy : {"block", "stream"})
        for (const Fault &f : faults)
            for (size_t i = 0; i < std::size(sample_db::kQueries); ++i) {
                const sample_db::Query &q = sample_db::kQueries[i];
                std::string params = std::string("&strategy=") + strategy + "&fake_flags=" + f.flag;
                Result r = run_query(mem_name(params), "vorn", q.sql);
                if (r.rc == SQLITE_OK) {
                    EXPECT_EQ(r.rows, vs::local_rows()[i]) << q.name << params;
                } else {
                    EXPECT_FALSE(f.rows_reachable) << q.name << params << ": " << r;
                    EXPECT_TRUE(r.rc == SQLITE_IOERR || r.rc == SQLITE_CORRUPT ||
                                r.rc == SQLITE_NOTADB || r.rc == SQLITE_CANTOPEN)
                        << q.name << params << ": " << r;
                }
            }
}

// Failures that must surface, with the SQLite code of the operation and
// vorn's code from sqlite3_system_errno.
TEST_F(VornVfs, FailuresCarryTheOperationsCodeAndVornsCode) {
    struct Case {
        const char *params;
        int extended;
        int vorn_code;
    } cases[] = {
        // In block mode the size comes with the first block.
        {"&fake_flags=not_found", SQLITE_IOERR_FSTAT, VORN_E_NOT_FOUND},
        {"&fake_flags=timeout", SQLITE_IOERR_FSTAT, VORN_E_TIMEOUT},
        {"&fake_flags=dns_fail", SQLITE_IOERR_FSTAT, VORN_E_DNS},
        {"&fake_flags=refused", SQLITE_IOERR_FSTAT, VORN_E_REFUSED},
        // A server ignoring ranges gives the first block (its answer from
        // byte 0 is the bytes asked for) and is refused further in.
        {"&fake_flags=ignore_range", SQLITE_IOERR_READ, VORN_E_NO_RANGES},
        {"&fake_flags=unknown_length", SQLITE_IOERR_FSTAT, VORN_E_LENGTH_UNKNOWN},
        // Every GET answered 416, although the answer states a size it lies
        // within: a failure, not the end.
        {"&fake_flags=always_416", SQLITE_IOERR_FSTAT, VORN_E_RANGE_NOT_SATISFIABLE},
        {"&strategy=stream&fake_flags=always_416", SQLITE_IOERR_READ, VORN_E_RANGE_NOT_SATISFIABLE},
        // In stream mode the size is probed first.
        {"&strategy=stream&fake_flags=not_found", SQLITE_IOERR_FSTAT, VORN_E_NOT_FOUND},
        {"&strategy=stream&fake_flags=refused", SQLITE_IOERR_FSTAT, VORN_E_REFUSED},
        {"&strategy=stream&fake_flags=unknown_length", SQLITE_IOERR_FSTAT, VORN_E_LENGTH_UNKNOWN},
    };
    const char *full_scan = "SELECT count(*), sum(category), max(body) FROM items";
    for (const Case &c : cases) {
        Result r = run_query(mem_name(c.params), "vorn", full_scan);
        EXPECT_EQ(r.extended, c.extended) << c.params << ": " << r;
        EXPECT_EQ(r.system_errno, c.vorn_code) << c.params << ": " << r;
        EXPECT_TRUE(r.rows.empty()) << c.params;
    }
}

// SQLite's file object, for reads it would not make itself.
sqlite3_file *file_of(sqlite3 *db) {
    sqlite3_file *f = nullptr;
    EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f), SQLITE_OK);
    return f;
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(VornVfs, ReadsPastTheEndAreZeroFilledShortReads) {
    const std::string bytes = file_bytes(vs::local_sample());
    const int64_t len = int64_t(bytes.size());
    ASSERT_GT(len, 1 << 20);
    struct Case {
        int64_t offset;
        int amount;
        int rc;
    } cases[] = {
        {0, 4096, SQLITE_OK},
        {len - 4096, 4096, SQLITE_OK},
        {len - 100, 4096, SQLITE_IOERR_SHORT_READ},
        {len - 1, 2, SQLITE_IOERR_SHORT_READ},
        {len, 4096, SQLITE_IOERR_SHORT_READ},
        {len + 5000, 100, SQLITE_IOERR_SHORT_READ},
    };
    for (const char *strategy : {"&strategy=block", "&strategy=stream"}) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(mem_name(strategy).c_str(), &db,
                                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn"),
                  SQLITE_OK);
        sqlite3_file *f = file_of(db);
        ASSERT_NE(f, nullptr);
        for (const Case &c : cases) {
            std::vector<char> buf(size_t(c.amount), '\x5a');
            EXPECT_EQ(f->pMethods->xRead(f, buf.data(), c.amount, c.offset), c.rc)
                << strategy << " at " << c.offset;
            for (int i = 0; i < c.amount; ++i) {
                int64_t at = c.offset + i;
                char want = at < len ? bytes[size_t(at)] : '\0';
                ASSERT_EQ(buf[size_t(i)], want) << strategy << " byte " << at;
            }
        }
        sqlite3_int64 size = -1;
        EXPECT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
        EXPECT_EQ(size, len);
        sqlite3_close(db);
    }
}

TEST_F(VornVfs, BadUriParametersRefuseTheOpen) {
    const std::string long_name(5000, 'x');
    const std::string cases[] = {
        mem_name("&strategy=bogus"),
        mem_name("&cache_size=-1"),
        mem_name("&cache_size=12k"),
        mem_name("&cache_size=2147483648"),
        mem_name("&fake_flags=truncate,bogus"),
        mem_name("&fake_size=-3"),
        // Far past 64 bits: refused, and parsed without overflowing.
        mem_name("&cache_budget=99999999999999999999"),
        mem_name("&fake_size=9223372036854775808"),
        mem_name("&timeout=0"),
        mem_name("&timeout=2147483648"),
        mem_name("&retries=-1"),
        mem_name("&http_version=3"),
        mem_name("&header=NoColon"),
        mem_name("&trace=/nonexistent/dir/reads.trace"),
        "file:mem:x?immutable=1&fake_file=/nonexistent/sample.db",
        "file:http://127.0.0.1/" + long_name + "?immutable=1",
    };
    for (const std::string &name : cases) {
        Result r = run_query(name, "vorn", "SELECT count(*) FROM sqlite_master");
        EXPECT_EQ(r.rc, SQLITE_CANTOPEN) << name.substr(0, 120) << ": " << r;
    }
}

// vorn_error() gives the text of the last failure on this thread, and keeps
// it when SQLite has asked for the code.
TEST_F(VornVfs, VornErrorNamesTheLastFailure) {
    Result bad = run_query(mem_name("&cache_budget=99999999999999999999"), "vorn",
                           "SELECT count(*) FROM sqlite_master");
    ASSERT_EQ(bad.rc, SQLITE_CANTOPEN) << bad;
    Result r = run_query(":memory:", nullptr, "SELECT vorn_error()");
    ASSERT_EQ(r.rc, SQLITE_OK) << r;
    EXPECT_EQ(r.rows, (vs::Rows{{"open: cache_budget must be a number of bytes from 0 to "
                                 "9223372036854775807"}}));

    Result failed = run_query(mem_name("&fake_flags=not_found"), "vorn", "SELECT vorn_error()",
                              "SELECT count(*) FROM items");
    EXPECT_EQ(failed.extended, SQLITE_IOERR_FSTAT) << failed;
    r = run_query(":memory:", nullptr, "SELECT vorn_error()");
    ASSERT_EQ(r.rows.size(), 1u) << r;
    EXPECT_NE(r.rows[0][0].find("HTTP 404"), std::string::npos) << r.rows[0][0];
}

// trace=PATH records the page reads SQLite made, as replay reads them.
TEST_F(VornVfs, TraceRecordsEveryRead) {
    char tmpl[] = "/tmp/vorn_sqlite_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/reads.trace";
    Result r = run_query(mem_name("&trace=" + path), "vorn", "SELECT count(*) FROM items");
    ASSERT_EQ(r.rc, SQLITE_OK) << r;
    std::ifstream in(path);
    std::string line;
    size_t reads = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        long long offset = -1, len = -1;
        ASSERT_EQ(sscanf(line.c_str(), "read_at %lld %lld", &offset, &len), 2) << line;
        EXPECT_EQ(offset % 4096, 0) << line;  // SQLite reads whole pages here
        EXPECT_GT(len, 0) << line;
        ++reads;
    }
    EXPECT_GT(reads, 10u);
    std::remove(path.c_str());
    rmdir(tmpl);
}

// A URL of a scheme the VFS does not serve is refused with its scheme named,
// never opened as a local path (a folder "ftp:" under the working one).
TEST_F(VornVfs, UrlsOfOtherSchemesAreRefusedByName) {
    struct Case {
        const char *name;
        const char *scheme;
    } cases[] = {
        {"file:ftp://127.0.0.1/db.sqlite?immutable=1", "ftp"},
        {"file:FTP://user:secret@127.0.0.1/db.sqlite?immutable=1", "FTP"},
        {"file:s3+x://bucket/db.sqlite", "s3+x"},
    };
    for (const Case &c : cases) {
        Result r = run_query(c.name, "vorn", "SELECT count(*) FROM sqlite_master");
        EXPECT_EQ(r.rc, SQLITE_CANTOPEN) << c.name << ": " << r;
        Result e = run_query(":memory:", nullptr, "SELECT vorn_error()");
        ASSERT_EQ(e.rows.size(), 1u) << e;
        const std::string &text = e.rows[0][0];
        EXPECT_NE(text.find(std::string("scheme '") + c.scheme + "'"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// The report of the file's handle, from SQL and from C, and the settings it
// shows were applied.
TEST_F(VornVfs, ReportShowsTheSettingsAndTheTraffic) {
    const char *lookup = "SELECT name FROM items WHERE id = 4321";
    Result r = run_query(mem_name("&strategy=stream"), "vorn", "PRAGMA vorn_report", lookup);
    ASSERT_EQ(r.rc, SQLITE_OK) << r;
    ASSERT_EQ(r.rows.size(), 1u);
    const std::string json = r.rows[0][0];
    EXPECT_NE(json.find("\"url\":\"mem:sample.db\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"strategy\":1"), std::string::npos) << json;

    // Block mode with 4096-byte refills: each request brings one page.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(mem_name("&cache_size=4096").c_str(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn"),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, lookup, nullptr, nullptr, nullptr), SQLITE_OK);
    vorn_handle *h = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", VORN_SQLITE_FCNTL_HANDLE, &h), SQLITE_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(vorn_stat_requests(h), 2u);
    EXPECT_EQ(vorn_stat_bytes_fetched(h), 4096 * vorn_stat_requests(h));
    EXPECT_NE(std::string(vorn_result_json(h)).find("\"strategy\":0"), std::string::npos);
    char *vfs_name = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &vfs_name), SQLITE_OK);
    EXPECT_STREQ(vfs_name, "vorn");
    sqlite3_free(vfs_name);
    sqlite3_close(db);
}

TEST_F(VornVfs, ReportGoesToStandardErrorOnCloseOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        testing::internal::CaptureStderr();
        Result r = run_query(mem_name(asked ? "&report=1" : ""), "vorn",
                             "SELECT count(*) FROM categories");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.rc, SQLITE_OK) << r;
        if (!asked) {
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.front(), '{');
        EXPECT_EQ(err.substr(err.size() - 2), "}\n");
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_NE(err.find("\"url\":\"mem:sample.db\""), std::string::npos) << err;
    }
}

TEST_F(VornVfs, WritesAreRefused) {
    Result r =
        run_query(mem_name(), "vorn", "CREATE TABLE more(a)", nullptr, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(r.rc, SQLITE_READONLY) << r;
    r = run_query(mem_name(), "vorn", "DELETE FROM items WHERE id = 1", nullptr,
                  SQLITE_OPEN_READWRITE);
    EXPECT_EQ(r.rc, SQLITE_READONLY) << r;
}

// A database left in WAL mode (checkpointed when its writer closed) reads
// as any other: its header names WAL, and no WAL file is looked for.
TEST_F(VornVfs, DatabaseInWalModeReadsAsCheckpointed) {
    const std::string path = vs::local_sample() + ".wal.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(a);"
                           "INSERT INTO t VALUES (7), (8);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Result r =
        run_query("file:mem:w.db?immutable=1&fake_file=" + path, "vorn", "SELECT sum(a) FROM t");
    ASSERT_EQ(r.rc, SQLITE_OK) << r;
    EXPECT_EQ(r.rows, vs::Rows{{"15"}});
}

TEST_F(VornVfs, EmptyMemNameIsAnEmptyDatabase) {
    Result r =
        run_query("file:mem:empty?immutable=1", "vorn", "SELECT count(*) FROM sqlite_master");
    ASSERT_EQ(r.rc, SQLITE_OK) << r;
    EXPECT_EQ(r.rows, vs::Rows{{"0"}});
}

// As the default VFS, "vorn" leaves local files and temporary files to the
// VFS it wraps: a local database opens and a sort that spills to temporary
// files works beside a remote main database.
TEST_F(VornVfs, AsTheDefaultItPassesLocalAndTemporaryFilesOn) {
    sqlite3_vfs *before = sqlite3_vfs_find(nullptr);
    ASSERT_EQ(vorn_sqlite_register(1), SQLITE_OK);
    ASSERT_STREQ(sqlite3_vfs_find(nullptr)->zName, "vorn");
    EXPECT_EQ(vorn_sqlite_register(1), SQLITE_OK);  // again: no change

    const char *sorted = "SELECT body, id FROM items ORDER BY body DESC, id LIMIT 20";
    const char *spill = "PRAGMA cache_size=4; PRAGMA temp_store=FILE";
    Result local = run_query(vs::local_sample(), nullptr, sorted, spill);
    ASSERT_EQ(local.rc, SQLITE_OK) << local;
    EXPECT_EQ(local.rows.size(), 20u);
    Result remote = run_query(mem_name(), nullptr, sorted, spill);
    ASSERT_EQ(remote.rc, SQLITE_OK) << remote;
    EXPECT_EQ(remote.rows, local.rows);

    ASSERT_EQ(sqlite3_vfs_register(before, 1), SQLITE_OK);
    EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
}

}  // namespace
