#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include <string>
#include <vector>

// Builds the bug reporter's command line from the game's template. Every substituted value
// (metadata, names, paths, the crash hash, the report ID, each attached file) ends up inside
// exactly one argument, quoted the way CommandLineToArgvW reads it back, so a value holding
// blanks or quotes can neither split an argument nor add one. Values are never searched for
// placeholders again.
EngineWideString BuildBugReporterCommandLine(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
                                             const dynamic_array<EngineWideString>& attachments,
                                             const EngineString& crashHash, const EngineString& clientReportId);

// The template while it is being filled: placeholders already replaced stand in it as markers
// that refer to values, so that the template's own quoting can be read apart from the values.
class CommandTemplate
{
public:
    explicit CommandTemplate(const std::string& text);

    // "<meta:key>": the metadata value, or empty with one warning per missing key.
    void ReplaceMetaPlaceholders(const CrashHandlerSettings& settings);
    void ReplacePlaceholder(const std::string& placeholder, const std::string& value);
    // "<attachFile:...<file>...>": the inner text once per attached file, joined by blanks.
    void ExpandAttachFilePlaceholder(const std::vector<std::string>& attachments);

    // The arguments as CommandLineToArgvW would give them, with the values in place.
    std::vector<std::string> SplitArguments() const;

private:
    bool FindAttachFilePlaceholder(std::string& whole, std::string& inner) const;
    std::string AddValue(const std::string& value);

    std::string m_Text;
    std::vector<std::string> m_Values;
};

// Quotes one argument so that CommandLineToArgvW reads it back unchanged. The program (the first
// argument) is only wrapped in quotes, as its parsing knows no escapes.
std::string QuoteCommandLineArgument(const std::string& argument);
std::string QuoteCommandLineProgram(const std::string& program);
