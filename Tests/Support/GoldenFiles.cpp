/*
 * Compares test output byte for byte with files kept in a folder beside the test program, or
 * writes that output to another folder when an environment variable names one.
 */
#include "Tests/Support/GoldenFiles.h"

#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

std::string ReadGoldenFile(const char* name)
{
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring folder(program, length);
    // The + 1 keeps the trailing separator, so the data folder's name can follow directly.
    folder.resize(folder.find_last_of(L"\\/") + 1);
    std::string path;
    for (wchar_t c : folder)
        path.push_back(char(c)); // the build folder's path is plain ASCII
    path += "CrashReportingData/";
    path += name;
    std::string content = ReadTestFile(path);
    if (content == "<missing>")
        ADD_FAILURE() << "golden file missing: " << path;
    return content;
}

void ExpectGoldenFile(const char* name, const std::string& actual)
{
    if (const char* update = getenv("VELTO_UPDATE_GOLDEN"))
    {
        WriteTestFile(std::string(update) + "/" + name, actual);
        return;
    }
    EXPECT_EQ(actual, ReadGoldenFile(name)) << "golden file " << name;
}
