// The bytes the network benchmarks serve: a fixed xorshift sequence, made at
// run time, so every byte a benchmark reads can be checked against it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The first size bytes of the sequence.
std::vector<unsigned char> payload_bytes(size_t size);

// Writes the first size bytes of the sequence to path; false on any failure.
bool write_payload(const std::string &path, size_t size);

}  // namespace bench
