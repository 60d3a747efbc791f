// The "vorn" VFS from several threads at once: registration racing with
// itself, each thread's connections reading the sample database in both
// strategies, and each thread's failures keeping their own vorn code.
// Run under ThreadSanitizer by scripts/tsan.sh.
#include "sql_query.h"
#include "vorn.h"
#include "vorn_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VornVfsThreads, ConnectionsOnSeveralThreadsStayApart) {
    ASSERT_TRUE(sqlite3_threadsafe());
    const std::vector<vs::Rows> &expected = vs::local_rows();  // built before any thread
    const std::string base = "file:mem:sample.db?immutable=1&fake_file=" + vs::local_sample();
    struct Fault {
        const char *flag;
        int vorn_code;
    } faults[] = {{"not_found", VORN_E_NOT_FOUND},
                  {"refused", VORN_E_REFUSED},
                  {"timeout", VORN_E_TIMEOUT},
                  {"dns_fail", VORN_E_DNS}};
    constexpr int kThreads = 8;
    std::atomic<int> go{0}, registered{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (go.load() == 0) {}
            if (vorn_sqlite_register(0) == SQLITE_OK) ++registered;
            const std::string strategy = t % 2 ? "&strategy=stream" : "&strategy=block";
            for (int round = 0; round < 2; ++round)
                for (size_t i = 0; i < std::size(sample_db::kQueries); ++i) {
                    vs::Result r =
                        vs::run_query(base + strategy, "vorn", sample_db::kQueries[i].sql);
                    if (r.rc != SQLITE_OK || r.rows != expected[i]) ++wrong;
                    const Fault &f = faults[(size_t(t) + i) % std::size(faults)];
                    r = vs::run_query(base + strategy + "&fake_flags=" + f.flag, "vorn",
                                      "SELECT count(*) FROM items");
                    if (r.rc != SQLITE_IOERR || r.system_errno != f.vorn_code) ++wrong;
                }
        });
    go = 1;
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(registered.load(), kThreads);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_NE(sqlite3_vfs_find("vorn"), nullptr);
}

}  // namespace
