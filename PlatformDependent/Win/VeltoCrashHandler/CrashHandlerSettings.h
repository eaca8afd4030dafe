#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LogMessageRing.h"

#include <map>

struct AttachedFile
{
    EngineString path;
    EngineString description;
};

// What the game tells the handler over standard input during one attach run. Text is UTF-8.
// Written by the message thread under the SettingsMessageHandler's lock; crash processing reads
// it under the same lock, one copied value at a time.
struct CrashHandlerSettings
{
    static constexpr uint64_t kMaxUserMetadataKeyBytes = 255;
    static constexpr uint64_t kMaxUserMetadataValueBytes = 1024;

    CrashHandlerSettings();

    // The metadata value under "ReportJson", or null.
    const char* GetReportJson() const;

    void SetUserMetaData(const EngineString& key, const char* value);
    // False (nothing changed) when the text is not an unsigned 32-bit decimal number.
    bool SetLogBufferSize(const char* text);
    void RecordLogMessage(const char* message, const char* timestamp, const char* framecount, const char* type);

    // Ordered byte-wise by key.
    std::map<EngineString, EngineString> metadata;
    dynamic_array<AttachedFile> files;
    EngineString bugReporterAppPath;
    EngineString crashReportPath;
    EngineString appName;
    EngineString vendor;
    EngineString info;
    EngineString monoPath;
    EngineString qvrPath;
    EngineString qvrUrl;
    EngineString crashEventString;
    EngineString deviceInfo;
    EngineString quorixCrashFilePath;
    EngineString quorixSessionId;
    bool showDialog = true;
    bool isEditor = false;
    bool crashReportingEnabled = true;
    std::map<EngineString, EngineString> userMetadata;
    LogMessageRing logMessages;
};
