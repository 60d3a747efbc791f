// The public header compiles as C and as C++, and works from both.
#include "vorn.h"

#include <gtest/gtest.h>

extern "C" int vorn_c_smoke(void);

TEST(PublicHeader, UsableFromC) { EXPECT_EQ(vorn_c_smoke(), 0); }

TEST(PublicHeader, ErrorCodesHaveTheirNumbers) {
    EXPECT_EQ(VORN_E_TRANSPORT, 1);
    EXPECT_EQ(VORN_E_NO_IO, 10);
    EXPECT_EQ(VORN_E_REFUSED, 14);
    EXPECT_EQ(VORN_FAKE_IGNORE_RANGE, 0x2000);
    EXPECT_EQ(VORN_FAKE_NOT_FOUND, 0x0800);
    EXPECT_EQ(VORN_STRATEGY_BLOCK, 0);
    EXPECT_EQ(VORN_STRATEGY_STREAM, 1);
}
