/*
 * Runs the error-text and handle-closing helpers against the real Win32 API.
 */
#include "Core/Win32Utility.h"

#include <gtest/gtest.h>
#include <windows.h>

TEST(Win32Utility, ErrorTextKeepsSystemLineBreakOrFallsBack)
{
    // The system has no message for 0xFFFFFFFF, so the fallback prints the code as a signed
    // number, -1.
    const EngineString unknown = GetWin32ErrorText(0xFFFFFFFFu);
    EXPECT_STREQ(unknown.c_str(), "Unknown error [-1]");
    EXPECT_EQ(unknown.label(), kMemString);

    const EngineString known = GetWin32ErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_GT(known.size(), 2u);
    EXPECT_EQ(known.back(), '\n');
    EXPECT_EQ(known.label(), kMemDefault);
}

TEST(Win32Utility, CloseHandleIfValidLeavesNullAndInvalidAlone)
{
    HANDLE invalid = INVALID_HANDLE_VALUE;
    CloseHandleIfValid(invalid);
    EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
    HANDLE none = nullptr;
    CloseHandleIfValid(none);
    EXPECT_EQ(none, nullptr);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // CloseHandleIfValid overwrites its argument, so only this copy can show that the event was
    // really closed.
    HANDLE copy = event;
    CloseHandleIfValid(event);
    EXPECT_EQ(event, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_FAILED);
}
