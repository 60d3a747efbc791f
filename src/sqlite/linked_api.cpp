// The routines of the SQLite this library is linked with, in the record an
// extension receives from its host, for a C program that registers the VFS
// without loading the extension. Only the routines the VFS calls are set.
#define SQLITE_CORE 1
#include <sqlite3.h>
#include <sqlite3ext.h>

#include <pthread.h>

namespace vsql {

const sqlite3_api_routines *linked_api();

namespace {

sqlite3_api_routines g_linked;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void fill_linked() {
    g_linked.vfs_find = sqlite3_vfs_find;
    g_linked.vfs_register = sqlite3_vfs_register;
    g_linked.uri_parameter = sqlite3_uri_parameter;
    g_linked.uri_boolean = sqlite3_uri_boolean;
    g_linked.log = sqlite3_log;
    g_linked.mprintf = sqlite3_mprintf;
    g_linked.stricmp = sqlite3_stricmp;
    g_linked.uri_key = sqlite3_uri_key;
    g_linked.auto_extension = sqlite3_auto_extension;
    g_linked.create_function_v2 = sqlite3_create_function_v2;
    g_linked.result_null = sqlite3_result_null;
    g_linked.result_text = sqlite3_result_text;
}

}  // namespace

const sqlite3_api_routines *linked_api() {
    pthread_once(&g_once, fill_linked);
    return &g_linked;
}

}  // namespace vsql
