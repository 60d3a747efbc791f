// What kind of failure a failed library call was: the exit status for it
// (the table in options.h) and the next step to suggest to the user.
#pragma once

#include "options.h"
#include "vorn.h"

#include <string>

namespace tool {

struct FailureKind {
    int status;             // a kExit* value
    std::string next_step;  // one sentence, or empty
};

// The kind of the failure code that a call on h returned, from the code,
// the handle's record of it and the last HTTP status it saw.
FailureKind classify_failure(const vorn_handle *h, int code, const Options &opt);

// The next step for a failure the tool itself found (a body that ended
// early, a local file it cannot write).
FailureKind truncated_failure();
FailureKind local_io_failure();

}  // namespace tool
