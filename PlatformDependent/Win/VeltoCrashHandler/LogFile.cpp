/*
 * Sends the process's log output to a file that exists for one run. Open prepares the folder,
 * opens the file, publishes the object in g_CurrentLogFile and installs LogFileSink, which finds
 * the object through that pointer for each piece of text. Close undoes these steps in reverse and
 * decides whether the file stays. m_Lock guards the FILE pointer between the sink and Close, while
 * the keep flag is atomic and needs no lock.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <windows.h>

#include <sys/stat.h>

namespace
{
// Written on the main thread only, before and after the threads that log exist.
std::atomic<LogFile*> g_CurrentLogFile{nullptr};
} // namespace

LogFile::LogFile() : m_Folder(kMemString), m_Path(kMemString) {}

LogFile::~LogFile()
{
    Close();
}

LogFile* LogFile::GetCurrent()
{
    return g_CurrentLogFile.load(std::memory_order_acquire);
}

void LogFile::KeepCurrent()
{
    if (LogFile* current = GetCurrent())
        current->SetKeep();
}

bool LogFileSink(int type, const char* text, int length)
{
    LogFile* current = LogFile::GetCurrent();
    if (current == nullptr)
        return true;
    // The file is tested under the lock because Close may have cleared it after the pointer was
    // read; the text then skips the file.
    ReentrantLock::AutoLock lock(current->m_Lock);
    if (current->m_File != nullptr && length > 0)
        fwrite(text, 1, size_t(length), current->m_File);
    return true;
}

EngineWideString GetLogFolder()
{
    wchar_t buffer[LogFile::kFolderBufferUnits];
    DWORD length = GetEnvironmentVariableW(L"VELTO_CRASH_HANDLER_LOGS_DIR", buffer, LogFile::kFolderBufferUnits);
    // On success the length excludes the terminator, so 259 units just fit. A longer value returns
    // the size it needs, at least 261, and an unset one returns 0; both fall through to the temp
    // folder.
    if (length >= 1 && length < LogFile::kFolderBufferUnits)
        return EngineWideString(buffer, length, kMemString);
    EngineWideString folder = GetTempFolder();
    folder.append(L"VeltoCrashHandlerLogs");
    return folder;
}

void DeleteOldLogFiles(const EngineWideString& folder, int64_t now)
{
    EngineWideString pattern = folder;
    pattern.append(L"\\VeltoCrashHandler_*.log");
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
    {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        EngineWideString path = folder;
        path.append(L"\\");
        path.append(entry.cFileName);
        struct _stat64 status;
        if (_wstat64(path.c_str(), &status) != 0)
            continue;
        // With now 200000, a file modified at 113600 is exactly 86400 seconds old and stays, while
        // one from 113599 is deleted. A time in the future gives a negative age and stays.
        if (now - int64_t(status.st_mtime) > LogFile::kMaxLogAgeSeconds)
            DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

void LogFile::Open(const char* modeWord)
{
    m_Created = true;
    EngineString timestamp = ConvertWideToUtf8(GetUtcTimestampString().c_str());
    m_Folder = GetLogFolder();

    // The missing parents of a folder named by the environment are created too, so its log is
    // not lost; a folder that cannot be created shows only in that call's own log line.
    CreateDirectoryRecursive(ConvertWideToUtf8(m_Folder.c_str()));

    EngineString name = Format("VeltoCrashHandler_%s_%lu_%s.log", modeWord,
                               static_cast<unsigned long>(GetCurrentProcessId()), timestamp.c_str());
    m_Path = m_Folder;
    m_Path.append(L"\\");
    m_Path.append(ConvertUtf8ToWide(name));

    // With an empty folder the search pattern would point at the root of the current drive.
    if (!m_Folder.empty())
        DeleteOldLogFiles(m_Folder, int64_t(time(nullptr)));

    FILE* file = _wfopen(m_Path.c_str(), L"w");
    if (file == nullptr)
        return;
    setvbuf(file, nullptr, _IONBF, 0);
    {
        ReentrantLock::AutoLock lock(m_Lock);
        m_File = file;
    }
    // Published before the callback is installed, because the sink writes nothing to the file
    // while no log file is current.
    g_CurrentLogFile.store(this, std::memory_order_release);
    SetLogOutputCallback(&LogFileSink);
}

void LogFile::Close()
{
    if (!m_Created)
        return;
    m_Created = false;
    // False when Open could not open its file, so a callback it never installed is not removed.
    if (GetCurrent() == this)
    {
        SetLogOutputCallback(nullptr);
        g_CurrentLogFile.store(nullptr, std::memory_order_release);
    }
    ReentrantLock::AutoLock lock(m_Lock);
    if (m_File != nullptr)
    {
        // Closed first, since Windows refuses to delete a file that is open without delete
        // sharing.
        fclose(m_File);
        m_File = nullptr;
        if (!m_Keep.load(std::memory_order_relaxed))
            DeleteFileW(m_Path.c_str());
    }
}
