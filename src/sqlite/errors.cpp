// How a failure reaches SQLite: the SQLITE_IOERR_* code of the operation,
// vorn's code and message for xGetLastError, and vorn's message in SQLite's
// error log.
#include "sqlite_internal.h"

#include <stdio.h>
#include <string.h>

namespace vsql {
namespace {

// This thread's last failure: SQLite asks xGetLastError right after the
// failing call, on the same thread (sqlite3_system_errno gives the code).
thread_local bool t_pending = false;
thread_local bool t_any = false;  // a failure was recorded on this thread
thread_local int t_last_code = 0;
thread_local char t_last_text[256];

}  // namespace

int io_error(Op op, int vorn_code) {
    if (vorn_code == VORN_E_OOM) return SQLITE_IOERR_NOMEM;
    switch (op) {
    case Op::kRead: return SQLITE_IOERR_READ;
    case Op::kSize: return SQLITE_IOERR_FSTAT;
    case Op::kOpen: return SQLITE_CANTOPEN;
    }
    return SQLITE_IOERR;
}

void report_failure(int sqlite_code, int vorn_code, const char *what, const char *message) {
    t_pending = true;
    t_any = true;
    t_last_code = vorn_code;
    snprintf(t_last_text, sizeof t_last_text, "%s: %s", what, message);
    sqlite3_log(sqlite_code, "vorn: %s", t_last_text);
}

bool take_last_failure(int *code, char *text, int cap) {
    if (!t_pending) return false;
    *code = t_last_code;
    if (text != nullptr && cap > 0) snprintf(text, size_t(cap), "%s", t_last_text);
    t_pending = false;
    return true;
}

const char *last_failure_text() { return t_any ? t_last_text : nullptr; }

}  // namespace vsql
