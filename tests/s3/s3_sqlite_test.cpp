// A database in an object store through the SQLite VFS: the s3_* URI
// parameters read it page by page with signed requests, and a refused key
// shows the store's named error in SQLite's log without any secret.
#include <gtest/gtest.h>

#include "sql_query.h"
#include "test_store.h"
#include "vorn_sqlite.h"

#include <iterator>
#include <mutex>
#include <string>

namespace {

using namespace vs3;

// Held by both the callback and the tests, since SQLite may log from whichever thread is using it.
std::mutex g_log_lock;
std::string g_log;  // every line SQLite logged

// SQLite runs this in the middle of its own work, so the body must not call back into SQLite; it
// only appends one "code message" line to g_log.
void keep_log(void *, int code, const char *msg) {
    std::lock_guard<std::mutex> l(g_log_lock);
    g_log += std::to_string(code) + " " + msg + "\n";
}

class SqliteStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before SQLite initialises: its log is set once.
        sqlite3_config(SQLITE_CONFIG_LOG, keep_log, nullptr);
        ASSERT_EQ(vorn_sqlite_register(0), SQLITE_OK);
        std::string err;
        // Stored before start() is checked, so that TearDownTestSuite can free the store even when
        // the start fails.
        db_store_ = new S3Store;
        ASSERT_TRUE(db_store_->start({"--key", std::string(kKeyId) + ":" + kSecret, "--key",
                                      std::string(kTempId) + ":" + kTempSecret + ":" + kToken,
                                      "--object", "bkt/sample.db=" + vs::local_sample()},
                                     &err))
            << err;
    }
    static void TearDownTestSuite() { delete db_store_; }

    // Values in params must already be percent-encoded, because SQLite decodes the URI: the %2B in
    // the secret arrives as a plus sign. immutable=1 lets SQLite skip locking and change checks.
    static std::string name(const std::string &params) {
        return "file:s3://bkt/sample.db?vfs=vorn&immutable=1&s3_path_style=1&s3_endpoint=" +
               db_store_->endpoint() + "&" + params;
    }
    static S3Store *db_store_;
};
S3Store *SqliteStore::db_store_;

TEST_F(SqliteStore, QueriesReadTheSameRowsAsTheLocalFile) {
    // The second set changes several things at once: a temporary key with its token, the stream
    // strategy and no cache layer.
    for (const char *keys : {"s3_key_id=AKIDRIGHT000000001&s3_secret=rightsecret/Kf93%2BxQ",
                             "s3_key_id=ASIATEMP0000000001&s3_secret=tempsecret/8Jq&s3_token="
                             "FwoGZXIvYXdzEJr-good-token&strategy=stream&cache_layer=0"}) {
        SCOPED_TRACE(keys);
        for (size_t i = 0; i < std::size(sample_db::kQueries); ++i) {
            const vs::Result r = vs::run_query(name(keys), "vorn", sample_db::kQueries[i].sql);
            ASSERT_EQ(r.rc, SQLITE_OK) << sample_db::kQueries[i].name << ": " << r;
            // Rows are paired by index, so local_rows() must keep the order of kQueries.
            EXPECT_EQ(r.rows, vs::local_rows()[i]) << sample_db::kQueries[i].name;
        }
    }
}

TEST_F(SqliteStore, ARefusedKeyIsNamedInTheLogWithoutSecrets) {
    {
        // Drops lines left by earlier queries. The lock ends with this block because keep_log
        // takes the same non-recursive mutex during run_query; holding it there would deadlock.
        std::lock_guard<std::mutex> l(g_log_lock);
        g_log.clear();
    }
    const std::string uri = name("s3_key_id=AKIDRIGHT000000001&s3_secret=wrong-secret/Zz");
    const vs::Result r = vs::run_query(uri, "vorn", "SELECT count(*) FROM items");
    EXPECT_NE(r.rc, SQLITE_OK);
    std::string log;
    {
        std::lock_guard<std::mutex> l(g_log_lock);
        log = g_log;
    }
    EXPECT_NE(log.find("SignatureDoesNotMatch"), std::string::npos) << log;
    expect_no_secret(log);
    expect_no_secret(r.message);

    // The report names the object, never the keys.
    const vs::Result report =
        vs::run_query(name("s3_key_id=AKIDRIGHT000000001&s3_secret=rightsecret/Kf93%2BxQ"), "vorn",
                      "PRAGMA vorn_report");
    ASSERT_EQ(report.rc, SQLITE_OK) << report;
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_NE(report.rows[0][0].find("s3://bkt/sample.db"), std::string::npos);
    expect_no_secret(report.rows[0][0]);
}

}  // namespace
