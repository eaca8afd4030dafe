/*
 * Sends log lines through a callback that copies them into a static buffer, then compares text,
 * length, type and call count with what was logged. The fixture installs the callback before each
 * test and removes it afterwards, since the registration is global. Other tests follow lines to
 * standard output and to registered listeners, and look at the fields of a log record.
 */
#include "Core/AlignedHeap.h"
#include "Core/LogOutput.h"
#include "Core/LogRecord.h"
#include "Tests/Support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// Captures lines without allocating, so heap counters see only what the logger does.
struct Captured
{
    char text[4096];
    int length;
    int type;
    int calls;
};
Captured g_Captured;
// Result of the callback: true lets the line continue to standard output, false stops it there.
bool g_PassThrough = false;

bool CaptureCallback(int type, const char* text, int length)
{
    // Copies the terminator too, hence the + 1. A longer line leaves the old text in place while
    // its length is still stored, so tests must keep lines below 4096 bytes.
    if (length < int(sizeof g_Captured.text))
        memcpy(g_Captured.text, text, size_t(length) + 1);
    g_Captured.length = length;
    g_Captured.type = type;
    ++g_Captured.calls;
    return g_PassThrough;
}

class LogOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears what the previous test captured, so that calls counts from zero and no old text
        // can match.
        g_Captured = {};
        g_PassThrough = false;
        SetLogOutputCallback(&CaptureCallback);
    }
    void TearDown() override { SetLogOutputCallback(nullptr); }
};

std::string Captured()
{
    return std::string(g_Captured.text, size_t(g_Captured.length));
}
} // namespace

TEST_F(LogOutputTest, LinesAtTheStackBufferBoundaryReachTheCallbackWhole)
{
    struct Case
    {
        int length;
        uint64_t heapBlocks;
    };
    // 1998 characters is the longest line that needs no heap block; from 1999 on, one block is
    // taken and given back within the same call.
    const Case cases[] = {{1997, 0}, {1998, 0}, {1999, 1}, {2600, 1}};
    for (const Case& c : cases)
    {
        const std::string line(size_t(c.length), 'L');
        // Read after the line is built, so that only LogPrintf lies between the two readings.
        const AlignedHeapCounters before = GetAlignedHeapCounters();
        LogPrintf("%s", line.c_str());
        const AlignedHeapCounters after = GetAlignedHeapCounters();
        EXPECT_EQ(after.allocations - before.allocations, c.heapBlocks) << c.length;
        EXPECT_EQ(after.frees - before.frees, c.heapBlocks) << c.length;
        EXPECT_EQ(g_Captured.length, c.length);
        EXPECT_EQ(Captured(), line);
        EXPECT_EQ(g_Captured.type, kLogTypePlain);
    }
}

TEST_F(LogOutputTest, TextIsPassedUnchangedWithItsType)
{
    LogPrintfType(3, "value %d of %s", 7, "seven");
    EXPECT_EQ(Captured(), "value 7 of seven");
    EXPECT_EQ(g_Captured.type, 3);
    EXPECT_EQ(g_Captured.calls, 1);
}

TEST_F(LogOutputTest, C99LengthModifiersAreFormatted)
{
    // The first value is the largest 64-bit unsigned number. %hhu keeps only the low byte of its
    // argument, so 300 prints as 300 - 256 = 44. The %zu value needs a 64-bit size_t.
    LogPrintf("%llu %zu %lld %hhu %jd %.3f", 18446744073709551615ull, size_t(123456789012ull), -5ll, 300, intmax_t(-9),
              2.5);
    EXPECT_EQ(Captured(), "18446744073709551615 123456789012 -5 44 -9 2.500");
}

TEST_F(LogOutputTest, StandardOutputGetsTheLineOnlyWhenAllowed)
{
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    g_PassThrough = false;
    LogPrintf("hidden line\n");
    g_PassThrough = true;
    LogPrintf("shown line\n");
    // With no callback installed nothing can hold a line back, so this third line is printed
    // whatever g_PassThrough says.
    SetLogOutputCallback(nullptr);
    LogPrintf("plain line\n");
    EXPECT_EQ(GetLogStream(), stdout);
    EXPECT_EQ(capture.Finish(), "shown line\nplain line\n");
}

TEST_F(LogOutputTest, LogRecordsPrintTheirMessageWithOneNewline)
{
    struct Case
    {
        const char* message;
        const char* printed;
    };
    // A newline is added only when the message does not already end with one, and each CR LF pair
    // becomes a single LF. An empty message therefore prints as a lone newline.
    const Case cases[] = {
        {"Unexpected node type.", "Unexpected node type.\n"},
        {"ends already\n", "ends already\n"},
        {"two\r\nlines\r\n", "two\nlines\n"},
        {"", "\n"},
    };
    for (const Case& c : cases)
    {
        RaiseLogRecord(c.message);
        EXPECT_EQ(Captured(), c.printed) << c.message;
        EXPECT_EQ(g_Captured.type, kLogTypeError);
    }
}

TEST_F(LogOutputTest, LogRecordCarriesItsSourceLocation)
{
    // current() is evaluated here, so the file and function are those of this test body. TEST_F
    // builds the test's name into its class name, which is why the function name contains it.
    const LogRecord record("message", std::source_location::current());
    EXPECT_EQ(record.mode, LogRecord::kModeError);
    EXPECT_NE(std::string(record.file).find("LogOutputTests.cpp"), std::string::npos);
    EXPECT_GT(record.line, 0);
    EXPECT_NE(std::string(record.location.function).find("LogRecordCarriesItsSourceLocation"), std::string::npos);
    EXPECT_TRUE(record.forceLog);
}

namespace
{
// Each listener appends its own tag and text, so the string shows who was called, how often and in
// what order.
std::string g_Broadcast;
void ListenerA(int type, const char* text, int length)
{
    g_Broadcast += "A:" + std::string(text, size_t(length));
}
void ListenerB(int type, const char* text, int length)
{
    g_Broadcast += "B:" + std::string(text, size_t(length));
}
} // namespace

TEST_F(LogOutputTest, ListenersReceiveBroadcastsInOrderAndRecordsTwice)
{
    LogListener a{nullptr, &ListenerA};
    LogListener b{nullptr, &ListenerB};
    AddLogListener(&a);
    AddLogListener(&b);
    g_Broadcast.clear();
    BroadcastToLogListeners(5, "x=%d;", 1);
    EXPECT_EQ(g_Broadcast, "A:x=1;B:x=1;");

    g_Broadcast.clear();
    RaiseLogRecord("boom");
    // One tag per listener means one call each, A before B, with a text that ends in two newlines.
    EXPECT_EQ(g_Broadcast, "A:boom\n\nB:boom\n\n");

    // Both listeners live on this test's stack, so they have to be removed before it returns. The
    // last broadcast proves that neither is still called.
    RemoveLogListener(&a);
    RemoveLogListener(&b);
    g_Broadcast.clear();
    BroadcastToLogListeners(5, "gone");
    EXPECT_EQ(g_Broadcast, "");
}
