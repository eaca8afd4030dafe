/*
 * Turns an internal failure message into output on both log paths. RaiseLogRecord builds a record
 * and passes it to DispatchLogRecord, which broadcasts the message first and prints it second.
 * Listeners get the message unchanged plus two newlines; only the printed text is normalised.
 */
#include "Core/LogRecord.h"

#include "Core/EngineString.h"
#include "Core/LogOutput.h"

#include <string>

LogRecord::LogRecord(const char* message_, const std::source_location& where)
    : message(message_ ? message_ : ""),
      file(where.file_name()),
      line(int32_t(where.line())),
      column(int32_t(where.column())),
      location{where.file_name(), where.function_name(), int32_t(where.line()), int32_t(where.column())}
{
}

namespace
{
EngineString WithUnixNewlines(const char* message)
{
    EngineString text(kMemDefault);
    for (const char* c = message; *c != 0; ++c)
    {
        // Drops a carriage return only right before a newline, so "a\r\nb\r" becomes "a\nb\r".
        // Reading c[1] stays in range because the terminator follows the last character.
        if (c[0] == '\r' && c[1] == '\n')
            continue;
        text.push_back(*c);
    }
    return text;
}
} // namespace

void DispatchLogRecord(const LogRecord& record)
{
    LogRecord copy(record);
    copy.stackTrace = "";
    copy.strippedStackTrace = "";
    BroadcastToLogListeners(kLogTypeError, "%s\n\n", copy.message);
    const EngineString text = WithUnixNewlines(copy.message);
    // Emptiness is tested first because back() needs a character; an empty message prints one
    // newline.
    const char* suffix = (text.empty() || text.back() != '\n') ? "\n" : "";
    LogPrintfType(kLogTypeError, "%s%s", text.c_str(), suffix);
}

void RaiseLogRecord(const char* message, const std::source_location& location)
{
    DispatchLogRecord(LogRecord(message, location));
}
