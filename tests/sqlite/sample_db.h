// The sample database of the SQLite tests and benchmarks, generated at run
// time, and the table of queries run on it: point lookups, index range
// scans, full scans and a join. The constants in the queries hold for any
// database of at least kMinRows items.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace sample_db {

constexpr int kMinRows = 12000;
// The benchmarks' database: about 96 MB.
constexpr int kBenchRows = 600000;

// Items of about 120 bytes each in 4096-byte pages, 1000 categories, and an
// index on each of name and category, built after the rows (so each index
// lies in one run of pages, as in a database made once and then served).
inline std::string build_sql(int rows) {
    return "PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
           "CREATE TABLE categories(id INTEGER PRIMARY KEY, label TEXT NOT NULL);"
           "CREATE TABLE items(id INTEGER PRIMARY KEY, category INTEGER NOT NULL,"
           " name TEXT NOT NULL, body TEXT NOT NULL);"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)"
           " INSERT INTO categories SELECT x, printf('category %04d', x) FROM c;"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
           std::to_string(rows) +
           ") INSERT INTO items SELECT x, x * 7 % 1000 + 1, printf('name-%08d', x),"
           " printf('%0100d', x * 2654435761 % 4294967291) FROM c;"
           "CREATE INDEX items_name ON items(name);"
           "CREATE INDEX items_category ON items(category);";
}

// Writes a fresh sample database of `rows` items to path. Returns the
// SQLite error text, empty on success.
inline std::string build(const std::string &path, int rows) {
    std::remove(path.c_str());
    sqlite3 *db = nullptr;
    std::string err;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") !=
        SQLITE_OK) {
        err = db ? sqlite3_errmsg(db) : "out of memory";
    } else {
        char *msg = nullptr;
        if (sqlite3_exec(db, build_sql(rows).c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
            err = msg ? msg : "sqlite3_exec failed";
        sqlite3_free(msg);
    }
    sqlite3_close(db);
    return err;
}

struct Query {
    const char *name;  // also the benchmark's name
    const char *sql;
};

constexpr Query kQueries[] = {
    {"rowid_lookup", "SELECT id, category, name, body FROM items WHERE id = 4321"},
    {"index_lookup", "SELECT id, name FROM items WHERE name = 'name-00004321'"},
    {"index_lookup_row", "SELECT * FROM items WHERE name = 'name-00011234'"},
    {"index_range",
     "SELECT id, name FROM items WHERE name BETWEEN 'name-00010000' AND "
     "'name-00010999' ORDER BY name"},
    {"index_range_rows", "SELECT id, body FROM items WHERE category = 42 ORDER BY id"},
    {"rowid_range",
     "SELECT count(*), sum(length(body)), min(name) FROM items "
     "WHERE id BETWEEN 5000 AND 9999"},
    {"count", "SELECT count(*) FROM items"},
    {"full_scan", "SELECT count(*), sum(category), max(body) FROM items"},
    {"join",
     "SELECT c.label, count(*), min(i.name) FROM items i JOIN categories c "
     "ON c.id = i.category WHERE i.id BETWEEN 2000 AND 2999 "
     "GROUP BY c.label ORDER BY c.label"},
};

}  // namespace sample_db
