/*
 * Runs the real startup and cleanup passes over the process-wide list and checks which runtime
 * objects exist after each. A second test checks the form of the default analytics address.
 */
#include "Core/RuntimeStatics.h"

#include "Core/StartupList.h"

#include <gtest/gtest.h>

#include <string>

TEST(RuntimeStatics, ProcessPassesCreateAndReleaseThem)
{
    RunStartupInitPass(GetStartupList());
    // GetInstance returns an untyped pointer, so the cast has to name the type this static really
    // holds.
    LoadedDynamicLibraryMap* libraries =
        static_cast<LoadedDynamicLibraryMap*>(GetLoadedDynamicLibrariesStatic().GetInstance());
    ASSERT_NE(libraries, nullptr);
    EXPECT_TRUE(libraries->empty());
    EXPECT_EQ(libraries->label(), kMemTempAlloc);
    EXPECT_STREQ(GetLoadedDynamicLibrariesStatic().GetName(), "LoadedDynamicLibraries");
    ASSERT_NE(GetStartTimeStatic().GetInstance(), nullptr);
    EXPECT_GE(*static_cast<double*>(GetStartTimeStatic().GetInstance()), 0.0);
    EXPECT_EQ(GetUpdateTriggersStatic().GetInstance(), nullptr) << "nothing creates the update triggers";
    ASSERT_NE(GetRuntimeObjectArray(), nullptr);
    EXPECT_EQ(GetRuntimeObjectArray()->label(), kMemStartupArray);

    // The list is shared by the whole process, so cleaning up also leaves no instances behind for
    // tests that run later.
    RunStartupCleanupPass(GetStartupList());
    EXPECT_EQ(GetLoadedDynamicLibrariesStatic().GetInstance(), nullptr);
    EXPECT_EQ(GetStartTimeStatic().GetInstance(), nullptr);
    EXPECT_EQ(GetRuntimeObjectArray(), nullptr);
}

TEST(RuntimeStatics, DefaultAnalyticsUrlIsAnOwnedHttpsEventsUrl)
{
    const EngineString& url = GetDefaultAnalyticsEventsUrl();
    EXPECT_EQ(url.mode(), EngineString::StorageMode::Owned);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(std::string(url.c_str()).rfind("https://", 0), 0u);
    const std::string text(url.c_str());
    // "/v1/events" is 10 characters long, so this compares the end of the text.
    EXPECT_EQ(text.substr(text.size() - 10), "/v1/events");
}
