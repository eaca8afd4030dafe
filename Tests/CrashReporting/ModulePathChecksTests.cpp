/*
 * Runs tables of Windows paths through the helpers that find the file name, recognize a cache
 * folder and look for a GUID in the name. The last test covers the CI job ID, which comes from an
 * environment variable. That variable belongs to the whole process, so the test clears it before
 * and after use.
 */
#include "CrashReporting/ModulePathChecks.h"

#include "CrashReporting/CiJobId.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(ModulePathChecks, FileNameIsTheTextAfterTheLastSeparator)
{
    struct Case
    {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\Games\\Sample\\Game.exe", "Game.exe"},
        {"C:/Games/Sample/Game.exe", "Game.exe"},
        {"D:\\mixed/folders\\lib.dll", "lib.dll"},
        {"\\\\server\\share\\tools\\x.dll", "x.dll"},
        {"\\\\server\\x.dll", "x.dll"},
        {"plain.dll", "plain.dll"},
        {"C:\\folder\\", ""},
        {"", ""},
    };
    // Both separators count, even mixed in one path. A path that ends in a separator has an empty
    // file name.
    for (const Case& c : cases)
    {
        const EngineString name = GetPathFileName(c.path);
        EXPECT_EQ(std::string(name.c_str(), name.size()), c.name) << c.path;
    }
}

TEST(ModulePathChecks, CacheFolderHoldsOnlyDllsAndMatchesWholeFolderNamesInAnyCase)
{
    struct Case
    {
        const char* path;
        // Expected answers for the two folder names, which the test passes in lower case while the
        // paths vary in case.
        bool torvo;
        bool package;
    };
    const Case cases[] = {
        {"C:\\Project\\Library\\TorvoCache\\abc\\Kernels.dll", true, false},
        {"C:\\Project\\Library\\torvocache\\Kernels.DLL", true, false},
        {"C:/Project/Library/PackageCache/com.x@1.0/Runtime/x.dll", false, true},
        {"C:\\Project\\Library\\TorvoCache\\tool.exe", false, false},
        {"C:\\Project\\Library\\TorvoCache\\dll", false, false},
        {"C:\\Project\\MyTorvoCache\\x.dll", false, false},
        {"C:\\Project\\torvocache.old\\x.dll", false, false},
        {"C:\\torvocache.dll", false, false},
        {"torvocache\\x.dll", true, false},
        {"x.dll", false, false},
        {"", false, false},
    };
    // A folder at the very start of a path counts without a separator before it, but the same text
    // as part of a longer folder name or as the file name does not.
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsInCacheDir(c.path, "torvocache"), c.torvo) << c.path;
        EXPECT_EQ(IsInCacheDir(c.path, "packagecache"), c.package) << c.path;
    }
}

TEST(ModulePathChecks, GuidInNameNeedsThirtyTwoHexDigitsInARowInTheFileName)
{
    const std::string guid = "0123456789abcdefABCDEF0123456789";
    struct Case
    {
        std::string path;
        bool guid;
    };
    // A longer run is accepted as well: the fourth case has 40 digits. In the last case the g
    // leaves just 31 digits in a row.
    const Case cases[] = {
        {"C:\\cache\\" + guid + ".dll", true},
        {"C:\\cache\\lib_" + guid + "_x.dll", true},
        {"C:\\cache\\" + guid.substr(0, 31) + ".dll", false},
        {"C:\\cache\\" + guid + "01234567.dll", true},
        {"C:\\" + guid + "\\plain.dll", false},
        {"C:\\cache\\0123456789abcdef-0123456789abcdef.dll", false},
        {"C:\\cache\\g123456789abcdef0123456789abcdef.dll", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasGuidInName(c.path), c.guid) << c.path;
}

TEST(CiJobId, ComesFromTheEnvironmentAndIsEmptyWhenUnset)
{
    // With nothing after the equals sign, _putenv removes the variable.
    _putenv("VORANT_JOB_ID=");
    EXPECT_TRUE(GetCiJobId().empty());
    _putenv("VORANT_JOB_ID=pipeline-42");
    const EngineString id = GetCiJobId();
    EXPECT_EQ(std::string(id.c_str(), id.size()), "pipeline-42");
    _putenv("VORANT_JOB_ID=");
}
