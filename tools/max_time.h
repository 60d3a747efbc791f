// -m/--max-time: a limit on the whole command, whatever it is waiting for.
// When it fires, the process prints one line naming the limit and exits
// with kExitTimeout; bytes already written stay written.
#pragma once

#include <cstdint>

namespace tool {

// Starts the clock for ms milliseconds (0: no limit). command names the
// command in the line printed.
void arm_max_time(int64_t ms, const char *command);

}  // namespace tool
