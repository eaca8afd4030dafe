// Plays the game's side of attach mode: keeps a crash record in its memory, creates the three
// named events, starts the crash handler with its standard input on a pipe, writes framed
// messages and then does what its arguments ask (see the README's "Sample game" section).

#include "PlatformDependent/Win/VeltoCrashHandler/CrashEventNames.h"
#include "PlatformDependent/Win/VeltoCrashHandler/SharedCrashData.h"
#include "Tools/FrameBytes/FrameBytes.h"
#include "Tools/SampleGame/WalkFixtures.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

static_assert(sizeof(EXCEPTION_RECORD) == kExceptionRecordSize);
static_assert(sizeof(CONTEXT) == kThreadContextSize);

namespace
{
constexpr int kUsageExitCode = 2;
constexpr int kSetupFailedExitCode = 3;
// The handler did not end within the timeout.
constexpr int kHandlerTimeoutExitCode = 9999;

SharedCrashData g_CrashData;

struct Options
{
    std::wstring handlerPath;
    std::wstring handlerArgs;
    std::wstring attachArgs;
    std::wstring attachOption = L"--attach";
    bool replaceAttachArgs = false;
    bool noPipe = false;
    // A mutex holds the terminate event's name, so that the handler cannot create that event.
    bool terminateNameTaken = false;
    // Each entry is the bytes of one piece of the stream, in order.
    std::vector<std::string> stream;
    size_t chunk = 0;
    DWORD parentPid = 0;
    DWORD timeoutMs = 20000;
    // Run the action without starting a crash handler (another program walks or watches the game).
    bool noHandler = false;
    // The crash record names memory the handler cannot read.
    bool unreadableRecord = false;
    // Fields of the crash record written wrong: any of "magic", "size", "pid", comma-separated.
    std::wstring corrupt;
    // Milliseconds after the crash event at which the game ends without waiting for the answer.
    DWORD vanishAfterMs = 0;
    // Scripting runtime libraries the game loads, as a real game loads its runtime.
    std::vector<std::wstring> runtimePaths;
    WalkFixtureOptions walk;
    std::wstring action;
    std::wstring actionValue;
};

struct Game
{
    HANDLE crashEvent = nullptr;
    HANDLE responseEvent = nullptr;
    HANDLE terminateEvent = nullptr;
    HANDLE pipeWrite = nullptr;
    // A second handle on the handler's end, to see when the handler has read what was written.
    HANDLE pipePeek = nullptr;
    HANDLE handlerProcess = nullptr;
    DWORD timeoutMs = 20000;
};

Game g_Game;

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int units = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(units), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), units, nullptr, nullptr);
    return out;
}

// "Cmd|a|b" becomes the payload "Cmd\0a\0b\0".
std::string MessagePayload(const std::string& spec)
{
    std::string payload;
    for (char c : spec)
        payload.push_back(c == '|' ? '\0' : c);
    payload.push_back('\0');
    return payload;
}

std::wstring DefaultHandlerPath()
{
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash + 1) + L"VeltoCrashHandler64.exe";
}

void PrintUsage()
{
    fprintf(stderr, "Usage: SampleGame [--handler <exe>] [--handler-args <text>] [--attach-option <text>]\n"
                    "                  [--attach-args <text>] [--no-pipe] [--terminate-name-taken]\n"
                    "                  [--message <Cmd|arg|...>]... [--frames <file>]... [--chunk <n>]\n"
                    "                  [--parent <pid>] [--timeout-ms <n>] [--no-handler] [--runtime <dll>]\n"
                    "                  [--managed-image <path>] [--unreadable-record]\n"
                    "                  [--corrupt magic,size,pid,params] [--vanish-after-ms <n>] <action> [value]\n"
                    "Actions: exit <code> | terminate | close-pipe | wait | crash [continue|twice] |\n"
                    "         stacks [threads[,depth]]\n");
}

bool ParseOptions(int argc, wchar_t** argv, Options& options)
{
    options.handlerPath = DefaultHandlerPath();
    int i = 1;
    auto next = [&](std::wstring& out)
    {
        if (i + 1 >= argc)
            return false;
        out = argv[++i];
        return true;
    };
    for (; i < argc; ++i)
    {
        std::wstring arg = argv[i];
        std::wstring value;
        if (arg.rfind(L"--", 0) != 0)
            break;
        if (arg == L"--no-pipe")
        {
            options.noPipe = true;
            continue;
        }
        if (arg == L"--terminate-name-taken")
        {
            options.terminateNameTaken = true;
            continue;
        }
        if (arg == L"--no-handler")
        {
            options.noHandler = true;
            continue;
        }
        if (arg == L"--unreadable-record")
        {
            options.unreadableRecord = true;
            continue;
        }
        if (!next(value))
            return false;
        if (arg == L"--handler")
            options.handlerPath = value;
        else if (arg == L"--handler-args")
            options.handlerArgs = value;
        else if (arg == L"--attach-option")
            options.attachOption = value;
        else if (arg == L"--attach-args")
        {
            options.attachArgs = value;
            options.replaceAttachArgs = true;
        }
        else if (arg == L"--message")
            options.stream.push_back(MakeFrame(MessagePayload(ToUtf8(value))));
        else if (arg == L"--frames")
        {
            std::string bytes;
            if (!ReadFileBytes(value, bytes))
            {
                fprintf(stderr, "SampleGame: cannot read %ls\n", value.c_str());
                return false;
            }
            options.stream.push_back(bytes);
        }
        else if (arg == L"--chunk")
            options.chunk = size_t(wcstoull(value.c_str(), nullptr, 10));
        else if (arg == L"--parent")
            options.parentPid = DWORD(wcstoul(value.c_str(), nullptr, 10));
        else if (arg == L"--timeout-ms")
            options.timeoutMs = DWORD(wcstoul(value.c_str(), nullptr, 10));
        else if (arg == L"--corrupt")
            options.corrupt = value;
        else if (arg == L"--vanish-after-ms")
            options.vanishAfterMs = DWORD(wcstoul(value.c_str(), nullptr, 10));
        else if (arg == L"--runtime")
            options.runtimePaths.push_back(value);
        else if (arg == L"--managed-image")
            options.walk.managedImage = value;
        else
            return false;
    }
    if (i >= argc)
        return false;
    options.action = argv[i++];
    if (i < argc)
        options.actionValue = argv[i];
    return true;
}

HANDLE CreateNamedEvent(const wchar_t* format)
{
    wchar_t name[kEventNameUnits];
    FormatCrashEventName(name, format, GetCurrentProcessId());
    return CreateEventW(nullptr, FALSE, FALSE, name);
}

// An object of another kind under an event's name makes CreateEventW fail for everyone else.
HANDLE CreateMutexUnderEventName(const wchar_t* format)
{
    wchar_t name[kEventNameUnits];
    FormatCrashEventName(name, format, GetCurrentProcessId());
    return CreateMutexW(nullptr, FALSE, name);
}

// An address in the first page, which is never mapped.
constexpr uintptr_t kUnreadableAddress = 16;

bool StartHandler(const Options& options)
{
    HANDLE pipeRead = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!options.noPipe)
    {
        if (!CreatePipe(&pipeRead, &g_Game.pipeWrite, &inheritable, 0))
            return false;
        SetHandleInformation(g_Game.pipeWrite, HANDLE_FLAG_INHERIT, 0);
        DuplicateHandle(GetCurrentProcess(), pipeRead, GetCurrentProcess(), &g_Game.pipePeek, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }

    std::wstring commandLine = L"\"" + options.handlerPath + L"\" " + options.attachOption + L" ";
    if (options.replaceAttachArgs)
        commandLine += options.attachArgs;
    else
        commandLine +=
            std::to_wstring(GetCurrentProcessId()) + L" " +
            std::to_wstring(options.unreadableRecord ? kUnreadableAddress : reinterpret_cast<uintptr_t>(&g_CrashData));
    if (!options.handlerArgs.empty())
        commandLine += L" " + options.handlerArgs;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = pipeRead;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    BOOL started = CreateProcessW(options.handlerPath.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    if (pipeRead != nullptr)
        CloseHandle(pipeRead);
    if (!started)
    {
        fprintf(stderr, "SampleGame: cannot start %ls (error %lu)\n", options.handlerPath.c_str(), GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    g_Game.handlerProcess = process.hProcess;

    // The parent gets its own handle on the handler, so that it can read the handler's exit code
    // even after this game has gone.
    HANDLE inParent = nullptr;
    if (options.parentPid != 0)
    {
        HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, options.parentPid);
        if (parent != nullptr)
        {
            DuplicateHandle(GetCurrentProcess(), process.hProcess, parent, &inParent,
                            SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
            CloseHandle(parent);
        }
    }
    printf("handler %lu %llu\n", process.dwProcessId,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inParent)));
    fflush(stdout);
    return true;
}

// The handler reads standard input only once it has opened this process and created the events,
// so a drained pipe means it is watching. Also ends when the handler has gone.
void WaitUntilDrained()
{
    if (g_Game.pipePeek == nullptr)
        return;
    for (DWORD waited = 0; waited < g_Game.timeoutMs; waited += 10)
    {
        DWORD available = 0;
        if (!PeekNamedPipe(g_Game.pipePeek, nullptr, 0, nullptr, &available, nullptr) || available == 0)
            return;
        if (WaitForSingleObject(g_Game.handlerProcess, 10) == WAIT_OBJECT_0)
            return;
    }
}

bool WriteAll(const char* data, size_t size)
{
    while (size > 0)
    {
        DWORD written = 0;
        if (!WriteFile(g_Game.pipeWrite, data, DWORD(size), &written, nullptr))
            return false;
        data += written;
        size -= written;
    }
    return true;
}

void WriteStream(const Options& options)
{
    if (g_Game.pipeWrite == nullptr)
        return;
    std::string all;
    for (const std::string& piece : options.stream)
        all += piece;
    // Without messages of its own the game still needs to know that the handler watches: a
    // message that changes nothing (the ring already has 10 slots) serves.
    if (all.empty())
        all = MakeFrame(MessagePayload("SetLogBufferSize|10"));
    size_t chunk = options.chunk == 0 ? all.size() : options.chunk;
    for (size_t offset = 0; offset < all.size(); offset += chunk)
    {
        size_t size = all.size() - offset < chunk ? all.size() - offset : chunk;
        if (!WriteAll(all.data() + offset, size))
            break;
        if (options.chunk != 0)
            Sleep(20);
    }
    WaitUntilDrained();
}

int WaitForHandler()
{
    if (WaitForSingleObject(g_Game.handlerProcess, g_Game.timeoutMs) != WAIT_OBJECT_0)
    {
        fprintf(stderr, "SampleGame: the handler did not end within %lu ms\n", g_Game.timeoutMs);
        return kHandlerTimeoutExitCode;
    }
    DWORD code = 0;
    GetExitCodeProcess(g_Game.handlerProcess, &code);
    printf("handler exit %ld\n", long(int32_t(code)));
    fflush(stdout);
    return int(code);
}

// Crashes the game still survives before the one it does not.
int g_SurvivedCrashes = 0;
bool g_CrashContinues = false;
std::wstring g_Corrupt;
DWORD g_VanishAfterMs = 0;

__attribute__((noinline)) void WriteThroughNull(int value)
{
    // Both the pointer and the target are volatile, so the compiler can neither see the write as
    // undefined nor drop it.
    volatile int* volatile nowhere = nullptr;
    *nowhere = value;
}

// Where a survived crash resumes: the game goes on and crashes again.
[[noreturn]] void AfterSurvivedCrash()
{
    printf("crash survived\n");
    fflush(stdout);
    WriteThroughNull(2);
    ExitProcess(1);
}

LONG CALLBACK OnCrash(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    const bool survives = g_SurvivedCrashes > 0;
    g_CrashData.magic = g_Corrupt.find(L"magic") != std::wstring::npos ? 0x1234 : kSharedCrashDataMagic;
    g_CrashData.processId = GetCurrentProcessId() + (g_Corrupt.find(L"pid") != std::wstring::npos ? 4 : 0);
    g_CrashData.crashingThreadId = GetCurrentThreadId();
    g_CrashData.size = g_Corrupt.find(L"size") != std::wstring::npos ? 100 : kSharedCrashDataSize;
    memcpy(g_CrashData.exceptionRecord, exception->ExceptionRecord, kExceptionRecordSize);
    memcpy(g_CrashData.context, exception->ContextRecord, kThreadContextSize);
    if (g_Corrupt.find(L"params") != std::wstring::npos)
    {
        // A record whose parameter count overruns its array and whose chain points anywhere.
        EXCEPTION_RECORD corrupt;
        memcpy(&corrupt, g_CrashData.exceptionRecord, sizeof corrupt);
        corrupt.NumberParameters = 0xFFFF;
        corrupt.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(uintptr_t(16));
        memcpy(g_CrashData.exceptionRecord, &corrupt, sizeof corrupt);
    }
    g_CrashData.flags = survives || g_CrashContinues ? 0 : kSharedCrashFlagWillNotContinue;

    SetEvent(g_Game.crashEvent);
    if (g_VanishAfterMs != 0)
    {
        Sleep(g_VanishAfterMs);
        printf("game vanished\n");
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 7);
    }
    DWORD wait = WaitForSingleObject(g_Game.responseEvent, g_Game.timeoutMs);
    printf("crash response %s\n", wait == WAIT_OBJECT_0 ? "signalled" : "timed out");
    fflush(stdout);
    if (survives && wait == WAIT_OBJECT_0)
    {
        --g_SurvivedCrashes;
        // Resume in a fresh call frame below the faulting one.
        CONTEXT* context = exception->ContextRecord;
        context->Rsp = ((context->Rsp - 256) & ~uint64_t(15)) - 8;
        context->Rip = reinterpret_cast<uint64_t>(&AfterSurvivedCrash);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

int TakeAccessViolation()
{
    AddVectoredExceptionHandler(1, &OnCrash);
    WriteThroughNull(1);
    return 0;
}

// Starts the walk fixtures, publishes the runtime's records in the crash record, prints the ready
// line and stays until the handler ends (or, without one, until the timeout).
int RunStacks(const Options& options)
{
    WalkFixtureOptions walk = options.walk;
    if (!options.actionValue.empty())
    {
        walk.workers = int(wcstol(options.actionValue.c_str(), nullptr, 10));
        size_t comma = options.actionValue.find(L',');
        if (comma != std::wstring::npos)
            walk.depth = int(wcstol(options.actionValue.c_str() + comma + 1, nullptr, 10));
    }
    WalkFixtureInfo info;
    if (!StartWalkFixtures(walk, info))
    {
        fprintf(stderr, "SampleGame: cannot start the walk fixtures (error %lu)\n", GetLastError());
        return kSetupFailedExitCode;
    }
    g_CrashData.runtimeContextAddress = info.runtimeContext;
    g_CrashData.firstFunctionTableCursor = info.firstTableCursor;
    PrintWalkFixtures(info);
    if (g_Game.handlerProcess == nullptr)
    {
        Sleep(g_Game.timeoutMs);
        return 0;
    }
    return WaitForHandler();
}

int RunAction(const Options& options)
{
    const std::wstring& action = options.action;
    if (action == L"exit")
        return int(wcstol(options.actionValue.c_str(), nullptr, 10));
    if (action == L"terminate")
    {
        SetEvent(g_Game.terminateEvent);
        return WaitForHandler();
    }
    if (action == L"close-pipe")
    {
        if (g_Game.pipeWrite != nullptr)
            CloseHandle(g_Game.pipeWrite);
        g_Game.pipeWrite = nullptr;
        return WaitForHandler();
    }
    if (action == L"wait")
        return WaitForHandler();
    if (action == L"stacks")
        return RunStacks(options);
    if (action == L"crash")
    {
        // "continue": the record says the game goes on (it still ends after the answer); "twice":
        // the game survives its first crash and not the second.
        g_CrashContinues = options.actionValue == L"continue";
        if (options.actionValue == L"twice")
            g_SurvivedCrashes = 1;
        g_Corrupt = options.corrupt;
        g_VanishAfterMs = options.vanishAfterMs;
        return TakeAccessViolation();
    }
    PrintUsage();
    return kUsageExitCode;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Options options;
    if (argv == nullptr || !ParseOptions(argc, argv, options))
    {
        PrintUsage();
        return kUsageExitCode;
    }
    g_Game.timeoutMs = options.timeoutMs;
    g_Game.crashEvent = CreateNamedEvent(kCrashEventFormat);
    g_Game.responseEvent = CreateNamedEvent(kResponseEventFormat);
    g_Game.terminateEvent = options.terminateNameTaken ? CreateMutexUnderEventName(kTerminateEventFormat)
                                                       : CreateNamedEvent(kTerminateEventFormat);
    if (g_Game.crashEvent == nullptr || g_Game.responseEvent == nullptr || g_Game.terminateEvent == nullptr)
    {
        fprintf(stderr, "SampleGame: cannot create the named events (error %lu)\n", GetLastError());
        return kSetupFailedExitCode;
    }
    for (const std::wstring& runtime : options.runtimePaths)
        if (LoadLibraryW(runtime.c_str()) == nullptr)
        {
            fprintf(stderr, "SampleGame: cannot load %ls (error %lu)\n", runtime.c_str(), GetLastError());
            return kSetupFailedExitCode;
        }
    if (!options.noHandler)
    {
        if (!StartHandler(options))
            return kSetupFailedExitCode;
        WriteStream(options);
    }
    return RunAction(options);
}
