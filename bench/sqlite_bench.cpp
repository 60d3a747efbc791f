// SQLite over vorn: the sample database's queries (tests/sqlite/sample_db.h)
// on a database of about 95 MB in 4096-byte pages, made at start-up and
// served by a private nginx on 127.0.0.1. Each iteration opens a fresh
// connection (so SQLite's page cache starts cold), runs one query to its
// last row and closes; the counters are vorn's requests and bytes fetched
// per query. The same queries on the local file (unix VFS) are the time
// baseline.
//   settings: default (what the VFS does without URI parameters, but
//   without its cache layer, whose requests the handle's counters do not
//   see; bench/latency counts them at the server) and stream; with --sweep also block mode with 4, 16, 64 and 256 KiB refills,
//   the figures the default was chosen by.
#include "nginx_server.h"
#include "sample_db.h"
#include "vorn.h"
#include "vorn_sqlite.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRows = sample_db::kBenchRows;

std::string g_local_path;
std::string g_url;

struct Setting {
    const char *name;
    const char *params;  // URI parameters; NULL = the local file
};

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void BM_Sqlite(benchmark::State &state, const sample_db::Query &q, const Setting &s) {
    const bool local = s.params == nullptr;
    const std::string name =
        local ? g_local_path : "file:" + g_url + "?immutable=1" + std::string(s.params);
    double requests = 0, fetched = 0, rows = 0;
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                 local ? "unix" : "vorn");
        sqlite3_stmt *st = nullptr;
        if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, q.sql, -1, &st, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            rows += 1;
            rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            state.SkipWithError(db ? sqlite3_errmsg(db) : "out of memory");
            sqlite3_close(db);
            break;
        }
        vorn_handle *h = nullptr;
        if (!local && sqlite3_file_control(db, "main", VORN_SQLITE_FCNTL_HANDLE, &h) == SQLITE_OK) {
            requests += double(vorn_stat_requests(h));
            fetched += double(vorn_stat_bytes_fetched(h));
        }
        sqlite3_close(db);
    }
    const double n = double(state.iterations());
    if (n > 0 && !local) {
        state.counters["requests_per_query"] = requests / n;
        state.counters["fetched_per_query"] = fetched / n;
    }
    if (n > 0) state.counters["rows"] = rows / n;
}

}  // namespace

int main(int argc, char **argv) {
    bool sweep = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--sweep") == 0) {
            sweep = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (vorn_sqlite_register(0) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite_bench: cannot register the vorn VFS\n");
        return 1;
    }

    static const Setting kSettings[] = {
        {"local", nullptr},
        {"default", "&cache_layer=0"},
        {"stream", "&strategy=stream&cache_layer=0"},
    };
    static const Setting kSweep[] = {
        {"block_4k", "&strategy=block&cache_size=4096&cache_layer=0"},
        {"block_16k", "&strategy=block&cache_size=16384&cache_layer=0"},
        {"block_64k", "&strategy=block&cache_size=65536&cache_layer=0"},
        {"block_256k", "&strategy=block&cache_size=262144&cache_layer=0"},
    };
    std::vector<const Setting *> settings;
    for (const Setting &s : kSettings) settings.push_back(&s);
    if (sweep)
        for (const Setting &s : kSweep) settings.push_back(&s);
    for (const sample_db::Query &q : sample_db::kQueries)
        for (const Setting *s : settings)
            benchmark::RegisterBenchmark(
                ("BM_Sqlite/" + std::string(q.name) + "/" + s->name).c_str(),
                [&q, s](benchmark::State &st) { BM_Sqlite(st, q, *s); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();

    char tmpl[] = "/tmp/vorn_sqlite_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "sqlite_bench: mkdtemp: %s\n", strerror(errno));
        return 1;
    }
    const std::string prefix = tmpl;
    g_local_path = prefix + "/www/sample.db";
    int status = 1;
    std::string err;
    bench::NginxServer server;
    struct stat sb {};
    if (mkdir((prefix + "/www").c_str(), 0755) != 0) {
        std::fprintf(stderr, "sqlite_bench: cannot make %s/www\n", prefix.c_str());
    } else if (!(err = sample_db::build(g_local_path, kRows)).empty()) {
        std::fprintf(stderr, "sqlite_bench: cannot build the database: %s\n", err.c_str());
    } else if (!server.start(prefix, &err)) {
        std::fprintf(stderr, "sqlite_bench: cannot start nginx: %s\n", err.c_str());
    } else {
        stat(g_local_path.c_str(), &sb);
        std::fprintf(stderr, "sqlite_bench: %d rows, %lld bytes\n", kRows, (long long)sb.st_size);
        g_url = server.url("/sample.db");
        benchmark::AddCustomContext("sqlite_database_bytes", std::to_string(sb.st_size));
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    server.stop();
    nftw(prefix.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
