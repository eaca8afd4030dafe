#pragma once

#include "Core/EngineString.h"
#include "Core/ReentrantLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"
#include "PlatformDependent/Win/VeltoCrashHandler/MessageSink.h"

#include <cstddef>

// Splits each standard-input message into its NUL-terminated arguments and applies it to the
// settings. The lock is held for the whole of each message; crash processing takes it for each
// read of a setting.
class SettingsMessageHandler : public MessageSink
{
public:
    // The command name and at most four parameters ("RecordLogMessage"); a message with more
    // is refused with one log report.
    static constexpr size_t kMaxMessageArguments = 5;

    explicit SettingsMessageHandler(CrashHandlerSettings* settings);

    void OnMessage(const char* data, size_t size) override;
    void Dispatch(const char** arguments, size_t count);

    ReentrantLock& GetLock() { return m_Lock; }
    CrashHandlerSettings& GetSettings() { return *m_Settings; }

private:
    CrashHandlerSettings* m_Settings; // not owned; guarded by m_Lock
    ReentrantLock m_Lock;
};

// Values that are user data or identifiers are logged by length only: the log file is kept
// beside crash reports and may be shared. Returns the index of the first such argument of the
// command, or count when none is.
size_t GetFirstPrivateArgument(const char* command, size_t count);

void PrintCorruptMessage(const char* reason, const char** arguments, size_t count);
EngineString ToBackslashPath(const char* text);
