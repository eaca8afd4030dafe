/*
 * Runs the sample game as a child process whose threads a test can walk. Start launches it
 * suspended with its output on a pipe, ties it to a job, resumes it, and lets ReadReadyLine wait
 * for the line whose ids and addresses fill the inherited fields. Those fields mean something only
 * after Start has returned true. Stop, which the destructor also runs, ends the process, and the
 * thread helpers work from plain thread ids.
 */
#include "Tests/Support/StackWalkGame.h"

#include "Tests/Support/SampleGameRun.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

StackWalkGame::~StackWalkGame()
{
    Stop();
}

// Does nothing while m_Process is null, so calling it again, or letting the destructor follow an
// explicit call, does no harm.
void StackWalkGame::Stop()
{
    if (m_Process == nullptr)
        return;
    TerminateProcess(m_Process, 0);
    // TerminateProcess returns before the process is gone, so this waits for the real end, for 10
    // s at most.
    WaitForSingleObject(m_Process, 10000);
    CloseHandle(m_Process);
    m_Process = nullptr;
    if (m_Job != nullptr)
        CloseHandle(m_Job);
    m_Job = nullptr;
}

// Polls instead of blocking in ReadFile, so a silent game cannot hang the test. Each pass counts
// as 10 ms, which gives up after 3000 passes, about 30 s of silence.
bool StackWalkGame::ReadReadyLine(HANDLE output)
{
    std::string text;
    for (DWORD waited = 0; waited < 30000; waited += 10)
    {
        DWORD available = 0;
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
        {
            // Serves both as the pause between polls and as the check for a game that exited
            // before it was ready.
            if (WaitForSingleObject(m_Process, 10) == WAIT_OBJECT_0)
                return false;
            continue;
        }
        char buffer[4096];
        DWORD read = 0;
        if (!ReadFile(output, buffer, available < sizeof buffer ? available : DWORD(sizeof buffer), &read, nullptr))
            return false;
        text.append(buffer, read);
        const size_t start = text.find("stacks ready");
        // The line can arrive in pieces, so it counts only once its newline is there; until then
        // the text keeps growing.
        const size_t end = start == std::string::npos ? start : text.find('\n', start);
        if (end != std::string::npos)
        {
            readyLine = text.substr(start, end - start);
            return true;
        }
    }
    return false;
}

bool StackWalkGame::Start(const std::wstring& options, const std::wstring& stacks, const std::wstring& copy)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0))
        return false;
    // Only the write end is meant for the game.
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    const std::wstring program = copy.empty() ? GetProgramBesideTests(L"SampleGame.exe") : copy;
    std::wstring commandLine =
        L"\"" + program + L"\" --no-handler --timeout-ms 300000 " + options + L" stacks " + stacks;
    // CreateProcessW may write into its command line, so it gets a mutable, terminated copy.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = outputWrite;
    startup.StartupInfo.hStdError = outputWrite;
    startup.StartupInfo.hStdInput = nullptr;
    // The game inherits nothing but its pipe, so that it never holds the test's own output open.
    SIZE_T attributeSize = 0;
    // This first call is expected to fail; it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    const bool restricted = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &outputWrite,
                                                      sizeof outputWrite, nullptr, nullptr);
    startup.lpAttributeList = restricted ? attributes : nullptr;
    PROCESS_INFORMATION process{};
    // Suspended, so that the game is put into the job before it runs any code of its own.
    const DWORD flags = CREATE_SUSPENDED | (restricted ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    if (restricted)
        DeleteProcThreadAttributeList(attributes);
    // While this process held a write end, the pipe would not break when the game exits, and reads
    // could not notice it.
    CloseHandle(outputWrite);
    // A test that dies takes the game with it: the job ends when its last handle closes.
    m_Job = CreateJobObjectW(nullptr, nullptr);
    if (m_Job != nullptr && started)
    {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(m_Job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(m_Job, process.hProcess);
    }
    if (started)
        ResumeThread(process.hThread);
    if (!started)
    {
        CloseHandle(outputRead);
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    m_ProcessId = process.dwProcessId;
    // Opened as the crash handler opens the game.
    m_Process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, m_ProcessId);
    const bool ready = m_Process != nullptr && ReadReadyLine(outputRead);
    CloseHandle(outputRead);
    if (!ready)
        return false;

    unsigned long long values[10] = {};
    unsigned long endless = 0, deep = 0, generated = 0;
    char workers[2048] = {};
    const int parsed = sscanf(readyLine.c_str(),
                              "stacks ready context=0x%llx cursor=0x%llx code=0x%llx-0x%llx named=0x%llx-0x%llx "
                              "unnamed=0x%llx-0x%llx endless=%lu deep=%lu generated=%lu workers=%2047s",
                              &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                              &values[7], &endless, &deep, &generated, workers);
    // Eight addresses and three ids make 11. The worker list is the twelfth value and may be
    // empty, as with a game that has no workers.
    if (parsed < 11)
        return false;
    runtimeContext = values[0];
    firstTableCursor = values[1];
    codeBegin = values[2];
    codeEnd = values[3];
    namedBegin = values[4];
    namedEnd = values[5];
    unnamedBegin = values[6];
    unnamedEnd = values[7];
    endlessId = DWORD(endless);
    deepId = DWORD(deep);
    generatedId = DWORD(generated);
    // "12,34" yields the ids 12 and 34; strtok cuts up the local buffer, not readyLine.
    for (char* item = strtok(workers, ","); item != nullptr; item = strtok(nullptr, ","))
        workerIds.push_back(DWORD(strtoul(item, nullptr, 10)));
    return true;
}

// A thread snapshot covers the whole system whatever process id it is given, so the owner is
// compared for each entry. The list is empty if the snapshot fails.
std::vector<DWORD> StackWalkGame::GetThreadIds() const
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID == m_ProcessId)
            ids.push_back(entry.th32ThreadID);
        // Thread32Next reads dwSize as input and may have changed it, so it is set again.
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return ids;
}

HANDLE StackWalkGame::OpenForWalk(DWORD threadId)
{
    return OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, threadId);
}

// SuspendThread returns the count before its own call, so the thread is suspended and resumed at
// once. A thread held once gives 1: the count goes to 2 and back. DWORD(-1) means that it could
// not be opened or suspended.
DWORD GetSuspendCount(DWORD threadId)
{
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId);
    if (thread == nullptr)
        return DWORD(-1);
    const DWORD previous = SuspendThread(thread);
    if (previous != DWORD(-1))
        ResumeThread(thread);
    CloseHandle(thread);
    return previous;
}
