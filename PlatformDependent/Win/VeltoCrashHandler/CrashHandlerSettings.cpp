/*
 * Keeps the crash handler's settings and turns the text it receives into bounded values before
 * storing them. Numbers are parsed against a maximum for each field, and user metadata and log
 * messages are cut to a byte limit. A bad number in a log message is stored as 0 with a warning,
 * while a bad buffer size is refused and leaves the buffer alone.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include "Core/LogOutput.h"
#include "Core/TextUtility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"
#include "PlatformDependent/Win/VeltoCrashHandler/UnsignedDecimal.h"

#include <algorithm>
#include <cstring>

CrashHandlerSettings::CrashHandlerSettings() : appName("<unknown>"), info("<not set>"), logMessages(kMemLogMessages) {}

const char* CrashHandlerSettings::GetReportJson() const
{
    auto found = metadata.find(EngineString("ReportJson"));
    // The pointer belongs to the map entry and is valid only while that entry is unchanged.
    return found == metadata.end() ? nullptr : found->second.c_str();
}

void CrashHandlerSettings::SetUserMetaData(const EngineString& key, const char* value)
{
    // Both cuts keep whole UTF-8 code points: the pairs go into the crash report's JSON.
    EngineString cutKey(key.c_str(), Utf8CompleteLength(key.c_str(), std::min(key.size(), kMaxUserMetadataKeyBytes)),
                        key.label());
    EngineString cutValue(
        value, Utf8CompleteLength(value, std::min<uint64_t>(strlen(value), kMaxUserMetadataValueBytes)), kMemString);
    // Keys that become equal once cut share one entry, and the later value wins.
    userMetadata[cutKey] = cutValue;
}

bool CrashHandlerSettings::SetLogBufferSize(const char* text)
{
    uint64_t value = 0;
    if (!ParseUnsignedDecimal(text, UINT32_MAX, value))
        return false;
    logMessages.Resize(uint32_t(value));
    return true;
}

namespace
{
uint64_t ParseLogField(const char* text, uint64_t max, const char* complaint)
{
    uint64_t value = 0;
    if (ParseUnsignedDecimal(text, max, value))
        return value;
    // The complaint serves as the format string, so it must contain exactly one %s.
    LogPrintf(complaint, CapLoggedValue(text).c_str());
    return 0;
}
} // namespace

void CrashHandlerSettings::RecordLogMessage(const char* message, const char* timestamp, const char* framecount,
                                            const char* type)
{
    LogMessage entry;
    entry.ts = ParseLogField(timestamp, UINT64_MAX, "Corrupt log message timestamp sent to crash handler: %s\n");
    entry.frame =
        uint32_t(ParseLogField(framecount, INT32_MAX, "Corrupt log message framecount sent to crash handler: %s\n"));
    // Only the low 16 bits are kept: 65535 is stored as -1 and 65536 as 0.
    entry.type =
        int16_t(uint16_t(ParseLogField(type, INT32_MAX, "Corrupt log message type sent to crash handler: %s\n")));
    // The cut keeps whole UTF-8 code points, so the report never carries half a character.
    entry.message.assign(
        message, Utf8CompleteLength(message, std::min<uint64_t>(strlen(message), LogMessage::kMaxMessageBytes)));
    logMessages.Record(entry);
}
