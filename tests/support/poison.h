// Poison values: what a test puts in an output before a call, so an output
// the call forgot to set, or set when it should not have, shows up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

constexpr size_t kPoisonN = static_cast<size_t>(-1);  // a byte count
constexpr int64_t kPoisonLen = 0x7f7f7f7f7f7f7f7fLL;  // a length or offset
constexpr char kPoisonByte = '\xee';                  // a buffer's bytes

}  // namespace vt
