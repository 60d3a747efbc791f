// The database of the scan tests: a table whose category index exists
// before its rows, which come with their categories in scrambled order, so
// the index's pages end up spread through the file and out of key order,
// two levels of interior pages over several hundred leaves. Built once per
// process in a temporary folder removed at exit.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vs {

inline const std::string &scattered_db() {
    static std::string path;
    if (!path.empty()) return path;
    char tmpl[] = "/tmp/vorn_sqlite_scan.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    static std::string dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(dir); });
    path = dir + "/scattered.db";
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char *sql =
        "PRAGMA page_size=4096;"
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, category INTEGER, body TEXT);"
        "CREATE INDEX items_name ON items(name);"
        "CREATE INDEX items_category ON items(category);"
        "BEGIN;"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 120000)"
        " INSERT INTO items SELECT x, printf('name-%08d', x), (x * 40503 % 65537) % 100,"
        " printf('%.40c', 'a' + x % 26) FROM n;"
        "COMMIT;";
    char *msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
    return path;
}

inline std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vs
