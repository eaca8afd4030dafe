#pragma once

#include "Core/EngineString.h"
#include "Core/ReentrantLock.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The run's log file: every LogPrintf line while it is open, written in text mode (CR LF) and
// unbuffered. It is deleted when it is closed unless keep was set, so only runs that saw a crash
// (or failed to deliver crash metrics) leave their log behind.
class LogFile
{
public:
    static constexpr int64_t kMaxLogAgeSeconds = 86400;
    static constexpr uint32_t kFolderBufferUnits = 260;

    LogFile();
    // Closes the file (see Close).
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates the folder, deletes old logs and opens the file; on success publishes this log file
    // and installs its sink. A file that cannot be opened leaves the run without a log file.
    void Open(const char* modeWord);
    // Stops the sink, then closes the file and deletes it unless keep is set.
    void Close();

    const EngineWideString& GetFolder() const { return m_Folder; }
    const EngineWideString& GetPath() const { return m_Path; }
    bool IsOpen() const { return m_File != nullptr; }
    void SetKeep() { m_Keep.store(true, std::memory_order_relaxed); }

    // The open log file, or null.
    static LogFile* GetCurrent();
    // Sets keep on the open log file, if any.
    static void KeepCurrent();

private:
    friend bool LogFileSink(int type, const char* text, int length);

    EngineWideString m_Folder;       // written by Open on the main thread before the sink exists
    EngineWideString m_Path;         // same
    FILE* m_File = nullptr;          // m_Lock
    std::atomic<bool> m_Keep{false}; // set by any thread without the lock; read at close
    bool m_Created = false;          // main thread only
    ReentrantLock m_Lock;
};

// The LogOutputCallback while a log file is open. Always lets the text go on to standard output.
bool LogFileSink(int type, const char* text, int length);

// The log folder: VELTO_CRASH_HANDLER_LOGS_DIR when it is 1 to 259 units long, else the temp
// folder's "VeltoCrashHandlerLogs".
EngineWideString GetLogFolder();
// Deletes "VeltoCrashHandler_*.log" files in folder that were last modified more than a day
// before now (seconds since 1970). Folders matching the pattern are left alone.
void DeleteOldLogFiles(const EngineWideString& folder, int64_t now);
