// The names of the simulated transport's fault flags (vorn.h's VORN_FAKE_
// names in lower case, without the prefix), for the programs on top that
// let a user spell them: the vorn tool and the SQLite extension. Header
// only, with no C++ runtime use, so a library built without it may include
// it.
#pragma once

#include "vorn.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace vorn_names {

struct FakeFlagName {
    const char *name;
    int value;
};

constexpr FakeFlagName kFakeFlagNames[] = {
    {"no_accept_ranges", VORN_FAKE_NO_ACCEPT_RANGES},
    {"ignore_range_advertised", VORN_FAKE_IGNORE_RANGE_ADVERTISED},
    {"always_416", VORN_FAKE_ALWAYS_416},
    {"trickle", VORN_FAKE_TRICKLE},
    {"wrong_entity_length", VORN_FAKE_WRONG_ENTITY_LENGTH},
    {"short_entity_length", VORN_FAKE_SHORT_ENTITY_LENGTH},
    {"unknown_length", VORN_FAKE_UNKNOWN_LENGTH},
    {"truncate", VORN_FAKE_TRUNCATE},
    {"timeout", VORN_FAKE_TIMEOUT},
    {"dns_fail", VORN_FAKE_DNS_FAIL},
    {"refused", VORN_FAKE_REFUSED},
    {"not_found", VORN_FAKE_NOT_FOUND},
    {"ignore_range", VORN_FAKE_IGNORE_RANGE},
};

// One item of a list, n bytes at p: a flag name, or a number in decimal or
// 0x hex up to INT32_MAX without sign or blanks. False when it is neither.
inline bool parse_fake_flag(const char *p, size_t n, int *out) {
    for (const FakeFlagName &f : kFakeFlagNames)
        if (strlen(f.name) == n && memcmp(f.name, p, n) == 0) {
            *out = f.value;
            return true;
        }
    char digits[24];
    size_t skip = n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') ? 2 : 0;
    if (n - skip == 0 || n - skip >= sizeof digits) return false;
    memcpy(digits, p + skip, n - skip);
    digits[n - skip] = '\0';
    for (const char *d = digits; *d; ++d)
        if (*d == '-' || *d == '+' || *d == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(digits, &end, skip ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0x7fffffffUL) return false;
    *out = int(v);
    return true;
}

// A comma-separated list of items, or'ed into *flags. On a bad item returns
// false with *bad and *bad_len naming it.
inline bool parse_fake_flag_list(const char *list, int *flags, const char **bad, size_t *bad_len) {
    int acc = 0;
    for (const char *p = list;;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        int v = 0;
        if (!parse_fake_flag(p, n, &v)) {
            *bad = p;
            *bad_len = n;
            return false;
        }
        acc |= v;
        if (!comma) break;
        p = comma + 1;
    }
    *flags = acc;
    return true;
}

}  // namespace vorn_names
