/*
 * Handles one crash of another process, from reading its crash record to starting the bug
 * reporter. ProcessCrash builds a CrashProcessing on the stack and Run takes it through the stages
 * in order: check the record, load the scripting runtime, walk threads, write the details file and
 * the minidump, end or release the game, copy attachments, launch. The stages share m_Details,
 * which collects errors and progress, and m_Attachments, which collects the files for the
 * reporter. Settings can change meanwhile, so they are read under their lock. Only an unreadable
 * or corrupt record ends Run early; later failures are noted and the work goes on.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/ProcessCrash.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "PlatformDependent/Win/VeltoCrashHandler/BugReporter.h"
#include "PlatformDependent/Win/VeltoCrashHandler/BugReporterCommandLine.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashDetails.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRReportWriter.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"
#include "PlatformDependent/Win/VeltoCrashHandler/ProgressWindow.h"
#include "PlatformDependent/Win/VeltoCrashHandler/SharedCrashData.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashReportWalkListener.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/OutOfProcessMono.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"
#include "PlatformDependent/Win/VeltoCrashHandler/ThreadSnapshot.h"

#include <dbghelp.h>
#include <psapi.h>

#include <memory>

// The record holds both structures as raw copies that are moved with memcpy and sizeof, so a size
// that differs from the record's would copy too much or too little.
static_assert(sizeof(EXCEPTION_RECORD) == kExceptionRecordSize);
static_assert(sizeof(CONTEXT) == kThreadContextSize);
// 80 bytes is the 64-bit layout: two 4-byte counters and nine 8-byte sizes.
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

namespace
{
constexpr DWORD kExecutablePathUnits = 2048;
constexpr char kUnknownCrashHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

// Milliseconds since 1970-01-01 UTC.
uint64_t CurrentUtcMilliseconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks from 1601. Dividing by 10000 gives milliseconds, and the
    // constant is the span from 1601 to 1970 in milliseconds, so 116444736000000000 ticks give 0.
    const uint64_t ticks = uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    return ticks / 10000 - 11644473600000ull;
}

// A value above 0 is a Win32 error and takes its HRESULT form; 0 and HRESULTs stay.
int32_t ToHResult(DWORD error)
{
    const int32_t value = int32_t(error);
    // Error 5 becomes 0x80070005. An HRESULT failure has its top bit set, is therefore negative as
    // int32_t, and passes through unchanged.
    return value > 0 ? int32_t(0x80070000u | (error & 0xFFFFu)) : value;
}

// One crash from the record read to the bug reporter. The members are released in reverse order
// of declaration: the walker first, the report last.
class CrashProcessing
{
public:
    CrashProcessing(uint32_t processId, HANDLE process, uint64_t address, CrashHandlerSettings& settings,
                    ReentrantLock& settingsLock)
        : m_ProcessId(processId),
          m_Process(process),
          m_Address(address),
          m_Settings(settings),
          m_SettingsLock(settingsLock),
          m_Writer(&settings)
    {
    }

    int32_t Run(bool terminate, bool waitForUser, bool skipMinidump, HANDLE responseEvent);

private:
    // A copy of one settings value, taken under the settings' lock.
    template <typename T>
    T Read(const T& field)
    {
        // The returned copy is built before the lock is released, so the caller can go on using it
        // while another thread changes the setting.
        ReentrantLock::AutoLock hold(m_SettingsLock);
        return field;
    }

    // Hands the details to the writer at once, so that an error is passed on even when Run returns
    // right after it.
    void AddError(const EngineString& key)
    {
        m_Details.GetData().AddError(key);
        m_Writer.UpdateReport(m_Details);
    }
    void RecordStage(CrashStage stage) { m_Writer.RecordStage(m_Details, stage); }

    bool ReadRecord();
    bool CheckRecord();
    void LoadScriptingRuntime();
    void WalkThreads(bool isEditor);
    void WriteMinidump(bool skipMinidump);
    void CopyAttachedFiles();
    bool LaunchBugReporterIfConfigured();

    uint32_t m_ProcessId;
    HANDLE m_Process; // not owned
    uint64_t m_Address;
    CrashHandlerSettings& m_Settings;
    ReentrantLock& m_SettingsLock;

    SharedCrashData m_Record{};
    std::unique_ptr<CrashReport> m_Report;
    std::unique_ptr<OutOfProcessMono::RuntimeReader> m_Reader;
    QVRCrashDetails m_Details;
    QVRReportWriter m_Writer;
    ThreadSnapshot m_Threads;
    EngineWideString m_CrashFolder;
    EngineWideString m_DumpPath;
    EngineWideString m_ExecutablePath;
    EngineWideString m_DetailsPath;
    EngineString m_CrashHash{kUnknownCrashHash, kMemString};
    dynamic_array<EngineWideString> m_Attachments;
    // Declared after m_Reader because it is given that reader's raw pointer and so has to be
    // destroyed before it.
    std::unique_ptr<CrashStackWalker> m_Walker;
};

bool CrashProcessing::ReadRecord()
{
    SIZE_T bytesRead = 0;
    memset(&m_Record, 0, sizeof(m_Record));
    // Both tests are needed: the call must succeed and must have delivered the whole record, since
    // the checks that follow read fields from all over it.
    if (ReadProcessMemory(m_Process, reinterpret_cast<const void*>(uintptr_t(m_Address)), &m_Record, sizeof(m_Record),
                          &bytesRead) &&
        bytesRead == sizeof(m_Record))
        return true;
    LogPrintf("Failed to read PID %d's memory at %p (%d bytes)\n", int(m_ProcessId),
              reinterpret_cast<void*>(uintptr_t(m_Address)), int(kSharedCrashDataSize));
    AddError(EngineString("read_memory", kMemString));
    return false;
}

bool CrashProcessing::CheckRecord()
{
    // The magic comes first, because the size and the process id mean nothing if the address does
    // not hold a crash record. A failed test records its own error key, for the magic and the size
    // together with the value received, and Run then returns kCrashRecordCorrupt.
    if (m_Record.magic != kSharedCrashDataMagic)
    {
        LogPrintf("Crash data sent by PID %d is corrupt: expected magic '0x%llx' but got '0x%llx'\n", int(m_ProcessId),
                  static_cast<unsigned long long>(kSharedCrashDataMagic),
                  static_cast<unsigned long long>(m_Record.magic));
        AddError(Format("corrupt_magic:%llu", static_cast<unsigned long long>(m_Record.magic)));
        return false;
    }
    if (m_Record.size != kSharedCrashDataSize)
    {
        LogPrintf("Crash data sent by PID %d is corrupt: expected size %d but got %d\n", int(m_ProcessId),
                  int(kSharedCrashDataSize), int(m_Record.size));
        AddError(Format("corrupt_size:%d", int(m_Record.size)));
        return false;
    }
    if (m_Record.processId != m_ProcessId)
    {
        LogPrintf("Crash data sent by PID %d is corrupt: expected to agree on PID but got %d\n", int(m_ProcessId),
                  int(m_Record.processId));
        AddError(EngineString("corrupt_pid", kMemString));
        return false;
    }
    // The exception record comes from the game: its chain pointer names the game's memory, never
    // ours, and its parameter count is bounded by the record's own array.
    EXCEPTION_RECORD exception;
    memcpy(&exception, m_Record.exceptionRecord, sizeof(exception));
    exception.ExceptionRecord = nullptr;
    if (exception.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
        exception.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    // Written back into m_Record because SetException and WriteMinidump read the exception from
    // there. A parameter count of 40, for example, reaches them as 15.
    memcpy(m_Record.exceptionRecord, &exception, sizeof(exception));
    return true;
}

void CrashProcessing::LoadScriptingRuntime()
{
    const EngineWideString path = ConvertUtf8ToWide(Read(m_Settings.monoPath));
    // The status is recorded but not acted on: Run continues after a failed load, and the walker
    // is created with whatever m_Reader then holds, which may be null.
    const int32_t status = OutOfProcessMono::LoadRuntime(m_Process, path.c_str(), m_Record.runtimeContextAddress,
                                                         m_Record.firstFunctionTableCursor, m_Reader);
    m_Details.GetData().mono_load_status = status;
    RecordStage(CrashStage::MonoStatusAcquired);
}

// Needs m_Report and m_Walker to be set; Run creates the walker first and skips this call without
// a report. In the editor only the crashing thread is walked and m_Details listens as well;
// otherwise each thread of the snapshot is walked for the report alone.
void CrashProcessing::WalkThreads(bool isEditor)
{
    StackWalkListenerList listeners;
    CrashReportWalkListener reportListener(m_Report.get());
    listeners.Add(&reportListener);
    if (isEditor)
        listeners.Add(&m_Details);
    m_Walker->SetListener(&listeners);

    ThreadWalkContext context;
    context.listeners = &listeners;
    context.walker = m_Walker.get();
    for (HANDLE thread : m_Threads.GetThreads())
    {
        const bool crashed = GetThreadId(thread) == m_Record.crashingThreadId;
        if (isEditor && !crashed)
            continue;
        WalkOneThread(context, thread, crashed);
        if (isEditor)
            break;
    }
    // Counts the threads in the snapshot, not those walked: an editor with 60 threads walks at
    // most one of them and still records 60.
    m_Details.GetData().total_thread_count = int32_t(m_Threads.GetThreads().size());
    if (!context.allWalksSucceeded)
        AddError(EngineString("stack_walk", kMemString));

    {
        ReentrantLock::AutoLock hold(m_SettingsLock);
        m_Report->quorix_session_id = m_Settings.quorixSessionId;
    }
    // Caching comes after the walk and the session id so that the cached report contains both. A
    // failure to cache adds an error and does not stop the processing.
    if (!Read(m_Settings.crashReportingEnabled))
        LogPrintf("Crash reporting disabled, skipping crash report caching.\n");
    else
    {
        EngineWideString cachedPath;
        if (CacheForUpload(*m_Report, GetCrashReportsFolder(), &cachedPath))
            LogPrintf("Crash report cached at \"%s\"\n", ConvertWideToUtf8(cachedPath.c_str()).c_str());
        else
        {
            LogPrintf("Failed to cache crash report.\n");
            AddError(EngineString("cache_report", kMemString));
        }
    }
    // The listeners are locals of this method while the walker lives on in the member, so its
    // pointer to them has to be cleared before returning.
    m_Walker->SetListener(nullptr);
}

void CrashProcessing::WriteMinidump(bool skipMinidump)
{
    if (skipMinidump)
    {
        LogPrintf("Skipping minidump collection as requested.\n");
        RecordStage(CrashStage::MinidumpSkipped);
        return;
    }
    // Copies in this process's own memory, which the pointers below refer to; ClientPointers is
    // FALSE for that reason. With TRUE the dump call would look the addresses up in the game.
    EXCEPTION_RECORD exception;
    memcpy(&exception, m_Record.exceptionRecord, sizeof(exception));
    alignas(16) CONTEXT context;
    memcpy(&context, m_Record.context, sizeof(context));
    EXCEPTION_POINTERS pointers{&exception, &context};
    MINIDUMP_EXCEPTION_INFORMATION information{};
    information.ThreadId = m_Record.crashingThreadId;
    information.ExceptionPointers = &pointers;
    information.ClientPointers = FALSE;

    bool written = false;
    DWORD error = 0;
    HANDLE file =
        CreateFileW(m_DumpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        error = GetLastError();
    else
    {
        LogPrintf("writing minidump\n");
        written = MiniDumpWriteDump(m_Process, GetProcessId(m_Process), file, MiniDumpNormal, &information, nullptr,
                                    nullptr) != FALSE;
        // The error of the dump call itself, before closing and deleting can replace it.
        if (!written)
            error = GetLastError();
        CloseHandle(file);
        // A failed dump can leave a partial file, which is removed so that the crash folder holds
        // no unusable dump. The handle was opened without sharing, so it has to be closed first.
        if (!written)
            DeleteFileW(m_DumpPath.c_str());
    }
    if (written)
        m_Attachments.push_back(m_DumpPath);
    else
    {
        // The two sources of error differ in form: CreateFileW leaves a plain Win32 code, while
        // MiniDumpWriteDump leaves an HRESULT. ToHResult brings both to one form for the log and
        // the error key.
        const int32_t value = ToHResult(error);
        LogPrintf("Failed to generate minidump at '%s' (%x)\n", ConvertWideToUtf8(m_DumpPath.c_str()).c_str(),
                  unsigned(value));
        AddError(Format("gen_minidump:%d", int(value)));
    }
    // Recorded after a failure too; the gen_minidump error entry tells the two cases apart.
    RecordStage(CrashStage::MinidumpCollected);
}

void CrashProcessing::CopyAttachedFiles()
{
    // Works on a copy of the list, so the settings lock is not held during file copies that may
    // take long.
    const dynamic_array<AttachedFile> files = Read(m_Settings.files);
    for (const AttachedFile& file : files)
    {
        const EngineWideString source = ConvertUtf8ToWide(file.path);
        // An empty path counts as missing without asking the file system. Directories are skipped
        // like missing files, because CopyFileExW copies single files.
        const DWORD attributes = source.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(source.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        {
            LogPrintf("Failed to find file \"%s\"\n", file.path.c_str());
            continue;
        }
        const EngineWideString target = GetCopyTargetPath(m_CrashFolder, source);
        // An existing file of the same name in the crash folder is not overwritten; the copy then
        // fails and takes the path below.
        if (CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
            m_Attachments.push_back(target);
        else
        {
            LogPrintf("Failed to copy \"%s\" to crash report folder at \"%s\"\n", file.path.c_str(),
                      ConvertWideToUtf8(m_CrashFolder.c_str()).c_str());
            // The file exists but could not be copied, so the reporter is given its original path
            // instead of losing it.
            m_Attachments.push_back(source);
        }
    }
}

// False covers both no configured reporter and a failed launch; only the failed launch adds an
// error.
bool CrashProcessing::LaunchBugReporterIfConfigured()
{
    BugReporterCommand command;
    const EngineString commandTemplate = Read(m_Settings.bugReporterAppPath);
    if (commandTemplate.empty())
        return false;
    const EngineString reportId = m_Report != nullptr ? m_Report->client_report_id : EngineString();
    {
        // The command is built from the settings object itself, so the lock is held for the whole
        // build. It is released before the launch, which uses only local copies.
        ReentrantLock::AutoLock hold(m_SettingsLock);
        command = BuildBugReporterCommand(commandTemplate, m_Settings, m_Attachments, m_CrashHash, reportId);
    }
    uint32_t error = 0;
    if (LaunchBugReporter(command, commandTemplate, error))
        return true;
    AddError(Format("bug_reporter_launch:%lu", static_cast<unsigned long>(error)));
    return false;
}

// Returns kCrashRecordUnreadable or kCrashRecordCorrupt for a bad record and kCrashGameContinues
// when the game goes on. Otherwise the result is 1 if the bug reporter was started and 0 if not.
int32_t CrashProcessing::Run(bool terminate, bool waitForUser, bool skipMinidump, HANDLE responseEvent)
{
    m_Details.GetData().crash_hash = EngineString(kUnknownCrashHash, kMemString);
    const bool isEditor = Read(m_Settings.isEditor);
    if (isEditor)
    {
        // The writer was constructed with the address of the settings, so they are kept from
        // changing while it prepares its file.
        ReentrantLock::AutoLock hold(m_SettingsLock);
        m_Writer.CreateAndPrepareCrashFile();
    }
    RecordStage(CrashStage::Started);
    m_Details.GetData().scripting_backend = EngineString("Mono", kMemString);

    PROCESS_MEMORY_COUNTERS_EX memory{};
    // The size tells the call that the extended structure is passed, although the pointer has the
    // basic type; PrivateUsage exists only in the extended one.
    memory.cb = sizeof(memory);
    // The shift turns bytes into whole mebibytes: 1610612736 bytes give 1536. If the query fails,
    // the field is left alone and processing continues.
    if (GetProcessMemoryInfo(m_Process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
        m_Details.GetData().process_committed_memory_mb = uint64_t(memory.PrivateUsage) >> 20;
    else
        LogPrintf("Failed to get process memory info for PID %d (error %lu)\n", int(m_ProcessId), GetLastError());

    m_Threads.Take(m_ProcessId);

    if (!ReadRecord())
        return kCrashRecordUnreadable;
    if (!CheckRecord())
        return kCrashRecordCorrupt;

    m_Details.SetException(m_Record);
    RecordStage(CrashStage::ExceptionPopulated);

    // Not fatal: without the folder the later stages still run, and those that need it report
    // their own failures.
    if (!CreateCrashFolder(ConvertUtf8ToWide(Read(m_Settings.crashReportPath)), m_CrashFolder))
    {
        LogPrintf("Couldn't create crash dump directory: %s\n", ConvertWideToUtf8(m_CrashFolder.c_str()).c_str());
        AddError(EngineString("create_dump_dir", kMemString));
    }

    wchar_t executable[kExecutablePathUnits];
    const DWORD units = GetModuleFileNameExW(m_Process, nullptr, executable, kExecutablePathUnits);
    if (units == 0)
    {
        const DWORD error = GetLastError();
        LogPrintf("Failed to get process file name for PID %d (error %lu)\n", int(m_ProcessId), error);
        AddError(Format("get_proc_filename:%lu", static_cast<unsigned long>(error)));
    }
    else
        m_ExecutablePath =
            EngineWideString(executable, units < kExecutablePathUnits ? units : kExecutablePathUnits - 1, kMemString);

    ProgressWindow& window = GetProgressWindow();
    if (Read(m_Settings.showDialog))
    {
        const EngineWideString title = ConvertUtf8ToWide(Read(m_Settings.appName));
        const EngineWideString subtitle = ConvertUtf8ToWide(Read(m_Settings.info));
        window.Show(m_ExecutablePath.c_str(), title.c_str(), subtitle.c_str());
    }

    m_DumpPath = m_CrashFolder + L"\\crash.dmp";

    {
        ReentrantLock::AutoLock hold(m_SettingsLock);
        // InitializeCrashReport reads many settings and takes no settings lock itself, so it is
        // held here across the call. m_Report takes ownership of the returned pointer, which is
        // null without report metadata.
        m_Report.reset(InitializeCrashReport(m_Settings));
    }
    if (m_Report == nullptr)
        LogPrintf("Warning: InitializeCrashReport returned null (no ReportJson metadata available)\n");

    // Has to come before the walker is created, because the walker receives the reader that this
    // call provides.
    LoadScriptingRuntime();

    m_Walker = std::make_unique<CrashStackWalker>(m_Process, CrashStackWalker::kCrashOptions,
                                                  CrashStackWalker::kCrashMaxRecursion, m_Reader.get());
    m_Walker->LoadModules(false);
    m_Walker->RegisterManagedCode();
    window.SetProgress(20);
    RecordStage(CrashStage::ModulesLoaded);

    // The editor gets an empty report when there is no metadata, so the crashing thread is still
    // walked. Outside the editor a null report skips the walk, the caching, the hash and the
    // details file, but not the minidump.
    if (m_Report == nullptr && isEditor)
        m_Report = std::make_unique<CrashReport>();
    if (m_Report != nullptr)
        WalkThreads(isEditor);

    window.SetProgress(40);
    if (m_Report != nullptr)
    {
        EngineString hash(kMemString);
        if (m_Report->has_native_crash)
            m_Report->native_crash.ComputeCrashHash(hash);
        // The hash is kept twice: m_CrashHash goes into the bug reporter's command, and the copy
        // in m_Details goes into the details file.
        m_CrashHash = hash;
        m_Details.GetData().crash_hash = hash;
        m_Details.GetData().crash_guid = m_Report->client_report_id;
        const EngineString deviceInfo = Read(m_Settings.deviceInfo);
        if (!deviceInfo.empty())
        {
            JSONRead reader(deviceInfo.c_str(), deviceInfo.size());
            // Device info that does not parse is left out, and the rest of the details is still
            // written.
            if (!reader.HasParseError())
                m_Details.GetData().device_info.Transfer(reader);
        }
        RecordStage(CrashStage::StackWalkComplete);
        // The report id makes the name: an id of abc gives CrashReport_abc.json. m_DetailsPath is
        // set only after a successful write, and the final rewrite below depends on it.
        EngineWideString path = GetTempFolder() + L"\\BugReporterCrashReportJson\\CrashReport_";
        path += ConvertUtf8ToWide(m_Report->client_report_id);
        path += L".json";
        if (m_Writer.WriteDetailsFile(m_Details, path))
        {
            m_DetailsPath = path;
            m_Attachments.push_back(path);
        }
    }

    const EngineString quorixPath = Read(m_Settings.quorixCrashFilePath);
    if (!quorixPath.empty() && m_Report != nullptr)
    {
        EngineString json;
        m_Report->ToJSON(json);
        if (!WriteWholeFile(ConvertUtf8ToWide(quorixPath), json))
            LogPrintf("Could not write Quorix crash report to path: %s\n", quorixPath.c_str());
    }

    // The dump reads the game's memory, so it has to be written before the game is terminated or
    // released by the event below.
    WriteMinidump(skipMinidump);
    window.SetProgress(80);

    const bool willNotContinue = (m_Record.flags & kSharedCrashFlagWillNotContinue) != 0;
    // Termination needs both the caller's request and the record's flag. If either is absent the
    // response event is signalled instead, so a game that can continue is not killed even when
    // terminate is true.
    if (terminate && willNotContinue)
    {
        const uint32_t code = GetSharedCrashExceptionCode(m_Record);
        if (TerminateProcess(m_Process, code))
            LogPrintf("TerminateProcess called with exit code 0x%x, result: success\n", unsigned(code));
        else
        {
            const DWORD error = GetLastError();
            LogPrintf("TerminateProcess failed with exit code 0x%x, error: %lu\n", unsigned(code), error);
            // Added without AddError's immediate update, since RecordStage just below hands the
            // same details to the writer.
            m_Details.GetData().AddError(Format("terminate_process:%lu", static_cast<unsigned long>(error)));
        }
        RecordStage(CrashStage::ParentTerminated);
    }
    else if (!SetEvent(responseEvent))
        LogPrintf("Failed to signal the crash response event (error %lu)\n", GetLastError());

    // Runs after the game has been ended or signalled, so a waiting game is not held up by large
    // files.
    CopyAttachedFiles();

    window.SetProgress(100);
    RecordStage(CrashStage::Completed);
    m_Writer.UpdateReport(m_Details);
    // Writes the file a second time to include the stages and errors recorded since the first
    // write, such as those of the minidump and the termination. It has to precede the launch,
    // because the file is already among the attachments.
    if (!m_DetailsPath.empty())
        m_Writer.WriteDetailsFile(m_Details, m_DetailsPath);

    const bool started = LaunchBugReporterIfConfigured();

    // Reached whether or not the reporter started. With waitForUser the call returns only after
    // FinishAndWait does, which delays the result for the caller.
    if (waitForUser)
        window.FinishAndWait();
    else
        window.Close();

    // A game that continues takes precedence over the launch result, so this code is returned even
    // if the reporter was started.
    if (!willNotContinue)
        return kCrashGameContinues;
    return started ? 1 : 0;
}
} // namespace

// The caller must hold the settings lock and owns the returned report. Null means that the
// settings have no report JSON.
CrashReport* InitializeCrashReport(const CrashHandlerSettings& settings)
{
    const char* json = settings.GetReportJson();
    if (json == nullptr)
        return nullptr;
    auto report = std::make_unique<CrashReport>();
    JSONRead reader(json);
    // The JSON is applied first, so that the time, editor flag, log messages and user metadata set
    // below replace any values it carried.
    report->Transfer(reader);
    report->client_ts = CurrentUtcMilliseconds();
    report->is_editor = settings.isEditor;
    // Snapshot takes the ring's own lock while the caller holds the settings lock; code that needs
    // both should keep this order.
    report->log_messages = settings.logMessages.Snapshot();
    // Without this, metadata from the JSON would stay in the list beside the entries from the
    // settings, possibly with the same keys.
    report->user_metadata.clear();
    for (const auto& [key, value] : settings.userMetadata)
    {
        UserMetadata entry;
        entry.key = key;
        entry.value = value;
        report->user_metadata.push_back(entry);
    }
    return report.release();
}

int32_t ProcessCrash(uint32_t processId, HANDLE process, uint64_t sharedRegionAddress, CrashHandlerSettings& settings,
                     ReentrantLock& settingsLock, bool terminate, bool waitForUser, bool skipMinidump,
                     HANDLE responseEvent)
{
    // The object keeps references to the settings and their lock, which must outlive the call. Its
    // destructor releases the report, reader and walker on each return path of Run, but not the
    // process handle.
    CrashProcessing crash(processId, process, sharedRegionAddress, settings, settingsLock);
    return crash.Run(terminate, waitForUser, skipMinidump, responseEvent);
}
