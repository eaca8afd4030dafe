/*
 * Turns one raw message into a change of the crash handler's settings. OnMessage cuts the bytes at
 * their NULs into an argument array and passes it to Dispatch, which repairs the encoding, logs
 * the arguments and looks up the command: first among the one-text setters, then among the boolean
 * setters, then in a chain of comparisons for the remaining shapes. A message with an unknown
 * name, a wrong parameter count or an unusable value ends in PrintCorruptMessage and changes no
 * setting. Both logging paths ask GetFirstPrivateArgument where the private arguments begin.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/SettingsMessageHandler.h"

#include "Core/LogOutput.h"
#include "Core/TextUtility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
bool IsCommand(const char* argument, const char* command)
{
    return strcmp(argument, command) == 0;
}

// A negative index selects the one-line form that Dispatch uses, where format takes the text
// alone; otherwise format must take an int and then the text. Private values ignore format: "abcd"
// at index 2 is logged as "[2] <4 bytes>".
void LogArgument(const char* format, int index, const char* text, bool isPrivate)
{
    if (isPrivate)
    {
        if (index < 0)
            LogPrintf("'<%zu bytes>' ", strlen(text));
        else
            LogPrintf("  [%d] <%zu bytes>\n", index, strlen(text));
        return;
    }
    std::string capped = CapLoggedValue(text);
    if (index < 0)
        LogPrintf(format, capped.c_str());
    else
        LogPrintf(format, index, capped.c_str());
}

size_t CountNuls(const char* data, size_t size)
{
    return size_t(std::count(data, data + size, '\0'));
}

// Parses "true" or "false" exactly.
bool ParseBool(const char* text, bool& value)
{
    // The match is exact, so "True", "1" and an empty text fail. On failure value keeps what the
    // caller put there.
    if (strcmp(text, "true") == 0)
        value = true;
    else if (strcmp(text, "false") == 0)
        value = false;
    else
        return false;
    return true;
}

// A command with one text parameter that is stored in one settings field. The member pointer lets
// a single loop in Dispatch serve every row, so another setter of this shape needs a row and no
// branch. If its text is user data, it needs a row in kPrivateCommands as well.
struct TextCommand
{
    const char* name;
    EngineString CrashHandlerSettings::*field;
    // When set, the text passes through ToBackslashPath before it is stored; otherwise it is
    // stored with its slashes as received.
    bool backslashPath;
    const char* wrongCount;
};

// Each row assigns its field, so a repeated command replaces the earlier value; this holds for
// AddDeviceInfo too.
const TextCommand kTextCommands[] = {
    {"SetAppName", &CrashHandlerSettings::appName, false, "Expected parameter 'name'"},
    {"SetVendor", &CrashHandlerSettings::vendor, false, "Expected parameter 'vendor'"},
    {"SetInfo", &CrashHandlerSettings::info, false, "Expected parameter 'info'"},
    {"SetBugReporterAppPath", &CrashHandlerSettings::bugReporterAppPath, false, "Expected parameter 'path'"},
    {"SetCrashReportPath", &CrashHandlerSettings::crashReportPath, true, "Expected parameter 'path'"},
    {"SetAnalyticsCrashFilePath", &CrashHandlerSettings::qvrPath, true, "Expected parameter 'qvrPath'"},
    {"SetAnalyticsURL", &CrashHandlerSettings::qvrUrl, false, "Expected parameter 'qvrUrl'"},
    {"SetAnalyticsCrashEventString", &CrashHandlerSettings::crashEventString, false,
     "Expected parameter 'crashEventString'"},
    {"AddDeviceInfo", &CrashHandlerSettings::deviceInfo, false, "Expected parameter 'deviceInfo'"},
    {"SetQuorixCrashFilePath", &CrashHandlerSettings::quorixCrashFilePath, true, "Expected parameter 'path'"},
    {"SetQuorixSessionId", &CrashHandlerSettings::quorixSessionId, false, "Expected parameter 'path'"},
    {"SetMonoPath", &CrashHandlerSettings::monoPath, true, "Expected parameter 'path'"},
};

// The boolean counterpart of TextCommand. It carries two messages because the parameter count and
// the parameter's value can each be wrong.
struct BoolCommand
{
    const char* name;
    bool CrashHandlerSettings::*field;
    const char* badValue;
    const char* wrongCount;
};

const BoolCommand kBoolCommands[] = {
    {"SetIsEditor", &CrashHandlerSettings::isEditor, "Parameter for 'isEditor' should be 'true' or 'false'",
     "Expected parameter 'isEditor'"},
    {"SetShowDialog", &CrashHandlerSettings::showDialog, "Parameter for 'SetShowDialog' should be 'true' or 'false'",
     "Expected parameter 'showDialog'"},
    {"SetCrashReportingEnabled", &CrashHandlerSettings::crashReportingEnabled,
     "Parameter for 'SetCrashReportingEnabled' should be 'true' or 'false'", "Expected parameter 'enabled'"},
};

struct PrivateCommand
{
    const char* name;
    // Index counted with the command name as 0; this argument and all after it are private. The 2
    // of SetMetaData therefore logs the key as text and the value by length.
    size_t firstPrivate;
};

// A command without a row here is logged with its full arguments, up to the cap in LogArgument.
const PrivateCommand kPrivateCommands[] = {
    {"SetMetaData", 2},
    {"SetUserMetaData", 2},
    {"SetQuorixSessionId", 1},
    {"SetAnalyticsURL", 1},
    {"SetAnalyticsCrashEventString", 1},
    {"AddDeviceInfo", 1},
};
} // namespace

size_t GetFirstPrivateArgument(const char* command, size_t count)
{
    for (const PrivateCommand& entry : kPrivateCommands)
    {
        // The result is held to count, so callers can compare indices with it directly:
        // SetMetaData sent without parameters has count 1 and yields 1, which marks nothing as
        // private.
        if (IsCommand(command, entry.name))
            return entry.firstPrivate < count ? entry.firstPrivate : count;
    }
    return count;
}

void PrintCorruptMessage(const char* reason, const char** arguments, size_t count)
{
    LogPrintf("Corrupt message sent to crash handler: %s\nPayload:\n", reason);
    // The count is tested first because arguments[0] does not exist in an empty list.
    size_t firstPrivate = count > 0 ? GetFirstPrivateArgument(arguments[0], count) : count;
    for (size_t i = 0; i < count; ++i)
        LogArgument("  [%d] %s\n", int(i), arguments[i], i >= firstPrivate);
}

EngineString ToBackslashPath(const char* text)
{
    EngineString path(text);
    char* characters = path.data_writable();
    // Replacing single bytes cannot damage UTF-8 text, since the byte of '/' never occurs inside a
    // multi-byte character. The length stays the same: "C:/a/b" becomes "C:\a\b".
    for (uint64_t i = 0; i < path.size(); ++i)
    {
        if (characters[i] == '/')
            characters[i] = '\\';
    }
    return path;
}

SettingsMessageHandler::SettingsMessageHandler(CrashHandlerSettings* settings) : m_Settings(settings) {}

void SettingsMessageHandler::OnMessage(const char* data, size_t size)
{
    // The arguments built below point into data and are later read as C strings, so the buffer
    // must hold a NUL after the last argument and stay valid until this call returns.
    if (data == nullptr || size == 0)
        return;
    // Splitting stops after the most arguments any command takes, so a message of many NULs
    // costs one pass over its bytes and a few log lines, not an argument and a log line per NUL.
    const char* arguments[kMaxMessageArguments];
    size_t count = 0;
    size_t offset = 0;
    // For "SetAppName", NUL, "Demo", NUL (16 bytes), offset goes 0, 11, 16 and count ends at 2.
    // Two NULs in a row give an empty argument. If the last NUL lies outside size, offset ends one
    // past size, which is why the tests use "<".
    while (offset < size && count < kMaxMessageArguments)
    {
        arguments[count++] = data + offset;
        offset += strnlen(data + offset, size - offset) + 1;
    }
    // Bytes are left only when the array filled up first; five arguments that use up the whole
    // message still go to Dispatch. The lock keeps the lines of this report together against other
    // holders of it.
    if (offset < size)
    {
        ReentrantLock::AutoLock lock(m_Lock);
        PrintCorruptMessage("Too many parameters", arguments, count);
        LogPrintf("  ... and %zu more\n", CountNuls(data + offset, size - offset));
        return;
    }
    Dispatch(arguments, count);
}

void SettingsMessageHandler::Dispatch(const char** received, size_t count)
{
    ReentrantLock::AutoLock lock(m_Lock);
    if (count == 0)
        return;
    // The game's bytes need not be UTF-8, but everything they reach (settings, report, metrics,
    // log) is: each ill-formed part becomes U+FFFD here, before anything reads them.
    std::vector<std::string> repaired(count);
    // Starts with the received pointers and redirects only those whose text had to be repaired.
    // The repaired vector has its full size from the start, so its strings do not move and the
    // pointers taken from them stay valid until the function returns.
    std::vector<const char*> argumentList(received, received + count);
    for (size_t i = 0; i < count; ++i)
    {
        if (!IsValidUtf8(StringView(received[i])))
        {
            repaired[i] = ReplaceInvalidUtf8(StringView(received[i]));
            argumentList[i] = repaired[i].c_str();
        }
    }
    const char** arguments = argumentList.data();

    // The payload is logged before the command is examined, so a refused message shows up here as
    // well as in its corrupt-message report.
    LogPrintf("Message payload [%d]: ", int(count));
    size_t firstPrivate = GetFirstPrivateArgument(arguments[0], count);
    for (size_t i = 0; i < count; ++i)
        LogArgument("'%s' ", -1, arguments[i], i >= firstPrivate);
    LogPrintf("\n");

    CrashHandlerSettings& settings = *m_Settings;
    const char* command = arguments[0];

    for (const TextCommand& entry : kTextCommands)
    {
        if (!IsCommand(command, entry.name))
            continue;
        // count includes the command name, so 2 means exactly one parameter. The same holds for
        // the counts tested below.
        if (count != 2)
            return PrintCorruptMessage(entry.wrongCount, arguments, count);
        // The member access binds before ".*", so this reads as settings.*(entry.field).
        settings.*entry.field = entry.backslashPath ? ToBackslashPath(arguments[1]) : EngineString(arguments[1]);
        return;
    }

    for (const BoolCommand& entry : kBoolCommands)
    {
        if (!IsCommand(command, entry.name))
            continue;
        if (count != 2)
            return PrintCorruptMessage(entry.wrongCount, arguments, count);
        // Parsing goes into a local, so a bad text leaves the setting at its former value.
        bool value = false;
        if (!ParseBool(arguments[1], value))
            return PrintCorruptMessage(entry.badValue, arguments, 2);
        settings.*entry.field = value;
        return;
    }

    if (IsCommand(command, "AddFile"))
    {
        if (count != 3)
            return PrintCorruptMessage("Expected two parameters 'file' and 'desc'", arguments, count);
        // Paths are not checked for duplicates: the same file added twice is listed twice, and one
        // RemoveFile drops both entries.
        settings.files.push_back(AttachedFile{ToBackslashPath(arguments[1]), EngineString(arguments[2])});
        return;
    }
    if (IsCommand(command, "RemoveFile"))
    {
        if (count != 2)
            return PrintCorruptMessage("Expected parameter 'file'", arguments, count);
        // The path needs the same conversion as in AddFile, or "a/b" would not match the stored
        // "a\b".
        EngineString path = ToBackslashPath(arguments[1]);
        // The entries to keep are gathered in a second array with the same memory label, in their
        // old order. A path that matches nothing leaves the list as it was and is not reported.
        dynamic_array<AttachedFile> kept(settings.files.label());
        for (const AttachedFile& file : settings.files)
        {
            if (!(file.path == path))
                kept.push_back(file);
        }
        settings.files = std::move(kept);
        return;
    }
    if (IsCommand(command, "SetMetaData"))
    {
        if (count != 3)
            return PrintCorruptMessage("Expected two parameters 'key' and 'value'", arguments, count);
        // A key that is sent again takes the new value.
        settings.metadata[EngineString(arguments[1])] = EngineString(arguments[2]);
        return;
    }
    if (IsCommand(command, "SetUserMetaData"))
    {
        if (count != 3)
            return PrintCorruptMessage("Expected two parameters 'key' and 'value'", arguments, count);
        settings.SetUserMetaData(EngineString(arguments[1]), arguments[2]);
        return;
    }
    if (IsCommand(command, "SetLogBufferSize"))
    {
        if (count != 2)
            return PrintCorruptMessage("Expected parameter 'logBufferSize'", arguments, count);
        // A size that does not parse changes nothing, and the log says so like the other setters do.
        if (!settings.SetLogBufferSize(arguments[1]))
            return PrintCorruptMessage("Parameter for 'logBufferSize' should be an unsigned number", arguments, 2);
        return;
    }
    if (IsCommand(command, "RecordLogMessage"))
    {
        // This command uses all of kMaxMessageArguments. One with more parameters would need that
        // constant raised, or OnMessage would refuse it before it got here.
        if (count != 5)
            return PrintCorruptMessage("Expected four parameters 'message', 'timestamp', 'framecount', and 'type'",
                                       arguments, count);
        settings.RecordLogMessage(arguments[1], arguments[2], arguments[3], arguments[4]);
        return;
    }
    // Reached only when no name matched, because each branch above returns.
    PrintCorruptMessage("Unknown message", arguments, count);
}
