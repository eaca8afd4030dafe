/*
 * Watches one game process and turns the way the watch ends into an exit code. RunAttachMode reads
 * the options and the two numbers, opens the process, creates the named events and starts a pipe
 * reader on standard input. WatchGame then waits on the process, the crash event, the reader's
 * thread and the terminate event; only a crash the game survives leads back to the wait. The
 * settings handler is given to the reader, and its settings and lock go to ProcessCrash.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/AttachMode.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CommandLineOptions.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashEventNames.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"
#include "PlatformDependent/Win/VeltoCrashHandler/PipeReader.h"
#include "PlatformDependent/Win/VeltoCrashHandler/ProcessCrash.h"
#include "PlatformDependent/Win/VeltoCrashHandler/SettingsMessageHandler.h"
#include "PlatformDependent/Win/VeltoCrashHandler/UnsignedDecimal.h"

#include <windows.h>

namespace
{
// Passed on to ProcessCrash as they are; they do not change how the game is watched.
struct AttachOptions
{
    bool terminate = false;
    bool waitForUser = false;
    bool skipMinidump = false;
};

// GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when it
// fails, so both are refused.
bool IsValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The three events shared with the game, keyed by its process ID; each holder is empty until
// created, and they close in reverse order of creation.
struct NamedEventSet
{
    ScopedHandle crash;
    ScopedHandle response;
    ScopedHandle terminate;

    bool Create(uint32_t processId)
    {
        crash.Reset(CreateNamedEvent(kCrashEventFormat, processId));
        response.Reset(CreateNamedEvent(kResponseEventFormat, processId));
        terminate.Reset(CreateNamedEvent(kTerminateEventFormat, processId));
        // Checked after all three attempts, so a failure can leave some events open; the caller
        // closes them.
        return crash.IsValid() && response.IsValid() && terminate.IsValid();
    }

    void Close()
    {
        terminate.Reset();
        response.Reset();
        crash.Reset();
    }

private:
    static HANDLE CreateNamedEvent(const wchar_t* format, uint32_t processId)
    {
        wchar_t name[kEventNameUnits];
        FormatCrashEventName(name, format, processId);
        // Auto-reset and unset at first: a wait that sees the signal consumes it, so one crash
        // signal is handled once and WatchGame can wait for the next. If an event of that name
        // exists already, this opens it in its present state.
        return CreateEventW(nullptr, FALSE, FALSE, name);
    }
};

int32_t PrintUsage(wchar_t** arguments)
{
    LogPrintf("Usage: %s <process ID> <shared region address>\n", ConvertWideToUtf8(arguments[0]).c_str());
    return kAttachUsage;
}

// Waits for the game until something ends the watch; crashes the game survives go back to
// waiting.
int32_t WatchGame(uint32_t processId, uint64_t address, HANDLE watch, NamedEventSet& events, PipeReader& reader,
                  SettingsMessageHandler& handler, const AttachOptions& options)
{
    // The order sets both the case numbers below and the precedence: when several are signalled,
    // the lowest index is reported, so the end of the process wins over a crash signal, and a
    // crash over the terminate event.
    HANDLE waitSet[4] = {watch, events.crash.Get(), reader.GetThreadHandle(), events.terminate.Get()};
    for (;;)
    {
        DWORD result = WaitForMultipleObjectsEx(4, waitSet, FALSE, INFINITE, FALSE);
        switch (result)
        {
        case WAIT_OBJECT_0:
        {
            DWORD exitCode = 0;
            int32_t code = kAttachNormalEnd;
            // Printed as a signed number: an exit code of 0xC0000005 appears as -1073741819.
            if (GetExitCodeProcess(watch, &exitCode))
                LogPrintf("Process PID %d exited with code %d\n", int(processId), int(exitCode));
            else
            {
                LogPrintf("Process PID %d was terminated but exit code is not available.\n", int(processId));
                code = kAttachNoExitCode;
            }
            // Each way out of this loop calls Stop first, while the handler and the events, which
            // live in RunAttachMode's frame, still exist.
            reader.Stop();
            return code;
        }
        case WAIT_OBJECT_0 + 1:
        {
            // The watch handle only allows waiting and limited queries, so a handle with full
            // access is opened anew for each crash.
            ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId));
            if (!process.IsValid())
            {
                LogPrintf("Couldn't attach to process PID %d\n", int(processId));
                reader.Stop();
                return kAttachCannotOpenProcess;
            }
            LogFile::KeepCurrent();
            int32_t crashResult =
                ProcessCrash(processId, process.Get(), address, handler.GetSettings(), handler.GetLock(),
                             options.terminate, options.waitForUser, options.skipMinidump, events.response.Get());
            // The reader keeps running here, ready for further messages before the next crash.
            if (crashResult == kCrashGameContinues)
                continue;
            // A failed reader only adds a warning; the result of the crash decides the exit code.
            uint32_t readerCode = reader.Stop();
            if (readerCode != 0)
                LogPrintf("Warning: IPC thread exited with code %d.\n", int(readerCode));
            return crashResult;
        }
        case WAIT_OBJECT_0 + 2:
        {
            // The thread has ended by itself, and Stop supplies its code: 0 counts as a normal end
            // of the watch, anything else as a broken connection.
            uint32_t readerCode = reader.Stop();
            if (readerCode == 0)
                return kAttachNormalEnd;
            LogPrintf(
                "Inter-process communication between Velto and the crash handler prematurely exited with code %d\n",
                int(readerCode));
            return kAttachMessageThreadFailed;
        }
        case WAIT_OBJECT_0 + 3:
            reader.Stop();
            return kAttachNormalEnd;
        case WAIT_FAILED:
            LogPrintf("Waiting on crash event failed with code %d\n", int(GetLastError()));
            reader.Stop();
            return kAttachWaitFailed;
        default:
            LogPrintf("Warning: Wait on crash event threw unexpected error: %d. GetLastError is %d.\n", int(result),
                      int(GetLastError()));
            reader.Stop();
            return kAttachWaitFailed;
        }
    }
}
} // namespace

int32_t RunAttachMode(int count, wchar_t** arguments, CrashHandlerSettings& settings)
{
    AttachOptions options;
    // Taken out first, so that the count below covers just the program name, process ID and
    // address. With "--terminate" added, four arguments become three; an unknown option leaves
    // four and leads to the usage text.
    options.terminate = RemoveOption(count, arguments, L"--terminate");
    options.waitForUser = RemoveOption(count, arguments, L"--wait-for-user");
    options.skipMinidump = RemoveOption(count, arguments, L"--skip-minidump-collection");

    if (count != 3)
        return PrintUsage(arguments);
    uint64_t processId = 0;
    uint64_t address = 0;
    // The UINT32_MAX limit is what lets the later casts of the process ID lose nothing.
    if (!ParseUnsignedDecimal(arguments[1], UINT32_MAX, processId) ||
        !ParseUnsignedDecimal(arguments[2], UINT64_MAX, address))
        return PrintUsage(arguments);

    // Held for the whole watch: while it is open, Windows does not give the process ID to another
    // process, so opening it by ID after a crash reaches the same game.
    ScopedHandle watch(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId)));
    if (!watch.IsValid())
    {
        LogPrintf("Couldn't attach to process PID %d\n", int(processId));
        return kAttachCannotOpenProcess;
    }

    NamedEventSet events;
    if (!events.Create(uint32_t(processId)))
    {
        events.Close();
        LogPrintf("Couldn't create shared event for PID %d\n", int(processId));
        return kAttachCannotCreateEvents;
    }

    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsValidHandle(input))
    {
        LogPrintf("Invalid pipe specified for STDIN.\n");
        return kAttachNoStdinPipe;
    }

    // Declared before the reader, and so destroyed after it, because the reader is given a pointer
    // to it.
    SettingsMessageHandler handler(&settings);
    PipeReader reader;
    reader.Start(input, &handler);
    return WatchGame(uint32_t(processId), address, watch.Get(), events, reader, handler, options);
}
