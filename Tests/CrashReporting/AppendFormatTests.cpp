/*
 * Pins down how AppendFormat adds printf-style text to the end of a byte array, going through a
 * shared scratch buffer that grows for long text.
 */
#include "CrashReporting/AppendFormat.h"

#include "Core/Format.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string AsText(const dynamic_array<uint8_t>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
} // namespace

TEST(AppendFormatTests, AppendsTheFormattedTextWithoutItsTerminator)
{
    dynamic_array<uint8_t> target;
    AppendFormat(target, "--%s\r\n", "boundary");
    AppendFormat(target, "%u", 42u);

    EXPECT_EQ(AsText(target), "--boundary\r\n42");
}

TEST(AppendFormatTests, LongTextGrowsTheScratchBufferInSteps)
{
    const std::string longText(5000, 'x');
    dynamic_array<uint8_t> target;
    AppendFormat(target, "<");

    AppendFormat(target, "%s", longText.c_str());

    EXPECT_EQ(target.size(), 5001u);
    EXPECT_EQ(AsText(target), "<" + longText);
    const uint64_t scratch = GetFormatScratchBuffer().size();
    EXPECT_EQ(scratch % 1024, 0u);
    // 5000 characters need 5001 bytes with the terminator, so a multiple of 1024 must be at least
    // 5120.
    EXPECT_GE(scratch, 5001u);
}

TEST(AppendFormatTests, EmptyFormatAppendsNothing)
{
    dynamic_array<uint8_t> target;
    AppendFormat(target, "ab");

    // Neither an argument that formats to nothing nor an empty format may add a stray terminator
    // byte.
    AppendFormat(target, "%s", "");
    const char* empty = "";
    AppendFormat(target, empty, 0);

    EXPECT_EQ(AsText(target), "ab");
}
