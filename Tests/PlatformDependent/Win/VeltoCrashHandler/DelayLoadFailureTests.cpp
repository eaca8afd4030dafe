// The real handler with the libraries it imports on first use made unloadable (a DLL override
// that disables them in its process): a crash and an upload still run to their end, and each call
// that needed a missing library fails through its caller's ordinary failure path.

#include "Core/StringConversion.h"
#include "CrashReporting/CrashReport.h"
#include "CrashReporting/ReportMetaFile.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"
#include "Tests/Support/LoopbackCollector.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace
{
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring GetVariable(const wchar_t* name)
{
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

// Sets environment variables of this process, inherited by the programs it starts, for the
// object's lifetime.
class ScopedVariables
{
public:
    explicit ScopedVariables(std::vector<std::pair<std::wstring, std::wstring>> values)
    {
        for (auto& [name, value] : values)
        {
            const bool had = GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0;
            m_Saved.push_back({name, GetVariable(name.c_str()), had});
            SetEnvironmentVariableW(name.c_str(), value.c_str());
        }
    }
    ~ScopedVariables()
    {
        for (const Saved& saved : m_Saved)
            SetEnvironmentVariableW(saved.name.c_str(), saved.had ? saved.value.c_str() : nullptr);
    }

private:
    struct Saved
    {
        std::wstring name;
        std::wstring value;
        bool had;
    };
    std::vector<Saved> m_Saved;
};

// A copy of the real handler under a name of its own, for which Wine's per-program DLL overrides
// disable the given libraries: in its process they cannot be loaded. Removed with the object.
class HandlerWithoutLibraries
{
public:
    HandlerWithoutLibraries(const std::wstring& folder, std::initializer_list<const wchar_t*> libraries)
    {
        const std::wstring name = L"HandlerWithoutLibraries" + std::to_wstring(GetCurrentProcessId()) + L".exe";
        m_Path = folder + L"\\" + name;
        m_Key = L"Software\\Wine\\AppDefaults\\" + name;
        HKEY overrides = nullptr;
        m_Ready = CopyFileW(GetProgramBesideTests(L"VeltoCrashHandler64.exe").c_str(), m_Path.c_str(), FALSE) &&
                  RegCreateKeyExW(HKEY_CURRENT_USER, (m_Key + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &overrides, nullptr) == ERROR_SUCCESS;
        // An empty load order disables the library.
        for (const wchar_t* library : libraries)
            m_Ready = m_Ready && RegSetValueExW(overrides, library, 0, REG_SZ, reinterpret_cast<const BYTE*>(L""),
                                                sizeof(wchar_t)) == ERROR_SUCCESS;
        if (overrides != nullptr)
            RegCloseKey(overrides);
    }
    ~HandlerWithoutLibraries()
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, m_Key.c_str());
        DeleteFileW(m_Path.c_str());
    }
    HandlerWithoutLibraries(const HandlerWithoutLibraries&) = delete;
    HandlerWithoutLibraries& operator=(const HandlerWithoutLibraries&) = delete;

    bool IsReady() const { return m_Ready; }
    const std::wstring& Path() const { return m_Path; }

private:
    std::wstring m_Path;
    std::wstring m_Key;
    bool m_Ready = false;
};

TEST(DelayLoadFailureTest, UploadWithoutWinInetFailsEachUploadAndKeepsWhatItCouldNotSend)
{
    LoopbackCollector collector;
    ASSERT_TRUE(collector.IsRunning());
    const std::wstring temp = MakeTestFolder(L"DelayLoadUpload");
    const std::wstring pending = temp + L"\\VeltoQVRCrashes";
    ASSERT_TRUE(CreateDirectoryW(pending.c_str(), nullptr));
    const std::wstring qvrFile = pending + L"\\editor.qvr";
    ASSERT_TRUE(WriteTestFile(qvrFile, "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}\n"
                                       "{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":\"{}\"}}}"));
    CrashReport report;
    const std::string project = "delay-load-" + std::to_string(GetCurrentProcessId());
    report.appid.assign(project.c_str(), project.size());
    EngineWideString cached;
    ASSERT_TRUE(CacheForUpload(report, GetCrashReportsFolder(), &cached));
    const std::wstring reportPath(cached.c_str());

    ProgramRun run;
    {
        HandlerWithoutLibraries handler(temp, {L"wininet"});
        ASSERT_TRUE(handler.IsReady());
        ScopedVariables variables({{L"TEMP", temp},
                                   {L"TMP", temp},
                                   {L"VELTO_CRASH_REPORT_SERVICE_URL", ConvertUtf8ToWide(collector.Url(""))}});
        run = RunProgram(handler.Path(), L"\"qvrUrl=" + ConvertUtf8ToWide(collector.Url("/v1/events")) + L"\"",
                         temp + L"\\output.txt");
    }
    const bool reportKept = Exists(reportPath);
    std::string qvrAfter;
    ReadTestFile(qvrFile, qvrAfter);
    DeleteFileW(reportPath.c_str());
    DeleteFileW(GetMetaFilePath(cached).c_str());
    RemoveTestFolder(temp);

    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Contains(run.output, "Failed to open the Internet with code 126")) << run.output;
    EXPECT_TRUE(Contains(run.output, "Done.")) << run.output;
    EXPECT_TRUE(reportKept);
    EXPECT_TRUE(Contains(qvrAfter, "upload_win32:126")) << qvrAfter;
    EXPECT_TRUE(collector.Requests().empty());
}

// A crash the game does not survive, with the progress window asked for: without the symbol
// engine, the window's controls and bcrypt the handler still answers and ends normally.
TEST(DelayLoadFailureTest, CrashWithoutTheCrashLibrariesIsStillHandledToTheEnd)
{
    const std::wstring folder = MakeTestFolder(L"DelayLoadCrash");
    SampleGameRun run;
    {
        HandlerWithoutLibraries handler(folder, {L"dbghelp", L"comctl32", L"bcrypt"});
        ASSERT_TRUE(handler.IsReady());
        run = RunSampleGame(L"--handler \"" + handler.Path() +
                                L"\" --message \"SetShowDialog|true\" --message \"SetCrashReportPath|" + folder +
                                L"\" --message \"SetMetaData|ReportJson|{\\\"appid\\\":\\\"delay-load\\\"}\" crash",
                            120000);
    }
    RemoveTestFolder(folder);
    RemoveCachedReports(run.output);

    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "crash response signalled")) << run.output;
    // MiniDumpWriteDump's failure as the minidump step reports it: HRESULT_FROM_WIN32(126).
    EXPECT_TRUE(Contains(run.output, "(8007007e)")) << run.output;
    EXPECT_TRUE(Contains(run.output, "ProgressWindow: the dialog did not come up")) << run.output;
    EXPECT_TRUE(Contains(run.output, "BCryptOpenAlgorithmProvider failed with code: 0xc0000135")) << run.output;
    EXPECT_TRUE(Contains(run.output, "VeltoCrashHandler: Crash handling completed successfully")) << run.output;
}
} // namespace
