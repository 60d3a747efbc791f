// Running one SQL query to its last row and keeping what it gave: the rows
// as text, or the error with SQLite's codes; and the local sample database
// the remote reads are compared with.
#pragma once

#include "sample_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vs {

using Rows = std::vector<std::vector<std::string>>;

struct Result {
    int rc = SQLITE_OK;    // the primary code of the failing call, or SQLITE_OK
    int extended = 0;      // sqlite3_extended_errcode after it
    int system_errno = 0;  // sqlite3_system_errno: vorn's code for the VFS's failures
    std::string message;
    Rows rows;
};

inline std::ostream &operator<<(std::ostream &os, const Result &r) {
    return os << "rc " << r.rc << " extended " << r.extended << " errno " << r.system_errno << " ("
              << r.message << "), " << r.rows.size() << " rows";
}

// Opens name read-only through vfs (SQLite's default for NULL), runs sql and
// closes again; extra_sql runs first (a PRAGMA, say).
inline Result run_query(const std::string &name, const char *vfs, const char *sql,
                        const char *extra_sql = nullptr, int open_flags = SQLITE_OPEN_READONLY) {
    Result r;
    sqlite3 *db = nullptr;
    auto fail = [&](int rc) {
        r.rc = rc & 0xff;
        r.extended = db ? sqlite3_extended_errcode(db) : rc;
        r.system_errno = db ? sqlite3_system_errno(db) : 0;
        r.message = db ? sqlite3_errmsg(db) : "out of memory";
        r.rows.clear();
    };
    int rc = sqlite3_open_v2(name.c_str(), &db, open_flags | SQLITE_OPEN_URI, vfs);
    if (rc == SQLITE_OK && extra_sql) rc = sqlite3_exec(db, extra_sql, nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *t = sqlite3_column_text(st, i);
            row.push_back(t ? reinterpret_cast<const char *>(t) : "<null>");
        }
        r.rows.push_back(row);
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) fail(rc);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

// The sample database of kMinRows items in a directory of its own, built
// once per test process and removed at exit.
inline const std::string &local_sample() {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/vorn_sqlite_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        static std::string dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(dir); });
        path = dir + "/sample.db";
        std::string err = sample_db::build(path, sample_db::kMinRows);
        if (!err.empty()) {
            ADD_FAILURE() << "cannot build the sample database: " << err;
        }
    }
    return path;
}

// Each query's rows on the local file through SQLite's own VFS.
inline const std::vector<Rows> &local_rows() {
    static std::vector<Rows> rows;
    if (rows.empty())
        for (const sample_db::Query &q : sample_db::kQueries) {
            Result r = run_query(local_sample(), "unix", q.sql);
            EXPECT_EQ(r.rc, SQLITE_OK) << q.name << ": " << r;
            EXPECT_FALSE(r.rows.empty()) << q.name;
            rows.push_back(r.rows);
        }
    return rows;
}

}  // namespace vs
