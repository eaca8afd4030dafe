#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/PdbInfo.h"
#include "Core/StringConversion.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/PeImageBuilder.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>

namespace
{
constexpr uint8_t kGuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

class PdbInfoTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Folder = MakeTestFolder(L"PdbInfo"); }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    // Writes the image and reads its identity back.
    PdbInfo Read(const std::string& image)
    {
        const std::wstring path = m_Folder + L"\\image.dll";
        EXPECT_TRUE(WriteTestFile(path, image));
        return ReadPdbInfo(EngineString(ConvertWideToUtf8(path).c_str(), kMemString));
    }

    std::wstring m_Folder;
};

std::string ImageWithSecondEntryCodeView()
{
    return BuildPeImage(
        {PeDebugEntry{13, std::string(16, 'x')}, PeDebugEntry{2, MakeCodeViewRecord(kGuid, 1, "C:\\build\\game.pdb")}});
}

TEST_F(PdbInfoTest, SecondEntryCodeViewGivesTheIdentityInByteOrder)
{
    const PdbInfo info = Read(ImageWithSecondEntryCodeView());

    ASSERT_TRUE(info.valid);
    EXPECT_STREQ(info.pdbPath.c_str(), "C:\\build\\game.pdb");
    EXPECT_EQ(info.guid.data1, 0x33221100u);
    EXPECT_EQ(info.age, 1u);
    EXPECT_STREQ(info.debugId.c_str(), "33221100554477668899AABBCCDDEEFF1");
}

TEST_F(PdbInfoTest, AgeIsLowercaseAfterTheUppercaseGuid)
{
    const PdbInfo info = Read(BuildPeImage({PeDebugEntry{2, MakeCodeViewRecord(kGuid, 0x1A, "a%s.pdb")}}));

    ASSERT_TRUE(info.valid);
    EXPECT_STREQ(info.debugId.c_str(), "33221100554477668899AABBCCDDEEFF1a");
    EXPECT_STREQ(info.pdbPath.c_str(), "a%s.pdb");
}

TEST_F(PdbInfoTest, MalformedFilesGiveNoIdentity)
{
    using L = PeImageLayout;
    struct Case
    {
        const char* name;
        std::string image;
        const char* logged; // expected message start, or null for none
    };
    std::string truncated = ImageWithSecondEntryCodeView();
    truncated.resize(L::EntryOffset(1) + 20);
    std::string recordCut = ImageWithSecondEntryCodeView();
    // The record's path runs to the end of the file without its terminator.
    recordCut.resize(recordCut.find("game.pdb") + 4);
    std::string pointerPastEnd = ImageWithSecondEntryCodeView();
    PatchU32(pointerPastEnd, L::PointerToRawDataOffset(1), 0xFFFFFFF0u);
    std::string ntPastEnd = ImageWithSecondEntryCodeView();
    PatchU32(ntPastEnd, 0x3C, 0x7FFFFFF0u);
    std::string ntNegative = ImageWithSecondEntryCodeView();
    PatchU32(ntNegative, 0x3C, 0x80000000u);
    std::string directoryPastEnd = ImageWithSecondEntryCodeView();
    PatchU32(directoryPastEnd, L::kDebugDataDirectoryOffset + 4, 0x7FFFFFFFu);
    // The section claims far more memory than the file holds, and the directory fills it.
    std::string entriesPastEnd = BuildPeImage({PeDebugEntry{13, std::string(16, 'x')}});
    PatchU32(entriesPastEnd, L::kSectionTableOffset + 8, 0x100000u);
    PatchU32(entriesPastEnd, L::kDebugDataDirectoryOffset + 4, 0xFFFF0u);
    std::string manySections = ImageWithSecondEntryCodeView();
    manySections[L::kFileHeaderOffset + 2] = char(0xFF);
    manySections[L::kFileHeaderOffset + 3] = char(0xFF);
    std::string badNt = ImageWithSecondEntryCodeView();
    badNt[L::kNtOffset + 1] = 'X';
    std::string badDos = ImageWithSecondEntryCodeView();
    badDos[0] = 'Z';

    const Case cases[] = {
        {"non-RSDS CodeView", BuildPeImage({PeDebugEntry{2, MakeCodeViewRecord(kGuid, 1, "x.pdb", 0x3031424E)}}),
         nullptr},
        {"no debug directory", BuildPeImage({PeDebugEntry{2, MakeCodeViewRecord(kGuid, 1, "x.pdb")}}, false),
         "Error: No debug directory found in file "},
        {"bad DOS signature", badDos, nullptr},
        {"bad NT signature", badNt, "Error: Invalid NT signature in file "},
        {"NT headers past the end", ntPastEnd, "Error: Invalid NT signature in file "},
        {"negative NT offset", ntNegative, "Error: Invalid NT signature in file "},
        {"truncated in the directory", truncated, nullptr},
        {"record without terminator", recordCut, nullptr},
        {"record past the end", pointerPastEnd, nullptr},
        {"directory past the end", directoryPastEnd, "Error: No debug directory found in file "},
        {"entries past the end", entriesPastEnd, nullptr},
        {"section table past the end", manySections, "Error: No debug directory found in file "},
        {"only a DOS signature", std::string("MZ"), "Error: Invalid NT signature in file "},
    };
    for (const Case& c : cases)
    {
        LogText log;
        const PdbInfo info = Read(c.image);
        EXPECT_FALSE(info.valid) << c.name;
        if (c.logged == nullptr)
            EXPECT_EQ(log.Text(), "") << c.name;
        else
            EXPECT_EQ(log.Text().rfind(c.logged, 0), 0u) << c.name << ": " << log.Text();
    }
}

TEST_F(PdbInfoTest, MissingFileIsLoggedWithForwardSlashes)
{
    LogText log;
    const PdbInfo info = ReadPdbInfo(EngineString("C:\\no\\such\\image.dll", kMemString));

    EXPECT_FALSE(info.valid);
    EXPECT_EQ(log.Text(), "Error: Unable to open file C:/no/such/image.dll\n");
}

TEST_F(PdbInfoTest, EmptyFileCannotBeMapped)
{
    LogText log;
    const PdbInfo info = Read(std::string());

    EXPECT_FALSE(info.valid);
    EXPECT_EQ(log.Text().rfind("Error: Unable to create file mapping for ", 0), 0u) << log.Text();
}
} // namespace
