/*
 * Checks which folder the handler's log goes to and what opening a log leaves behind. Each test
 * points an environment variable of its own process at a path, then asks for the log folder or
 * opens a LogFile and reads back its path, open state and the current-log pointer. The variable
 * belongs to the whole process, so the fixture clears it after each test.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"

#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{
const wchar_t kLogsDirVariable[] = L"VELTO_CRASH_HANDLER_LOGS_DIR";

std::wstring W(const EngineWideString& text)
{
    return std::wstring(text.c_str(), text.size());
}

class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Folder = MakeTestFolder(L"LogFile"); }
    void TearDown() override
    {
        SetEnvironmentVariableW(kLogsDirVariable, nullptr);
        RemoveTestFolder(m_Folder);
    }

    std::wstring m_Folder;
};

TEST_F(LogFileTest, FolderComesFromTheEnvironmentOnlyWhenItFitsTheBuffer)
{
    // GetTempFolder's text is joined without a separator, so it has to end in a backslash already.
    const std::wstring tempDefault = W(GetTempFolder()) + L"VeltoCrashHandlerLogs";
    struct Case
    {
        std::wstring value;
        bool set;
        std::wstring folder;
    };
    // A 260-unit buffer holds 259 characters and the terminator: 259 is taken as it stands, 260
    // falls back to the temp default. A variable set to nothing counts as unset.
    const Case cases[] = {
        {m_Folder, true, m_Folder},
        {L"", false, tempDefault},
        {L"", true, tempDefault},
        {std::wstring(259, L'a'), true, std::wstring(259, L'a')},
        {std::wstring(260, L'a'), true, tempDefault},
        {std::wstring(400, L'a'), true, tempDefault},
    };
    for (const Case& c : cases)
    {
        SetEnvironmentVariableW(kLogsDirVariable, c.set ? c.value.c_str() : nullptr);
        EXPECT_EQ(W(GetLogFolder()), c.folder) << c.value.size() << " units, set " << c.set;
    }
}

TEST_F(LogFileTest, FolderOfTheEnvironmentIsCreatedWithItsMissingParents)
{
    std::wstring folder = m_Folder + L"\\missing\\logs";
    SetEnvironmentVariableW(kLogsDirVariable, folder.c_str());
    {
        // The inner scope destroys the log before the later check that no current log remains.
        LogFile logFile;
        logFile.Open("attach");
        EXPECT_TRUE(logFile.IsOpen());
        EXPECT_EQ(LogFile::GetCurrent(), &logFile);
        EXPECT_EQ(W(logFile.GetPath()).rfind(folder + L"\\VeltoCrashHandler_attach_", 0), 0u) << W(logFile.GetPath());
    }
    EXPECT_EQ(LogFile::GetCurrent(), nullptr);
    EXPECT_NE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(LogFileTest, FolderThatCannotBeCreatedLeavesTheRunWithoutALogFile)
{
    // A plain file where a parent folder is needed makes creating the folder fail.
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\file", "x"));
    SetEnvironmentVariableW(kLogsDirVariable, (m_Folder + L"\\file\\logs").c_str());
    LogFile logFile;
    logFile.Open("upload");
    EXPECT_FALSE(logFile.IsOpen());
    EXPECT_EQ(LogFile::GetCurrent(), nullptr);
}
} // namespace
