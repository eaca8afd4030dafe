/*
 * Runs real threads through KernelThread and checks what the thread sees of itself against what
 * the object holds afterwards. The entry function writes its priority and name into a report owned
 * by the test, which reads it only after the wait has succeeded. The exit code, the thread ID and
 * the priority class are then checked on the object, whose handle is still open at that point.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace
{
struct ThreadReport
{
    int priority = 0;
    std::wstring description;
    bool stopSeen = true;
};

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

uint32_t ReportingEntry(void* userData)
{
    ThreadReport& report = *static_cast<ThreadReport*>(userData);
    report.priority = GetThreadPriority(GetCurrentThread());
    // Looked up at run time because older Windows versions lack this function. The description
    // then stays empty and the caller skips the name check.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto getDescription = reinterpret_cast<GetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
    PWSTR description = nullptr;
    if (getDescription != nullptr && SUCCEEDED(getDescription(GetCurrentThread(), &description)) && description)
    {
        report.description = description;
        LocalFree(description);
    }
    return 42;
}

bool RunAndWait(KernelThread& thread, KernelThread::EntryFunction entry, void* userData)
{
    KernelThread::Run(&thread, entry, userData);
    return thread.WaitForExit(10000);
}

} // namespace

TEST(KernelThread, RunsEntryWithPriorityAndNameAndReturnsItsResult)
{
    struct Case
    {
        int32_t priorityClass;
        int expectedPriority;
    };
    // Class 3 has no constant here: the thread runs at normal priority, yet the field must still
    // read 3 afterwards.
    const Case cases[] = {
        {KernelThread::kPriorityLowest, THREAD_PRIORITY_LOWEST},
        {KernelThread::kPriorityBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
        {KernelThread::kPriorityNormal, THREAD_PRIORITY_NORMAL},
        {3, THREAD_PRIORITY_NORMAL},
    };
    for (const Case& c : cases)
    {
        KernelThread thread;
        thread.priorityClass = c.priorityClass;
        thread.name = "Async Read \xE2\x86\x92 Worker";
        ThreadReport report;
        ASSERT_TRUE(RunAndWait(thread, &ReportingEntry, &report));
        EXPECT_FALSE(thread.IsRunning());
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeThread(thread.handle, &exitCode));
        EXPECT_EQ(exitCode, 42u);
        EXPECT_EQ(report.priority, c.expectedPriority) << "class " << c.priorityClass;
        EXPECT_EQ(thread.priorityClass, c.priorityClass);
        if (!report.description.empty())
        {
            // The UTF-8 bytes E2 86 92 in the name are the one character U+2192, so this fails if
            // the name is converted with another code page.
            EXPECT_EQ(report.description, L"Async Read \x2192 Worker");
        }
        EXPECT_NE(thread.threadId, 0u);
    }
}

TEST(KernelThread, HighestClassFollowsWhatTheSystemGranted)
{
    KernelThread thread;
    thread.priorityClass = 5;
    ThreadReport report;
    ASSERT_TRUE(RunAndWait(thread, &ReportingEntry, &report));
    // The system may refuse the highest priority. The object must then say normal instead of 5,
    // and -1 makes any other outcome fail.
    const int32_t expected = report.priority == THREAD_PRIORITY_HIGHEST  ? 5
                             : report.priority == THREAD_PRIORITY_NORMAL ? KernelThread::kPriorityNormal
                                                                         : -1;
    EXPECT_EQ(thread.priorityClass, expected) << "granted priority " << report.priority;
}
