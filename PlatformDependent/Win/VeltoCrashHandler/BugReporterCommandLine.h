#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include <string>
#include <vector>

// One placeholder that was filled, for the log: values are user data and paths, so only their
// length is logged.
struct SubstitutedValue
{
    std::string placeholder; // "<appName>", "<meta:key>", "<file>" (once per attached file), ...
    size_t bytes;            // the value's length in UTF-8
};

struct BugReporterCommand
{
    EngineWideString commandLine;
    std::vector<SubstitutedValue> substitutions; // in the order they were made
};

constexpr size_t kMaxMissingMetadataWarnings = 16;

// Builds the bug reporter's command line from the game's template. The template is read as
// CommandLineToArgvW reads a command line, and every substituted value (metadata, names, paths,
// the crash hash, the report ID, each attached file) ends up inside exactly one argument, quoted
// the way CommandLineToArgvW reads it back, so a value holding blanks or quotes can neither split
// an argument nor add one. A placeholder that alone makes an unquoted argument and is empty
// leaves that argument out. Values are never searched for placeholders again.
BugReporterCommand BuildBugReporterCommand(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
                                           const dynamic_array<EngineWideString>& attachments,
                                           const EngineString& crashHash, const EngineString& clientReportId);
EngineWideString BuildBugReporterCommandLine(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
                                             const dynamic_array<EngineWideString>& attachments,
                                             const EngineString& crashHash, const EngineString& clientReportId);

// The template while it is being filled: placeholders already replaced stand in it as markers
// that refer to values, so that the template's own quoting can be read apart from the values.
class CommandTemplate
{
public:
    explicit CommandTemplate(const std::string& text);

    // "<meta:key>": the metadata value, or empty with one warning per missing key for the first
    // kMaxMissingMetadataWarnings keys and one line counting the rest. One pass over the text.
    void ReplaceMetaPlaceholders(const CrashHandlerSettings& settings);
    void ReplacePlaceholder(const std::string& placeholder, const std::string& value);
    // "<attachFile:...<file>...>": the inner text once per attached file, joined by blanks.
    void ExpandAttachFilePlaceholder(const std::vector<std::string>& attachments);

    // The arguments as CommandLineToArgvW would give them, with the values in place. Blanks
    // before the program are skipped.
    std::vector<std::string> SplitArguments() const;
    const std::vector<SubstitutedValue>& GetSubstitutions() const { return m_Substitutions; }

private:
    bool FindAttachFilePlaceholder(std::string& whole, std::string& inner) const;
    std::string AddValue(const std::string& value);

    std::string m_Text;
    std::vector<std::string> m_Values;
    std::vector<SubstitutedValue> m_Substitutions;
};

// Quotes one argument so that CommandLineToArgvW reads it back unchanged. The program (the first
// argument) is only wrapped in quotes, as its parsing knows no escapes.
std::string QuoteCommandLineArgument(const std::string& argument);
std::string QuoteCommandLineProgram(const std::string& program);
