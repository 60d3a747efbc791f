/*
 * Both functions run one generator from the same seed, so a file and a buffer of equal size hold
 * identical bytes.
 */
#include "payload.h"

#include <cstdint>
#include <cstdio>

namespace bench {
namespace {

// Continues the sequence from *x into out[0, n).
void fill(uint32_t *x, unsigned char *out, size_t n) {
    uint32_t v = *x;
    for (size_t i = 0; i < n; ++i) {
        v ^= v << 13, v ^= v >> 17, v ^= v << 5;
        out[i] = static_cast<unsigned char>(v);
    }
    *x = v;
}

// Must be nonzero: from zero, the shifts and XORs yield only zeros.
constexpr uint32_t kSeed = 2463534242u;

}  // namespace

std::vector<unsigned char> payload_bytes(size_t size) {
    std::vector<unsigned char> out(size);
    uint32_t x = kSeed;
    fill(&x, out.data(), size);
    return out;
}

bool write_payload(const std::string &path, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<unsigned char> piece(1 << 20);
    uint32_t x = kSeed;
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += piece.size()) {
        // For 2.5 MiB, n is 1, 1, then 0.5 MiB; x carries over between pieces.
        const size_t n = size - done < piece.size() ? size - done : piece.size();
        fill(&x, piece.data(), n);
        ok = std::fwrite(piece.data(), 1, n, f) == n;
    }
    // fclose comes first so it runs even after a failed write; its flush can fail too.
    return std::fclose(f) == 0 && ok;
}

}  // namespace bench
