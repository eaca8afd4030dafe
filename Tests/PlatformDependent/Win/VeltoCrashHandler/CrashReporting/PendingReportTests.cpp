/*
 * Checks that a crash report saved to disk with its companion file loads back unchanged, and that
 * damaged files, refused input and failed writes end in a definite status. The tests save through
 * one PendingReport, change the files on disk directly, then load into a new one, so nothing
 * carries over in memory. The fixture supplies a fresh folder and one fixed report path, from
 * which the names of both files follow. Write failures come from functions installed for the whole
 * process, so the fixture removes them after each test, and their shared counter has to be set
 * before use.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"

#include "Core/StringConversion.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace
{
// Copies by length, so a zero byte in the content would not end the report early. BytesOf does the
// same in the other direction.
PendingReport ReportWith(const std::string& content)
{
    PendingReport report;
    report.bytes.append(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return report;
}

std::string BytesOf(const PendingReport& report)
{
    return std::string(reinterpret_cast<const char*>(report.bytes.data()), report.bytes.size());
}

// Write calls that fail the way a full disk or a lost device makes them fail.
int g_WritesBeforeFailure = 0;
// The counter holds how many writes still go through. Set to 1, the first call writes normally and
// leaves 0; the second finds 0 and fails, as do the calls after it.
bool FailingWrite(void* file, const void* data, uint32_t size, uint32_t* written)
{
    if (g_WritesBeforeFailure-- > 0)
        return WriteFileOnce(file, data, size, written);
    WriteFileOnce(file, data, size / 2, written); // part of the data reaches the file first
    // Set after the partial write, whose own calls could otherwise replace the error code.
    SetLastError(ERROR_DISK_FULL);
    return false;
}
// Reports success although only half was written. The caller can notice it only by comparing
// written with size.
bool ShortWrite(void* file, const void* data, uint32_t size, uint32_t* written)
{
    return WriteFileOnce(file, data, size / 2, written);
}

class PendingReportTests : public ::testing::Test
{
protected:
    void TearDown() override { SetPendingReportWriteFunction(nullptr); }

    // The folder "Reports" does not exist in a fresh fixture, so a successful Save has to create
    // it.
    EngineWideString ReportPath() const
    {
        return WidePath(m_Folder / "Reports/CrashReport2026-01-02_030405006.json.gz");
    }
    std::string ReportFile() const { return m_Folder / "Reports/CrashReport2026-01-02_030405006.json.gz"; }
    // The companion's name is the report's with ".gz" replaced by ".meta".
    std::string MetaFile() const { return m_Folder / "Reports/CrashReport2026-01-02_030405006.json.meta"; }

    TemporaryFolder m_Folder;
};
} // namespace

TEST_F(PendingReportTests, SavedReportLoadsBackWithItsProjectId)
{
    // The length is 2 bytes for the gzip signature plus 13 for the text. The first space also ends
    // the escape \x8b.
    PendingReport saved = ReportWith(std::string("\x1f\x8b report bytes", 15));

    ASSERT_EQ(saved.Save(ReportPath(), "proj-42"), kPendingReportOk);

    EXPECT_EQ(ReadTestFile(ReportFile()), BytesOf(saved));
    // The companion's full size. The damage case that keeps 64 bytes is therefore exactly one
    // short.
    EXPECT_EQ(ReadTestFile(MetaFile()).size(), 65u);
    PendingReport loaded;
    EXPECT_EQ(loaded.Load(ReportPath()), kPendingReportOk);
    EXPECT_EQ(BytesOf(loaded), BytesOf(saved));
    EXPECT_EQ(std::string(loaded.projectId.c_str()), "proj-42");
}

TEST_F(PendingReportTests, DamagedFilesOnDiskGiveTheirStatus)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each gets
        // both paths and touches one of them.
        void (*damage)(const std::string& report, const std::string& meta);
        int32_t status;
    };
    const Case cases[] = {
        {"companion missing", [](const std::string&, const std::string& meta) { DeleteFileA(meta.c_str()); },
         kPendingReportMissingMetadata},
        {"report missing", [](const std::string& report, const std::string&) { DeleteFileA(report.c_str()); },
         kPendingReportMissingReport},
        {"companion short",
         [](const std::string&, const std::string& meta) { WriteTestFile(meta, ReadTestFile(meta).substr(0, 64)); },
         kPendingReportCorruptMetadata},
        {"companion with wrong magic",
         [](const std::string&, const std::string& meta)
         {
             std::string m = ReadTestFile(meta);
             m[0] = 'W';
             WriteTestFile(meta, m);
         },
         kPendingReportCorruptMetadata},
        {"companion of a newer version",
         [](const std::string&, const std::string& meta)
         {
             // Byte 8 belongs to the version. A companion from a newer format gets its own status,
             // so that it is not mistaken for a damaged one.
             std::string m = ReadTestFile(meta);
             m[8] = 0x01;
             WriteTestFile(meta, m);
         },
         kPendingReportUnknownVersion},
        {"report changed by one byte",
         [](const std::string& report, const std::string&)
         {
             // Flips one bit, turning the 'p' of "gzip" (0x70) into 'P' (0x50). The length stays
             // the same, so only the digest in the companion can give the change away.
             std::string r = ReadTestFile(report);
             r[3] ^= 0x20;
             WriteTestFile(report, r);
         },
         kPendingReportCorruptReport},
        {"report cut short",
         [](const std::string& report, const std::string&)
         { WriteTestFile(report, ReadTestFile(report).substr(0, 9)); },
         kPendingReportCorruptReport},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PendingReport saved = ReportWith("gzip bytes of a report");
        // The cases share one folder, so this Save also has to replace what the previous case left
        // damaged.
        ASSERT_EQ(saved.Save(ReportPath(), "proj"), kPendingReportOk);
        c.damage(ReportFile(), MetaFile());

        PendingReport loaded;
        EXPECT_EQ(loaded.Load(ReportPath()), c.status);
        // A failed load hands out nothing, not even the part that was still readable.
        EXPECT_TRUE(loaded.bytes.empty());
        EXPECT_TRUE(loaded.projectId.empty());
    }
}

TEST_F(PendingReportTests, SaveRefusesWhatCouldNeverBeUploadedAndWritesNothing)
{
    struct Case
    {
        std::string content;
        std::string projectId;
        int32_t status;
    };
    // An empty report and an empty project id have statuses of their own. An id with path or query
    // characters, or one of 37 letters, counts as metadata that could not be valid.
    const Case cases[] = {
        {"", "proj", kPendingReportMissingReport},
        {"bytes", "", kPendingReportEmptyProjectId},
        {"bytes", "../../elsewhere", kPendingReportCorruptMetadata},
        {"bytes", "a?b=c", kPendingReportCorruptMetadata},
        {"bytes", std::string(37, 'a'), kPendingReportCorruptMetadata},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.projectId);
        PendingReport report = ReportWith(c.content);
        EXPECT_EQ(report.Save(ReportPath(), StringView(c.projectId.data(), c.projectId.size())), c.status);
        // The refusal has to come before the first file is created, since neither file may exist
        // afterwards.
        EXPECT_FALSE(TestPathExists(ReportFile()));
        EXPECT_FALSE(TestPathExists(MetaFile()));
    }
}

TEST_F(PendingReportTests, FailedOrShortReportWriteLeavesNoFileBehind)
{
    struct Case
    {
        const char* name;
        FileWriteFunction write;
    };
    // One function returns false, the other returns true with too few bytes written. Save has to
    // treat both as a failure and delete the half-written report.
    for (const Case& c : {Case{"failed", FailingWrite}, Case{"short", ShortWrite}})
    {
        SCOPED_TRACE(c.name);
        g_WritesBeforeFailure = 0;
        SetPendingReportWriteFunction(c.write);
        PendingReport report = ReportWith("a report that does not fit on the disk");

        EXPECT_EQ(report.Save(ReportPath(), "proj"), kPendingReportWriteFailed);

        EXPECT_FALSE(TestPathExists(ReportFile()));
        EXPECT_FALSE(TestPathExists(MetaFile()));
    }
}

TEST_F(PendingReportTests, FailedCompanionWriteKeepsTheReportForALaterRun)
{
    g_WritesBeforeFailure = 1; // the report's write goes through, the companion's fails
    SetPendingReportWriteFunction(FailingWrite);
    PendingReport report = ReportWith("a complete report");

    EXPECT_EQ(report.Save(ReportPath(), "proj"), kPendingReportWriteFailed);

    // The report is written before its companion. When the second write fails, only the partial
    // companion is removed, and a later load finds the complete report but reports the missing
    // metadata.
    EXPECT_EQ(ReadTestFile(ReportFile()), "a complete report");
    EXPECT_FALSE(TestPathExists(MetaFile()));
    PendingReport loaded;
    EXPECT_EQ(loaded.Load(ReportPath()), kPendingReportMissingMetadata);
}

TEST_F(PendingReportTests, ReportThatCannotBeCreatedIsAWriteFailure)
{
    // A folder stands where the report file would go.
    CreateDirectoryA((m_Folder / "Reports").c_str(), nullptr);
    // CreateDirectoryA makes one level at a time, so "Reports" has to exist before this call. A
    // file cannot be created under a name that a folder already has.
    CreateDirectoryA(ReportFile().c_str(), nullptr);
    PendingReport report = ReportWith("bytes");

    EXPECT_EQ(report.Save(ReportPath(), "proj"), kPendingReportWriteFailed);

    EXPECT_FALSE(TestPathExists(MetaFile()));
}

TEST_F(PendingReportTests, ReportOfZeroBytesWithAMatchingCompanionLoads)
{
    // Upload mode refuses such a report itself; loading only checks that the files agree.
    PendingReport saved = ReportWith("x");
    ASSERT_EQ(saved.Save(ReportPath(), "proj"), kPendingReportOk);
    // From here on the companion written by Save no longer matches, as its digest is that of "x".
    WriteTestFile(ReportFile(), "");
    dynamic_array<uint8_t> scratch;
    uint8_t digest[16];
    // Computed after the report was emptied, so the new companion describes the file of zero
    // bytes.
    ASSERT_TRUE(ComputeReportDigest(ReportPath(), scratch, digest));
    const ReportMetaFile meta = BuildReportMetaFile(digest, "proj");
    // The companion on disk is the struct's raw bytes, so the test can write one without Save,
    // which refuses an empty report.
    WriteTestFile(MetaFile(), std::string(reinterpret_cast<const char*>(&meta), sizeof meta));

    PendingReport loaded;
    EXPECT_EQ(loaded.Load(ReportPath()), kPendingReportOk);
    EXPECT_TRUE(loaded.bytes.empty());
}
