// The extension's SQL functions: vorn_error(), the text of the last failure
// of a vorn file on this thread, for callers who see only SQLite's own
// "disk I/O error" or "unable to open database file".
#include "sqlite_internal.h"

namespace vsql {
namespace {

void vorn_error_fn(sqlite3_context *ctx, int, sqlite3_value **) {
    const char *text = last_failure_text();
    if (text == nullptr) {
        sqlite3_result_null(ctx);
    } else {
        sqlite3_result_text(ctx, text, -1, SQLITE_TRANSIENT);
    }
}

}  // namespace

int add_functions(sqlite3 *db) {
    // Not deterministic: its answer changes with every failure.
    return sqlite3_create_function_v2(db, "vorn_error", 0, SQLITE_UTF8, nullptr, vorn_error_fn,
                                      nullptr, nullptr, nullptr);
}

}  // namespace vsql
