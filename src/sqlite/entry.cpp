// The two ways in: SQLite's extension entry point, named for the library's
// file (libvorn_sqlite -> sqlite3_vornsqlite_init), and the C registration
// call, which uses the SQLite this library links. Both also give every
// connection opened afterwards the extension's SQL functions.
#include "sqlite_internal.h"

#include "vorn_sqlite.h"

SQLITE_EXTENSION_INIT1

namespace {

// Run by SQLite for each new connection.
int add_to_connection(sqlite3 *db, char **, const sqlite3_api_routines *) {
    return vsql::add_functions(db);
}

int register_everything(sqlite3 *db, const sqlite3_api_routines *api, int make_default) {
    int rc = vsql::register_vfs(api, make_default);
    if (rc == SQLITE_OK) {
        rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(add_to_connection));
    }
    if (rc == SQLITE_OK && db != nullptr) rc = vsql::add_functions(db);
    return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_vornsqlite_init(
    sqlite3 *db, char **err, const sqlite3_api_routines *api) {
    int rc = register_everything(db, api, 0);
    if (rc != SQLITE_OK) {
        if (err != nullptr) *err = api->mprintf("cannot register the vorn VFS");
        return rc;
    }
    // The VFS outlives the connection that loaded the extension.
    return SQLITE_OK_LOAD_PERMANENTLY;
}

extern "C" VORN_SQLITE_API int vorn_sqlite_register(int make_default) {
    return register_everything(nullptr, vsql::linked_api(), make_default);
}
