// Index scans through the cache layer: the b-tree page reader the VFS plans
// them with (checked against SQLite's own dbstat view of a database whose
// index pages lie all over the file), and queries over HTTP from the
// private nginx on such a database: the local file's rows in every setting
// (a budget too small for the scan's prefetches included), a count over
// the index in fewer requests and far fewer bytes than page-by-page
// refills, and lookups that prefetch nothing.
#include "btree_pages.h"
#include "nginx_fixture.h"
#include "scattered_db.h"
#include "sql_query.h"
#include "vorn_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vs::Result;
using vs::run_query;

constexpr int kPage = 4096;

using vs::file_bytes;
using vs::scattered_db;

TEST(BtreePages, HeaderPageSize) {
    unsigned char head[100] = "SQLite format 3";
    struct Case {
        unsigned char hi, lo;
        size_t len;
        int want;
    } cases[] = {
        {0x10, 0x00, 100, 4096},  {0x02, 0x00, 100, 512}, {0x00, 0x01, 100, 65536},
        {0x80, 0x00, 100, 32768}, {0x01, 0x00, 100, 0},   {0x0f, 0xa0, 100, 0},
        {0x00, 0x00, 100, 0},     {0x10, 0x00, 17, 0},    {0x10, 0x00, 18, 4096},
    };
    for (const Case &c : cases) {
        head[16] = c.hi;
        head[17] = c.lo;
        EXPECT_EQ(vsql::header_page_size(head, c.len), c.want) << int(c.hi) << "," << int(c.lo);
    }
    head[16] = 0x10;
    head[0] = 's';
    EXPECT_EQ(vsql::header_page_size(head, 100), 0) << "another magic";
}

// Every page dbstat names as an index's or the table's is the root or a
// child of exactly one of its interior pages, in the kind dbstat gives it,
// and the children of an interior page are in key order (dbstat's path
// order).
TEST(BtreePages, InteriorChildrenAreTheTreeSqliteWalks) {
    const std::vector<unsigned char> file = file_bytes(scattered_db());
    ASSERT_EQ(vsql::header_page_size(file.data(), file.size()), kPage);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(scattered_db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT name, pageno, pagetype, path FROM dbstat"
                                 " WHERE pagetype IN ('internal', 'leaf') ORDER BY name, path",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    struct Tree {
        std::vector<uint32_t> in_path_order;
        std::map<uint32_t, std::string> type;
    };
    std::map<std::string, Tree> trees;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Tree &t = trees[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))];
        uint32_t pg = uint32_t(sqlite3_column_int(st, 1));
        t.in_path_order.push_back(pg);
        t.type[pg] = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(trees.count("items_category"), 1u);

    int interiors_seen = 0;
    for (const auto &[name, t] : trees) {
        const bool index = name != "items" && name != "sqlite_schema";
        std::multiset<uint32_t> children;
        std::vector<uint32_t> leaves_in_order;
        for (uint32_t pg : t.in_path_order) {
            const unsigned char *page = file.data() + size_t(pg - 1) * kPage;
            vsql::PageKind k = vsql::page_kind(page, kPage, pg);
            const bool interior = t.type.at(pg) == "internal";
            vsql::PageKind want =
                interior ? (index ? vsql::PageKind::kIndexInterior : vsql::PageKind::kTableInterior)
                         : (index ? vsql::PageKind::kIndexLeaf : vsql::PageKind::kTableLeaf);
            EXPECT_EQ(k, want) << name << " page " << pg;
            uint32_t out[kPage / 4 + 1];
            int n = vsql::interior_children(page, kPage, pg, out, int(std::size(out)));
            if (!interior) {
                EXPECT_EQ(n, -1) << name << " leaf " << pg;
                leaves_in_order.push_back(pg);
                continue;
            }
            ++interiors_seen;
            ASSERT_GT(n, 1) << name << " page " << pg;
            children.insert(out, out + n);
            // A cap keeps the first children, in order.
            uint32_t two[2];
            ASSERT_EQ(vsql::interior_children(page, kPage, pg, two, 2), 2);
            EXPECT_EQ(two[0], out[0]);
            EXPECT_EQ(two[1], out[1]);
        }
        // Each page but the root is one interior page's child, once.
        std::multiset<uint32_t> all(t.in_path_order.begin(), t.in_path_order.end());
        all.erase(all.find(t.in_path_order.front()));
        EXPECT_EQ(children, all) << name;
        // Leaves spread out of file order: what makes the scan scattered.
        if (name == "items_category") {
            EXPECT_FALSE(std::is_sorted(leaves_in_order.begin(), leaves_in_order.end()));
        }
    }
    EXPECT_GE(interiors_seen, 3);
}

// A damaged interior page gives no children rather than a wild read.
TEST(BtreePages, DamagedInteriorPagesGiveNone) {
    auto interior = [] {
        std::vector<unsigned char> p(kPage, 0);
        p[0] = 2;                          // index interior
        p[3] = 0, p[4] = 2;                // two cells
        p[8] = 0, p[11] = 9;               // right-most child 9
        p[12] = 0x0f, p[13] = 0x00;        // cell at 3840
        p[14] = 0x0f, p[15] = 0x10;        // cell at 3856
        p[3840 + 3] = 7, p[3856 + 3] = 8;  // children 7 and 8
        return p;
    };
    uint32_t out[8];
    std::vector<unsigned char> good = interior();
    ASSERT_EQ(vsql::interior_children(good.data(), kPage, 5, out, 8), 3);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 8u);
    EXPECT_EQ(out[2], 9u);
    struct Case {
        const char *what;
        size_t at;
        unsigned char byte;
        uint32_t pgno;
    } cases[] = {
        {"a leaf", 0, 10, 5},
        {"not a b-tree page", 0, 0, 5},
        {"more cells than the page holds", 3, 0x08, 5},
        {"a cell past the page's end", 14, 0x10, 5},
        {"a cell inside the pointer array", 12, 0x00, 5},
        {"a child of page 0", 3840 + 3, 0, 5},
        {"a right-most child of page 0", 11, 0, 5},
        {"page 1, whose header starts at 100", 0, 2, 1},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> p = interior();
        p[c.at] = c.byte;
        if (c.at == 12) p[13] = 0x0e;  // cell 14: inside the header and pointers
        EXPECT_EQ(vsql::interior_children(p.data(), kPage, c.pgno, out, 8), -1) << c.what;
    }
}

class ScanOverHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(vorn_sqlite_register(0), SQLITE_OK);
        ASSERT_TRUE(vn::server().running());
        for (const char *p : {"/ranged/scattered.db", "/ranged/scattered_off.db"})
            std::filesystem::copy_file(scattered_db(), vn::server().www_dir() + p,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    static std::string http_name(const std::string &path, const std::string &params = "") {
        return "file:" + vn::server().url(path) + "?immutable=1" + params;
    }
    // Requests and body bytes nginx logged for uri since the last call.
    struct Logged {
        size_t requests = 0;
        uint64_t bytes = 0;
    };
    static Logged logged(const std::string &uri) {
        vn::server().log_for("flush", 0);
        static std::map<std::string, size_t> seen;
        Logged l;
        size_t i = 0;
        for (const vn::LogLine &line : vn::server().read_log())
            if (line.uri == uri && i++ >= seen[uri]) {
                ++l.requests;
                l.bytes += line.body_bytes_sent;
            }
        seen[uri] = i;
        return l;
    }
};

const char *const kScanQueries[] = {
    "SELECT count(*) FROM items",
    "SELECT count(*) FROM items WHERE category BETWEEN 3 AND 4",
    "SELECT category, count(*), min(id), max(id) FROM items GROUP BY category",
    "SELECT id, name FROM items WHERE category = 77 ORDER BY id DESC LIMIT 50",
    "SELECT sum(length(body)) FROM items",
    "SELECT id FROM items WHERE name BETWEEN 'name-00010000' AND 'name-00010400'",
    "SELECT * FROM items WHERE id = 4321",
};

// Through the layer (its default budget, one too small for the scan's
// prefetches, a small refill), in stream mode and without the layer: the
// local file's rows.
TEST_F(ScanOverHttp, QueriesGiveTheLocalFilesRows) {
    for (const char *sql : kScanQueries) {
        Result local = run_query(scattered_db(), "unix", sql);
        ASSERT_EQ(local.rc, SQLITE_OK) << sql << ": " << local;
        for (const char *s : {"", "&cache_budget=65536", "&cache_size=4096", "&strategy=stream",
                              "&cache_layer=0"}) {
            Result r = run_query(http_name("/ranged/scattered.db", s), "vorn", sql);
            ASSERT_EQ(r.rc, SQLITE_OK) << sql << s << ": " << r;
            EXPECT_EQ(r.rows, local.rows) << sql << s;
        }
    }
}

// A count over the scattered index: page-by-page refills without the layer
// ask for each leaf (and read 64 KiB for each); through the layer the scan
// is prefetched from its interior pages in fewer requests and a fraction of
// the bytes. A lookup walks one path down and prefetches nothing: no more
// requests than without the layer.
TEST_F(ScanOverHttp, ACountOverTheIndexIsPrefetchedAndALookupIsNot) {
    struct Case {
        const char *sql;
        bool scan;
    } cases[] = {{kScanQueries[0], true},
                 {kScanQueries[6], false},
                 {"SELECT id FROM items WHERE category = 5 AND id = 905", false}};
    for (const Case &c : cases) {
        logged("/ranged/scattered.db");
        logged("/ranged/scattered_off.db");
        Result on = run_query(http_name("/ranged/scattered.db"), "vorn", c.sql);
        Result off =
            run_query(http_name("/ranged/scattered_off.db", "&cache_layer=0"), "vorn", c.sql);
        ASSERT_EQ(on.rc, SQLITE_OK) << on;
        ASSERT_EQ(off.rc, SQLITE_OK) << off;
        EXPECT_EQ(on.rows, off.rows);
        Logged with = logged("/ranged/scattered.db"), without = logged("/ranged/scattered_off.db");
        SCOPED_TRACE(std::string(c.sql) + ": " + std::to_string(with.requests) + " requests, " +
                     std::to_string(with.bytes) + " bytes against " +
                     std::to_string(without.requests) + ", " + std::to_string(without.bytes));
        if (c.scan) {
            EXPECT_GT(without.requests, 100u);
            EXPECT_LT(with.requests * 3, without.requests * 2);
            EXPECT_LT(with.bytes * 3, without.bytes);
        } else {
            EXPECT_LE(with.requests, without.requests);
        }
    }
}

}  // namespace
