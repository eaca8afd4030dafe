/*
 * Resolves three per-user folders and checks that each is an existing directory written with
 * forward slashes. Under Wine the path is also turned into a host path, which must lie inside the
 * prefix. The fallback lookup has to give the same answers as the main one.
 */
#include "Runtime/VirtualFileSystem/KnownFolders.h"

#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(KnownFolders, ResolveInsideTheWinePrefix)
{
    const KnownFolder folders[] = {KnownFolder::LocalAppDataLow, KnownFolder::LocalAppData,
                                   KnownFolder::RoamingAppData};
    // Scripts/wine-run.sh exports the prefix, and Wine hands the host environment on.
    const char* prefix = getenv("WINEPREFIX");
    if (IsRunningUnderWine())
    {
        // The prefix goes to rfind below as a C string, so a null pointer must end the test here.
        ASSERT_NE(prefix, nullptr);
    }
    for (KnownFolder folder : folders)
    {
        const EngineString path = GetKnownFolderPath(folder);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(std::string(path.c_str()).find('\\'), std::string::npos) << path.c_str();
        EXPECT_TRUE(IsDirectoryAtPath(path)) << path.c_str();
        if (IsRunningUnderWine())
        {
            const std::string hostPath = GetHostPath(path.c_str());
            // With position 0, rfind can match only at the start, which makes this a test for a
            // leading prefix.
            EXPECT_EQ(hostPath.rfind(prefix, 0), 0u) << hostPath << " outside " << prefix;
        }
    }
    EXPECT_EQ(GetKnownFolderPathFallback(KnownFolder::LocalAppData), GetKnownFolderPath(KnownFolder::LocalAppData));
    EXPECT_EQ(GetKnownFolderPathFallback(KnownFolder::RoamingAppData), GetKnownFolderPath(KnownFolder::RoamingAppData));
    EXPECT_EQ(GetKnownFolderPathFallback(KnownFolder::LocalAppDataLow),
              GetKnownFolderPath(KnownFolder::LocalAppDataLow));
}
