/* The SQLite VFS from an installed vorn: register it, open the database
 * named on the command line through the simulated transport, print a. */
#include <sqlite3.h>
#include <stdio.h>
#include <vorn_sqlite.h>

int main(int argc, char **argv) {
    char name[4096];
    sqlite3 *db = NULL;
    sqlite3_stmt *st = NULL;
    int ok = argc == 2 && vorn_sqlite_register(0) == SQLITE_OK;
    snprintf(name, sizeof name, "file:mem:t.db?immutable=1&fake_file=%s", argc == 2 ? argv[1] : "");
    ok = ok &&
         sqlite3_open_v2(name, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "vorn") == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db, "SELECT a FROM t", -1, &st, NULL) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW;
    if (ok) printf("%d\n", sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok ? 0 : 1;
}
