#pragma once

#include <cstdint>
#include <source_location>

// A structured diagnostic that runtime pieces raise for internal failures. Only the message is
// printed; the other fields travel with the record.
class LogRecord
{
public:
    struct SourceLocation
    {
        const char* file;
        const char* function;
        int32_t line;
        int32_t column;
    };

    static constexpr int32_t kModeError = 1;

    LogRecord(const char* message, const std::source_location& location);
    virtual ~LogRecord() = default;

    const char* message;
    const char* text = "";
    const char* stackTrace = "";
    const char* strippedStackTrace = "";
    const char* file;
    int32_t line;
    int32_t column;
    int32_t mode = kModeError;
    uint32_t instanceId = 0;
    bool forceLog = true;
    uint64_t identifier = 0;
    uint32_t objectId = 0;
    const char* category = "";
    const char* detail = "";
    uint64_t timestamp = 0;
    SourceLocation location;
};

// Broadcasts the message to the log listeners, then logs it with type 0 and "\r\n" turned into
// "\n", adding a newline unless it already ends in one.
void DispatchLogRecord(const LogRecord& record);

// Builds a record at the caller's position and dispatches it.
void RaiseLogRecord(const char* message, const std::source_location& location = std::source_location::current());
