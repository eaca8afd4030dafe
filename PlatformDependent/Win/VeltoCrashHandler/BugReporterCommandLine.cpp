#include "PlatformDependent/Win/VeltoCrashHandler/BugReporterCommandLine.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"

#include <map>

namespace
{
// A marker is kMarkerStart, the value's index in decimal, kMarkerEnd. The template's own copies
// of these two characters become values as well, so every kMarkerStart in the text opens a
// well-formed marker.
constexpr char kMarkerStart = '\x01';
constexpr char kMarkerEnd = '\x02';

constexpr const char kMetaOpen[] = "<meta:";
constexpr const char kAttachOpen[] = "<attachFile:";
constexpr const char kFileMark[] = "<file>";

std::string ToStd(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the line that starts at from: the first CR, LF, U+2028 or U+2029 (in UTF-8), or
// the end of the text. A regular-expression dot matches anything but these.
size_t FindLineEnd(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i)
    {
        if (text[i] == '\n' || text[i] == '\r')
            return i;
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
            return i;
    }
    return text.size();
}
} // namespace

CommandTemplate::CommandTemplate(const std::string& text)
{
    m_Text.reserve(text.size());
    for (char c : text)
    {
        if (c == kMarkerStart || c == kMarkerEnd)
            m_Text += AddValue(std::string(1, c));
        else
            m_Text += c;
    }
}

std::string CommandTemplate::AddValue(const std::string& value)
{
    m_Values.push_back(value);
    return std::string(1, kMarkerStart) + std::to_string(m_Values.size() - 1) + kMarkerEnd;
}

void CommandTemplate::ReplacePlaceholder(const std::string& placeholder, const std::string& value)
{
    if (m_Text.find(placeholder) == std::string::npos)
        return;
    m_Substitutions.push_back({placeholder, value.size()});
    ReplaceAll(m_Text, placeholder, AddValue(value));
}

void CommandTemplate::ReplaceMetaPlaceholders(const CrashHandlerSettings& settings)
{
    // "<meta:" followed by one or more word characters and ">", leftmost first, replaced in one
    // pass over the template: each distinct placeholder is looked up once and every later copy
    // reuses its value. Scanned by hand: a regular-expression engine recurses per character and
    // a long template would exhaust the stack.
    std::map<std::string, std::string> markers; // placeholder -> marker of its value
    std::string output;
    output.reserve(m_Text.size());
    size_t missing = 0;
    const size_t openLength = sizeof kMetaOpen - 1;
    size_t copied = 0;
    for (size_t start = m_Text.find(kMetaOpen); start != std::string::npos; start = m_Text.find(kMetaOpen, start))
    {
        size_t keyEnd = start + openLength;
        while (keyEnd < m_Text.size() && IsWordCharacter(m_Text[keyEnd]))
            ++keyEnd;
        if (keyEnd == start + openLength || keyEnd >= m_Text.size() || m_Text[keyEnd] != '>')
        {
            ++start;
            continue;
        }
        std::string placeholder = m_Text.substr(start, keyEnd + 1 - start);
        auto known = markers.find(placeholder);
        if (known == markers.end())
        {
            std::string key = m_Text.substr(start + openLength, keyEnd - start - openLength);
            auto entry = settings.metadata.find(EngineString(key.c_str()));
            std::string value;
            if (entry != settings.metadata.end())
                value = ToStd(entry->second);
            else if (++missing <= kMaxMissingMetadataWarnings)
                LogPrintf("Warning: couldn't find metadata '%s'\n", CapLoggedValue(key.c_str()).c_str());
            m_Substitutions.push_back({placeholder, value.size()});
            known = markers.emplace(placeholder, AddValue(value)).first;
        }
        output.append(m_Text, copied, start - copied);
        output += known->second;
        start = keyEnd + 1;
        copied = start;
    }
    if (missing > kMaxMissingMetadataWarnings)
        LogPrintf("Warning: couldn't find %zu more metadata keys\n", missing - kMaxMissingMetadataWarnings);
    output.append(m_Text, copied, std::string::npos);
    m_Text = std::move(output);
}

void CommandTemplate::ExpandAttachFilePlaceholder(const std::vector<std::string>& attachments)
{
    std::string whole;
    std::string inner;
    if (!FindAttachFilePlaceholder(whole, inner))
        return;
    std::string output;
    for (size_t i = 0; i < attachments.size(); ++i)
    {
        std::string copy = inner;
        m_Substitutions.push_back({kFileMark, attachments[i].size()});
        ReplaceAll(copy, "<file>", AddValue(attachments[i]));
        output += copy;
        if (i + 1 < attachments.size())
            output += ' ';
    }
    ReplaceAll(m_Text, whole, output);
}

bool CommandTemplate::FindAttachFilePlaceholder(std::string& whole, std::string& inner) const
{
    // The first match of "<attachFile:(.*<file>.*)>" with greedy dots that stop at a line end:
    // from the leftmost "<attachFile:" that has a "<file>" and after it a ">" on its line, to
    // the last ">" of that line.
    const size_t openLength = sizeof kAttachOpen - 1;
    const size_t fileLength = sizeof kFileMark - 1;
    for (size_t start = m_Text.find(kAttachOpen); start != std::string::npos;
         start = m_Text.find(kAttachOpen, start + 1))
    {
        size_t innerStart = start + openLength;
        size_t lineEnd = FindLineEnd(m_Text, innerStart);
        size_t file = m_Text.find(kFileMark, innerStart);
        if (file == std::string::npos || file + fileLength > lineEnd)
            continue;
        size_t close = m_Text.rfind('>', lineEnd - 1);
        if (close == std::string::npos || close < file + fileLength)
            continue;
        whole = m_Text.substr(start, close + 1 - start);
        inner = m_Text.substr(innerStart, close - innerStart);
        return true;
    }
    return false;
}

std::vector<std::string> CommandTemplate::SplitArguments() const
{
    // CommandLineToArgvW's reading: the program ends at the next quote when it starts with one,
    // else at the next blank, and knows no escapes; the text right after it starts the next
    // argument. Every later argument follows the backslash and quote rules, a run of quotes
    // inside quotes giving one literal quote per three. A value counts as plain text; one that
    // is empty adds nothing, so a placeholder alone in an unquoted argument leaves it out.
    std::vector<std::string> arguments;
    size_t i = 0;
    auto atValue = [&](size_t at) { return m_Text[at] == kMarkerStart; };
    auto takeValue = [&](std::string& out)
    {
        size_t end = m_Text.find(kMarkerEnd, i);
        const std::string& value = m_Values[std::stoul(m_Text.substr(i + 1, end - i - 1))];
        out += value;
        i = end + 1;
        return !value.empty();
    };
    auto isBlank = [&](size_t at) { return m_Text[at] == ' ' || m_Text[at] == '\t'; };

    // Blanks and empty values before the program are not part of it.
    while (i < m_Text.size() && (isBlank(i) || atValue(i)))
    {
        if (!atValue(i))
            ++i;
        else if (std::string skipped; takeValue(skipped))
        {
            arguments.push_back(skipped);
            break;
        }
    }
    if (arguments.empty() && i == m_Text.size())
        return arguments;
    if (arguments.empty())
        arguments.emplace_back();
    std::string& program = arguments.back();
    if (i < m_Text.size() && m_Text[i] == '"' && program.empty())
    {
        for (++i; i < m_Text.size() && m_Text[i] != '"';)
        {
            if (atValue(i))
                takeValue(program);
            else
                program += m_Text[i++];
        }
        if (i < m_Text.size())
            ++i;
    }
    else
    {
        while (i < m_Text.size() && !isBlank(i))
        {
            if (atValue(i))
                takeValue(program);
            else
                program += m_Text[i++];
        }
    }

    std::string current;
    bool started = false;
    int quotes = 0;
    size_t backslashes = 0;
    while (i < m_Text.size())
    {
        char c = m_Text[i];
        if (isBlank(i) && quotes == 0)
        {
            if (started)
                arguments.push_back(current);
            current.clear();
            started = false;
            backslashes = 0;
            ++i;
            continue;
        }
        if (atValue(i))
        {
            started |= takeValue(current);
            backslashes = 0;
            continue;
        }
        started = true;
        ++i;
        if (c == '\\')
        {
            current += c;
            ++backslashes;
            continue;
        }
        if (c != '"')
        {
            current += c;
            backslashes = 0;
            continue;
        }
        if (backslashes % 2 == 0)
        {
            current.resize(current.size() - backslashes / 2);
            ++quotes;
        }
        else
        {
            current.resize(current.size() - backslashes / 2 - 1);
            current += '"';
        }
        backslashes = 0;
        for (; i < m_Text.size() && m_Text[i] == '"'; ++i)
        {
            if (++quotes == 3)
            {
                current += '"';
                quotes = 0;
            }
        }
        if (quotes == 2)
            quotes = 0;
    }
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

BugReporterCommand BuildBugReporterCommand(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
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
    BugReporterCommand command{EngineWideString(kMemString), filled.GetSubstitutions()};
    ConvertUtf8ToWide(StringView(commandLine), command.commandLine);
    return command;
}

EngineWideString BuildBugReporterCommandLine(const EngineString& commandTemplate, const CrashHandlerSettings& settings,
                                             const dynamic_array<EngineWideString>& attachments,
                                             const EngineString& crashHash, const EngineString& clientReportId)
{
    return BuildBugReporterCommand(commandTemplate, settings, attachments, crashHash, clientReportId).commandLine;
}
