// The VFS's prefetches as the transport sees them: the VFS over a cache
// layer over the programmable transport serving the scattered database.
// A scan through the index asks for the index's pages and nothing between
// them, touching pages in one request; a reader that stops scanning ends
// the plan; a full scan keeps its next window's request out while the
// window before it still arrives.
#include "layer_transport.h"
#include "scattered_db.h"
#include "script_transport.h"
#include "sql_query.h"
#include "vorn_cache.h"
#include "vorn_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vs::Result;
using vs::run_query;

constexpr int64_t kPage = 4096;
constexpr int64_t kRefill = 65536;  // the VFS's default refill size

// The pages of one b-tree of the scattered database, from dbstat.
std::set<int64_t> pages_of(const char *tree) {
    std::set<int64_t> out;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(vs::scattered_db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, tree, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The scattered database served by the programmable transport under a
// cache layer that fetches prefetched ranges as they are (no gap read
// through), with the VFS's files opened on that layer.
class PrefetchOverLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vorn_sqlite_register(0), SQLITE_OK); }
    void SetUp() override {
        const std::vector<unsigned char> bytes = vs::file_bytes(vs::scattered_db());
        data_.assign(bytes.begin(), bytes.end());
        t_.responder = [this](const vorn_request &req) { return answer(req); };
        vorn_backend inner = transport();
        vorn_cache_options o{};
        o.prefetch_gap = -1;
        layer_ = vorn_backend_cache(&inner, &o);
        ASSERT_NE(layer_.open, nullptr);
        vs::use_layer(&layer_);
    }
    void TearDown() override {
        vs::use_layer(nullptr);
        vorn_backend_cache_free(&layer_);
    }
    virtual vt::Answer answer(const vorn_request &req) { return vt::honest_answer(data_, req); }
    virtual vorn_backend transport() { return t_.backend(); }
    static std::string name() { return "file:mem:scattered?immutable=1"; }
    // Runs sql through the layer: the local file's rows.
    static void gives_local_rows(const char *sql) {
        Result local = run_query(vs::scattered_db(), "unix", sql);
        Result r = run_query(name(), "vorn", sql);
        ASSERT_EQ(r.rc, SQLITE_OK) << r;
        EXPECT_EQ(r.rows, local.rows);
    }
    // The requests made so far, from the k-th on.
    std::vector<vt::Request> requests(size_t from = 0) {
        std::lock_guard<std::recursive_mutex> g(t_.mu);
        return {t_.requests.begin() + long(std::min(from, t_.requests.size())), t_.requests.end()};
    }

    // Whether page pg lies within 64 KiB of the end of the file.
    bool near_end(int64_t pg) const { return int64_t(data_.size()) - (pg - 1) * kPage <= 65536; }

    std::string data_;
    vt::ScriptTransport t_;
    vorn_backend layer_{};
};

// Pages [start, end] of a request.
std::vector<int64_t> pages_asked(const vt::Request &r) {
    std::vector<int64_t> out;
    for (int64_t pg = r.start / kPage + 1; pg <= r.end / kPage + 1; ++pg) out.push_back(pg);
    return out;
}

// A count over the scattered index: past the first requests (refills of
// the header, the schema and the first pages of the index, and the
// layer's read-ahead after them), the layer asks for pages of the index
// only, never one twice, and each run of touching pages in one request
// (but where a window's end cuts one); the count is the local file's.
TEST_F(PrefetchOverLayer, AnIndexScanAsksForTheIndexPagesAndNoGap) {
    const char *sql = "SELECT count(*) FROM items INDEXED BY items_category";
    ASSERT_NO_FATAL_FAILURE(gives_local_rows(sql));

    constexpr size_t kFinding = 4;
    const std::set<int64_t> index = pages_of("items_category");
    const std::vector<vt::Request> asked = requests();
    ASSERT_GT(asked.size(), kFinding);
    std::set<int64_t> seen;
    size_t outside = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
        const vt::Request &q = asked[i];
        ASSERT_GE(q.end, q.start);
        for (int64_t pg : pages_asked(q)) {
            EXPECT_TRUE(seen.insert(pg).second) << "page " << pg << " asked twice";
            if (i >= kFinding && index.count(pg) == 0 && !near_end(pg)) ++outside;
        }
    }
    // The layer may read a block past a read of its own accord, once, and
    // reads on to the end from a read within 64 KiB of it.
    EXPECT_LE(outside, 1u);
    // Runs of touching pages of the index.
    size_t runs = 0;
    for (auto it = index.begin(); it != index.end(); ++it)
        if (it == index.begin() || *std::prev(it) + 1 != *it) ++runs;
    SCOPED_TRACE(std::to_string(asked.size()) + " requests, " + std::to_string(runs) + " runs of " +
                 std::to_string(index.size()) + " index pages");
    EXPECT_LT(asked.size(), index.size());
    EXPECT_LE(asked.size(), runs + kFinding + outside + 16);
}

// A scan that stops (a LIMIT) leaves its plan at the windows asked while
// it read: the queries after it on the same connection, lookups
// elsewhere, bring no more of the index, and the scan's pages stay a small
// part of it.
TEST_F(PrefetchOverLayer, AReaderThatStopsEndsThePlan) {
    const std::set<int64_t> index = pages_of("items_category");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(name().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn"),
              SQLITE_OK);
    auto rows = [&](const char *sql) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        int n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) ++n;
        sqlite3_finalize(st);
        return n;
    };
    // About 7 of the index's leaves.
    EXPECT_EQ(rows("SELECT category FROM items INDEXED BY items_category WHERE category >= 0"
                   " LIMIT 3000"),
              3000);
    for (const char *sql : {"SELECT name FROM items WHERE id = 99000",
                            "SELECT name FROM items WHERE id = 7", "SELECT max(id) FROM items"})
        EXPECT_EQ(rows(sql), 1) << sql;
    sqlite3_close(db);  // the prefetch threads are done
    size_t asked = 0;
    for (const vt::Request &q : requests())
        for (int64_t pg : pages_asked(q)) asked += index.count(pg);
    SCOPED_TRACE(std::to_string(asked) + " of " + std::to_string(index.size()) +
                 " index pages asked");
    // The pages read, the first window (8) and the one asked at its half (32).
    EXPECT_LE(asked, 64u);
    EXPECT_LT(asked * 4, index.size());
}

// A full scan over a slow server (each read waits a little, outside the
// programmable transport's lock, and a window's body comes in reads of 64
// KiB): each window's request goes out before the window before it has all
// arrived, so the transfer never waits for a request; the sum is the local
// file's.
class FullScanOverSlowLayer : public PrefetchOverLayer {
protected:
    vt::Answer answer(const vorn_request &req) override {
        vt::Answer a = vt::honest_answer(data_, req);
        if (req.end - req.start + 1 >= kWindow) a.read_cap = 64 << 10;
        return a;
    }
    vorn_backend transport() override {
        vorn_backend b = t_.backend();
        script_read = b.read;
        b.read = [](vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return script_read(resp, buf, cap, out_n);
        };
        return b;
    }
    static constexpr int64_t kWindow = 512 << 10;
    static inline int (*script_read)(vorn_response *, void *, size_t, size_t *) = nullptr;
};

TEST_F(FullScanOverSlowLayer, TheNextWindowIsAskedForBeforeTheLastHasArrived) {
    const char *sql = "SELECT sum(length(body)), count(*) FROM items";
    ASSERT_NO_FATAL_FAILURE(gives_local_rows(sql));

    // Each window: where its open and its last read stand in the log.
    struct Window {
        int64_t start;
        size_t open_at, last_read_at;
        bool rest;  // the rest of a window after blocks an earlier read brought
    };
    std::map<int, Window> windows;  // by response id
    std::set<int64_t> ends;         // one past the last byte of each smaller request
    std::lock_guard<std::recursive_mutex> g(t_.mu);
    for (size_t i = 0; i < t_.log.size(); ++i) {
        const std::string &e = t_.log[i];
        int id = 0;
        long long start = 0, end = 0;
        if (sscanf(e.c_str(), "open#%d head=0 start=%lld end=%lld", &id, &start, &end) == 3) {
            if (id > 0 && end - start + 1 >= kWindow)
                windows[id] = Window{start, i, i, ends.count(start) != 0};
            else
                ends.insert(end + 1);
        } else if (sscanf(e.c_str(), "read#%d", &id) == 1 && windows.count(id) != 0) {
            windows[id].last_read_at = i;
        }
    }
    // In the order asked: every window but the first is asked for while
    // one asked before it still arrives. (The layer asks for the rest of a
    // window holding blocks already read once the part before them is in:
    // that one is the layer's to overlap.)
    std::vector<Window> asked;
    for (const auto &[id, w] : windows) asked.push_back(w);
    std::sort(asked.begin(), asked.end(),
              [](const Window &a, const Window &b) { return a.open_at < b.open_at; });
    ASSERT_GE(asked.size(), 3u);
    for (size_t k = 1; k < asked.size(); ++k) {
        if (asked[k].rest) continue;
        bool overlaps = false;
        for (size_t j = 0; j < k; ++j)
            overlaps = overlaps || asked[j].last_read_at > asked[k].open_at;
        EXPECT_TRUE(overlaps) << "the window at " << asked[k].start
                              << " was asked for with none in flight";
    }
}

}  // namespace
