/*
 * Converts only after the startup pass has filled the table; 65536 exceeds the half range and
 * becomes infinity.
 */
#include "Core/FloatToHalf.h"

#include "Core/StartupList.h"

#include <gtest/gtest.h>

TEST(FloatToHalf, StartupPassFillsTheTableThatConvertsAndSaturates)
{
    RunStartupInitPass(GetStartupList());
    EXPECT_EQ(FloatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(FloatToHalf(-2.0f), 0xC000);
    EXPECT_EQ(FloatToHalf(65536.0f), 0x7C00);
    RunStartupCleanupPass(GetStartupList());
}
