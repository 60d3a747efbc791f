// The two ways in: SQLite's extension entry point, named for the library's
// file (libvorn_sqlite -> sqlite3_vornsqlite_init), and the C registration
// call, which uses the SQLite this library links.
#include "sqlite_internal.h"

#include "vorn_sqlite.h"

SQLITE_EXTENSION_INIT1

extern "C" __attribute__((visibility("default"))) int sqlite3_vornsqlite_init(
    sqlite3 *, char **err, const sqlite3_api_routines *api) {
    int rc = vsql::register_vfs(api, 0);
    if (rc != SQLITE_OK) {
        if (err != nullptr) *err = api->mprintf("cannot register the vorn VFS");
        return rc;
    }
    // The VFS outlives the connection that loaded the extension.
    return SQLITE_OK_LOAD_PERMANENTLY;
}

extern "C" VORN_SQLITE_API int vorn_sqlite_register(int make_default) {
    return vsql::register_vfs(vsql::linked_api(), make_default);
}
