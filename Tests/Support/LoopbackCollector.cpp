/*
 * Drives a collector process on the host through files in one temporary folder. The constructor
 * starts the program and waits for a port file, whose number makes IsRunning true and goes into
 * Url. Script puts a list of answers into the folder, Requests reads the numbered records back,
 * and the destructor writes a stop file and waits for the reply. When a start step fails the port
 * stays 0, so a test has to check IsRunning before it relies on the rest.
 */
#include "Tests/Support/LoopbackCollector.h"

#include <windows.h>
// windows.h renames GetObject; RapidJSON comes after it and undoes that.
#undef GetObject
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>

namespace
{
std::string ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring wide(path, length);
    wide.resize(wide.find_last_of(L"\\/") + 1);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

// Polls every 20 ms and tests once more after the last sleep, so a condition met during that sleep
// still counts. A limit of 15000 gives at most 750 sleeps; time spent in the condition itself is
// not counted.
template <typename Condition>
bool WaitUpTo(DWORD milliseconds, Condition condition)
{
    for (DWORD waited = 0; waited < milliseconds; waited += 20)
    {
        if (condition())
            return true;
        Sleep(20);
    }
    return condition();
}

// An integer 503 reads as "503"; a missing member or one of another type gives an empty string.
std::string Member(const rapidjson::Value& object, const char* name)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd())
        return std::string();
    if (it->value.IsString())
        return std::string(it->value.GetString(), it->value.GetStringLength());
    if (it->value.IsInt())
        return std::to_string(it->value.GetInt());
    return std::string();
}
} // namespace

LoopbackCollector::LoopbackCollector(const std::string& extraArguments)
{
    if (!IsRunningUnderWine())
        return;
    const std::string script = GetHostPath(ProgramFolder() + "loopback_collector.py");
    const std::string store = GetHostPath(m_Store.Path());
    if (script.empty() || store.empty())
        return;
    const std::string arguments = "\"" + script + "\" --store \"" + store + "\" --log \"" + store +
                                  "/collector.log\" --idle-seconds 60 " + extraArguments;
    if (!StartHostProgram(kHostPython, arguments))
        return;
    const std::string portFile = m_Store / "port";
    // There is no process handle to wait on, so the appearance of the port file stands for a
    // finished start.
    if (!WaitUpTo(15000, [&] { return TestPathExists(portFile); }))
        return;
    m_Port = uint16_t(std::stoi(ReadTestFile(portFile)));
}

LoopbackCollector::~LoopbackCollector()
{
    if (!IsRunning())
        return;
    WriteTestFile(m_Store / "stop", "stop\n");
    // The wait comes before m_Store is destroyed, which happens after this body and takes the
    // folder with it.
    WaitUpTo(5000, [&] { return TestPathExists(m_Store / "stopped"); });
}

std::string LoopbackCollector::Url(const std::string& path, const char* scheme) const
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_Port) + path;
}

void LoopbackCollector::Script(const std::string& actionsJson)
{
    // Moved into place whole, so the collector never reads half a script.
    const std::string temporary = m_Store / "script.json.tmp";
    WriteTestFile(temporary, actionsJson);
    const std::wstring from(temporary.begin(), temporary.end());
    const std::string target = m_Store / "script.json";
    const std::wstring to(target.begin(), target.end());
    // The replace flag lets a new script take the place of an earlier one still lying there.
    MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::vector<CollectedRequest> LoopbackCollector::Requests() const
{
    std::vector<CollectedRequest> requests;
    // Number 7 reads requests/0007. The first number without a parseable record ends the loop, so
    // the result is an unbroken run from 1.
    for (int number = 1;; ++number)
    {
        char name[32];
        snprintf(name, sizeof name, "requests/%04d", number);
        const std::string base = m_Store / name;
        if (!TestPathExists(base + ".json"))
            break;
        rapidjson::Document record;
        const std::string text = ReadTestFile(base + ".json");
        if (record.Parse(text.c_str(), text.size()).HasParseError() || !record.IsObject())
            break;
        CollectedRequest request;
        request.method = Member(record, "method");
        request.path = Member(record, "path");
        request.query = Member(record, "query");
        request.kind = Member(record, "kind");
        request.project = Member(record, "project");
        request.answer = Member(record, "answer");
        for (const auto& problem : record["problems"].GetArray())
            request.problems.emplace_back(problem.GetString());
        for (const auto& header : record["headers"].GetObject())
            request.headers[header.name.GetString()] = header.value.GetString();
        request.body = ReadTestFile(base + ".body");
        // This file is optional; without it the report stays empty.
        if (TestPathExists(base + ".report"))
            request.report = ReadTestFile(base + ".report");
        requests.push_back(std::move(request));
    }
    return requests;
}
