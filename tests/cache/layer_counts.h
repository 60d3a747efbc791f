// The layer's counts, read for a test (poisoned first, so a count the
// layer forgot to fill shows).
#ifndef VORN_TESTS_CACHE_LAYER_COUNTS_H
#define VORN_TESTS_CACHE_LAYER_COUNTS_H

#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <cstring>

inline vorn_cache_counts stats(const vorn_backend &b) {
    vorn_cache_counts c;
    memset(&c, 0xff, sizeof c);
    EXPECT_EQ(vorn_cache_stats(&b, &c), 0);
    return c;
}

#endif
