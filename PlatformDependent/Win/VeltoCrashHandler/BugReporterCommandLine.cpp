#include "PlatformDependent/Win/VeltoCrashHandler/BugReporterCommandLine.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"

#include <regex>
#include <set>

namespace
{
// Markers never occur in a command-line template: they are control characters.
constexpr char kMarkerStart = '\x01';
constexpr char kMarkerEnd = '\x02';

std::string ToStd(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}
} // namespace

std::string CommandTemplate::AddValue(const std::string& value)
{
    m_Values.push_back(value);
    return std::string(1, kMarkerStart) + std::to_string(m_Values.size() - 1) + kMarkerEnd;
}

void CommandTemplate::ReplacePlaceholder(const std::string& placeholder, const std::string& value)
{
    if (m_Text.find(placeholder) == std::string::npos)
        return;
    ReplaceAll(m_Text, placeholder, AddValue(value));
}

void CommandTemplate::ReplaceMetaPlaceholders(const CrashHandlerSettings& settings)
{
    static const std::regex metaPattern("<meta:(\\w+)>", std::regex::ECMAScript);
    std::vector<std::pair<std::string, std::string>> found;
    std::set<std::string> seen;
    for (std::sregex_iterator it(m_Text.begin(), m_Text.end(), metaPattern), end; it != end; ++it)
    {
        if (seen.insert((*it)[0].str()).second)
            found.emplace_back((*it)[0].str(), (*it)[1].str());
    }
    for (const auto& [placeholder, key] : found)
    {
        auto entry = settings.metadata.find(EngineString(key.c_str()));
        std::string value;
        if (entry == settings.metadata.end())
            LogPrintf("Warning: couldn't find metadata '%s'\n", key.c_str());
        else
            value = ToStd(entry->second);
        ReplacePlaceholder(placeholder, value);
    }
}

void CommandTemplate::ExpandAttachFilePlaceholder(const std::vector<std::string>& attachments)
{
    static const std::regex attachPattern("<attachFile:(.*<file>.*)>", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(m_Text, match, attachPattern))
        return;
    std::string whole = match[0].str();
    std::string inner = match[1].str();
    std::string output;
    for (size_t i = 0; i < attachments.size(); ++i)
    {
        std::string copy = inner;
        ReplaceAll(copy, "<file>", AddValue(attachments[i]));
        output += copy;
        if (i + 1 < attachments.size())
            output += ' ';
    }
    ReplaceAll(m_Text, whole, output);
}

std::vector<std::string> CommandTemplate::SplitArguments() const
{
    std::vector<std::string> arguments;
    std::string current;
    bool started = false;
    bool quoted = false;
    size_t backslashes = 0;
    auto flushBackslashes = [&] {
        current.append(backslashes, '\\');
        backslashes = 0;
    };
    for (size_t i = 0; i < m_Text.size(); ++i)
    {
        char c = m_Text[i];
        bool program = arguments.empty();
        if (c == kMarkerStart)
        {
            size_t end = m_Text.find(kMarkerEnd, i);
            flushBackslashes();
            current += m_Values[std::stoul(m_Text.substr(i + 1, end - i - 1))];
            started = true;
            i = end;
            continue;
        }
        if ((c == ' ' || c == '\t') && !quoted)
        {
            flushBackslashes();
            if (started)
                arguments.push_back(current);
            current.clear();
            started = false;
            continue;
        }
        started = true;
        if (c == '\\' && !program)
        {
            ++backslashes;
            continue;
        }
        if (c == '"')
        {
            if (!program && backslashes % 2 == 1)
            {
                current.append(backslashes / 2, '\\');
                backslashes = 0;
                current += '"';
                continue;
            }
            current.append(backslashes / 2, '\\');
            backslashes = 0;
            if (!program && quoted && i + 1 < m_Text.size() && m_Text[i + 1] == '"')
            {
                current += '"';
                ++i;
                continue;
            }
            quoted = !quoted;
            continue;
        }
        flushBackslashes();
        current += c;
    }
    flushBackslashes();
    if (started)
        arguments.push_back(current);
    return arguments;
}

std::string QuoteCommandLineArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string QuoteCommandLineProgram(const std::string& program)
{
    std::string plain;
    for (char c : program)
    {
        if (c != '"')
            plain += c;
    }
    if (!plain.empty() && plain.find_first_of(" \t") == std::string::npos)
        return plain;
    return "\"" + plain + "\"";
}

EngineWideString BuildBugReporterCommandLine(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
                                             const dynamic_array<EngineWideString>& attachments,
                                             const EngineString& crashHash, const EngineString& clientReportId)
{
    CommandTemplate filled(ToStd(commandTemplate));
    filled.ReplaceMetaPlaceholders(settings);
    filled.ReplacePlaceholder("<appName>", ToStd(settings.appName));
    filled.ReplacePlaceholder("<vendor>", ToStd(settings.vendor));
    filled.ReplacePlaceholder("<version>", ToStd(settings.info));
    filled.ReplacePlaceholder("<crashReportPath>", ToStd(settings.crashReportPath));
    filled.ReplacePlaceholder("<crashReportHash>", ToStd(crashHash));
    filled.ReplacePlaceholder("<clientReportID>", ToStd(clientReportId));

    std::vector<std::string> files;
    for (const EngineWideString& path : attachments)
        files.push_back(ToStd(ConvertWideToUtf8(path.c_str())));
    filled.ExpandAttachFilePlaceholder(files);

    std::string commandLine;
    std::vector<std::string> arguments = filled.SplitArguments();
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        if (i > 0)
            commandLine += ' ';
        commandLine += i == 0 ? QuoteCommandLineProgram(arguments[i]) : QuoteCommandLineArgument(arguments[i]);
    }
    EngineWideString wide(kMemString);
    ConvertUtf8ToWide(StringView(commandLine), wide);
    return wide;
}
