/*
 * Tests the 65-byte companion of a crash report: its layout, the status for each kind of damage,
 * the accepted project IDs and the digest of the report's bytes. Most parsing tests build a good
 * companion, change bytes in it by offset and parse the result against the same fixed digest. The
 * digest test stands apart and compares the result with a second MD5 implementation.
 */
#include "CrashReporting/ReportMetaFile.h"

#include "Core/Md5Context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Sixteen different nonzero bytes, so a shifted or partial copy in the companion shows up.
const uint8_t kDigest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Takes the struct's memory as the file's content, so any change to its members or packing changes
// the bytes tested here.
std::vector<uint8_t> Companion(const char* projectId = "proj-1")
{
    const ReportMetaFile meta = BuildReportMetaFile(kDigest, projectId);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&meta);
    return std::vector<uint8_t>(bytes, bytes + sizeof meta);
}

// Passes the vector's size twice, as the bytes at hand and as the size of the whole file, which
// suits a file that was read completely.
int32_t Parse(const std::vector<uint8_t>& file, std::string* projectId = nullptr, const uint8_t* digest = kDigest)
{
    EngineString id;
    const int32_t status = ParseReportMetaFile(file.data(), file.size(), file.size(), digest, id);
    if (projectId != nullptr)
        *projectId = id.c_str();
    return status;
}

// Stores the value in the machine's byte order. On a little-endian machine 0x0301 becomes 01 03,
// in line with the 00 03 that the layout test expects for the current version.
void PutU16(std::vector<uint8_t>& file, size_t offset, uint16_t value)
{
    memcpy(file.data() + offset, &value, sizeof value);
}
void PutU32(std::vector<uint8_t>& file, size_t offset, uint32_t value)
{
    memcpy(file.data() + offset, &value, sizeof value);
}
} // namespace

TEST(ReportMetaFileTests, CompanionIsLaidOutAsTheFileFormatSays)
{
    const std::vector<uint8_t> file = Companion("abc");

    // Magic 4, size 4, version 2, reserved 2, digest 16 and project ID 37 bytes add up to 65,
    // which leaves no room for padding between the members.
    ASSERT_EQ(file.size(), 65u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "VCRM");
    EXPECT_EQ(file[4], 65);
    EXPECT_EQ(file[8], 0x00);
    EXPECT_EQ(file[9], 0x03);
    EXPECT_EQ(file[10], 0);
    EXPECT_EQ(file[11], 0);
    EXPECT_EQ(memcmp(file.data() + 12, kDigest, 16), 0);
    EXPECT_EQ(std::string(file.begin() + 28, file.begin() + 31), "abc");
    // The rest of the ID field must be zero, not whatever was in memory.
    for (size_t i = 31; i < 65; ++i)
        EXPECT_EQ(file[i], 0) << i;
    std::string id;
    EXPECT_EQ(Parse(file, &id), kPendingReportOk);
    EXPECT_EQ(id, "abc");
}

TEST(ReportMetaFileTests, EachDamageGivesItsStatus)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each changes a
        // good companion in place.
        void (*damage)(std::vector<uint8_t>&);
        int32_t status;
    };
    // The size field must equal the real file size: 80 bytes with a field of 65 fail, with a field
    // of 80 they pass. A version above the current 0x0300 is refused, while the older 0x0200 is
    // still read.
    const Case cases[] = {
        {"64 bytes", [](std::vector<uint8_t>& f) { f.resize(64); }, kPendingReportCorruptMetadata},
        {"empty", [](std::vector<uint8_t>& f) { f.clear(); }, kPendingReportCorruptMetadata},
        {"wrong magic", [](std::vector<uint8_t>& f) { f[0] = 'X'; }, kPendingReportCorruptMetadata},
        {"size field 64", [](std::vector<uint8_t>& f) { PutU32(f, 4, 64); }, kPendingReportCorruptMetadata},
        {"longer file, size field 65", [](std::vector<uint8_t>& f) { f.resize(80, 'x'); },
         kPendingReportCorruptMetadata},
        {"longer file with its size",
         [](std::vector<uint8_t>& f)
         {
             f.resize(80, 'x');
             PutU32(f, 4, 80);
         },
         kPendingReportOk},
        {"version 0x0301", [](std::vector<uint8_t>& f) { PutU16(f, 8, 0x0301); }, kPendingReportUnknownVersion},
        {"version 0x0200", [](std::vector<uint8_t>& f) { PutU16(f, 8, 0x0200); }, kPendingReportOk},
        {"reserved set", [](std::vector<uint8_t>& f) { PutU16(f, 10, 0xBEEF); }, kPendingReportOk},
        {"digest changed", [](std::vector<uint8_t>& f) { f[20] ^= 1; }, kPendingReportCorruptReport},
        {"project ID empty, digest wrong too",
         [](std::vector<uint8_t>& f)
         {
             // Both the ID and the digest are wrong here, and the expected status shows that the
             // empty ID is reported ahead of the digest mismatch.
             f[28] = 0;
             f[12] ^= 1;
         },
         kPendingReportEmptyProjectId},
        {"byte after the project ID's NUL", [](std::vector<uint8_t>& f) { f[40] = 'z'; }, kPendingReportOk},
        {"project ID with a slash", [](std::vector<uint8_t>& f) { f[30] = '/'; }, kPendingReportCorruptMetadata},
        {"project ID with a query", [](std::vector<uint8_t>& f) { f[30] = '?'; }, kPendingReportCorruptMetadata},
        {"project ID without NUL", [](std::vector<uint8_t>& f) { memset(f.data() + 28, 'a', 37); },
         kPendingReportCorruptMetadata},
    };
    // "proj-1" fills offsets 28 to 33 and its NUL is at 34. A change at 30 therefore lands inside
    // the ID, and one at 40 lies behind the NUL and is ignored. 37 letters from offset 28 fill the
    // field to its end and leave no NUL.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = Companion();
        c.damage(file);
        std::string id;
        EXPECT_EQ(Parse(file, &id), c.status);
        if (c.status == kPendingReportOk)
        {
            EXPECT_EQ(id, "proj-1");
        }
    }
}

TEST(ReportMetaFileTests, OnlyTheFirst65BytesAreRead)
{
    // A companion that claims 4096 bytes: only its head is handed over, and that is enough.
    std::vector<uint8_t> head = Companion();
    PutU32(head, 4, 4096);
    EngineString id;

    EXPECT_EQ(ParseReportMetaFile(head.data(), head.size(), 4096, kDigest, id), kPendingReportOk);
    // One byte short of the head is refused, whatever size the file claims.
    EXPECT_EQ(ParseReportMetaFile(head.data(), 64, 4096, kDigest, id), kPendingReportCorruptMetadata);
}

TEST(ReportMetaFileTests, ProjectIdsAreLettersDigitsAndHyphensUpTo36)
{
    struct Case
    {
        std::string id;
        bool accepted;
    };
    // 36 characters and a NUL fill the 37-byte field. The last ID needs its explicit length:
    // without it the string would end at the NUL and become "a", which is accepted.
    const Case cases[] = {
        {"a", true},
        {"0f3c2a1e-7b9d-4c1a-9e2f-123456789abc", true},   // 36
        {"0f3c2a1e-7b9d-4c1a-9e2f-123456789abcd", false}, // 37
        {"", false},
        {"ab_c", false},
        {"a b", false},
        {"../reports", false},
        {"x?y=1", false},
        {"x#y", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAcceptableProjectId(StringView(c.id.data(), c.id.size())), c.accepted) << c.id;
}

TEST(ReportMetaFileTests, DigestCoversTheBytesZeroPaddingAndTheConstant)
{
    struct Case
    {
        std::string content;
        // Zero bytes that bring the content to a multiple of four: 5 bytes need 3, 8 bytes need
        // none.
        size_t zeros;
    };
    for (const Case& c : {Case{"12345", 3}, Case{"12345678", 0}, Case{"", 0}, Case{"1", 3}})
    {
        SCOPED_TRACE(c.content);
        dynamic_array<uint8_t> scratch;
        scratch.append(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size());
        uint8_t digest[16];

        ComputeReportDigestOfBytes(scratch, digest);

        // The runtime's own MD5 over the extended content: an independent implementation.
        std::string extended = c.content + std::string(c.zeros, '\0') +
                               std::string(reinterpret_cast<const char*>(kReportDigestConstant), 32);
        Md5Context md5;
        md5.Update(extended.data(), int32_t(extended.size()));
        uint8_t expected[16];
        md5.Finish(expected);
        EXPECT_EQ(memcmp(digest, expected, 16), 0);
        // The caller's array must come back with its old length and bytes, without the padding or
        // the constant.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(scratch.data()), scratch.size()), c.content);
    }
}
