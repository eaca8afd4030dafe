/*
 * Turns the editor's crash event text into an open file and rewrites that file from memory as
 * processing moves on. CreateAndPrepareCrashFile splits the text into a header line and a parsed
 * event, the two sources of each later write. RecordStage adds a timing to the record and calls
 * UpdateReport, which puts the record into the event and hands over to Rewrite. WriteDetailsFile
 * bypasses the event and serialises the same record, so both paths set its is_hashed flag first.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRReportWriter.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{
int64_t ReadPerformanceCounter()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t ReadPerformanceFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// msg.eventData.value of the event, or null when the event lacks that shape.
JSONValue* FindEventValue(JSONValue& event)
{
    // A non-null result guarantees that "value" exists, so the member found below is dereferenced
    // without a check.
    JSONValue* data = FindCrashDetailsEventData(event);
    return data == nullptr ? nullptr : &data->FindMember("value")->value;
}

void CreateFolderOf(const EngineWideString& path)
{
    const EngineWideString folder = GetDirectoryPart(path);
    if (!folder.empty())
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
}

EngineString DetailsJson(CrashDetailsData& data)
{
    JSONWrite writer;
    data.Transfer(writer);
    EngineString text(kMemString);
    writer.OutputToString(text);
    return text;
}
} // namespace

// Members are initialised in declaration order, so m_Counter must stay declared before m_Start,
// and m_Start before m_Last. A counter given without a positive frequency is measured at the
// system performance counter's rate.
QVRReportWriter::QVRReportWriter(const CrashHandlerSettings* settings, CounterFunction counter, int64_t frequency)
    : m_Settings(settings),
      m_File(INVALID_HANDLE_VALUE),
      m_Counter(counter != nullptr ? counter : ReadPerformanceCounter),
      m_Frequency(frequency > 0 ? frequency : ReadPerformanceFrequency()),
      m_Start(m_Counter()),
      m_Last(m_Start)
{
}

QVRReportWriter::~QVRReportWriter()
{
    // The handle is taken out of its holder and closed by hand so that a failed close can be
    // logged.
    HANDLE file = m_File.Release();
    if (file != INVALID_HANDLE_VALUE && file != nullptr && !CloseHandle(file))
        LogPrintf("Failed to close file handle for \"%s\" (error %lu)\n", m_Path.c_str(), GetLastError());
}

bool QVRReportWriter::Fail(const char* message)
{
    if (message != nullptr)
        LogPrintf("%s", message);
    LogPrintf("QVRReportWriter: Failed to create crash file \"%s\"\n", m_Path.c_str());
    return false;
}

// The event string is checked in full before the file is opened, because CREATE_ALWAYS empties an
// existing file. The header line and event are stored only once the file is open; m_Path is set
// early so that failure messages can name it.
bool QVRReportWriter::CreateAndPrepareCrashFile()
{
    if (m_Settings == nullptr || m_Enabled)
        return false;
    m_Path = m_Settings->qvrPath;
    const EngineString eventString = m_Settings->crashEventString;
    if (eventString.empty())
        return Fail("CreateAndPrepareCrashFile: No crash event string received from editor\n");
    if (m_Path.empty())
        return Fail("CreateAndPrepareCrashFile: No crash file path configured\n");
    const char* text = eventString.c_str();
    const char* newline = static_cast<const char*>(memchr(text, '\n', eventString.size()));
    if (newline == nullptr)
        return Fail("CreateAndPrepareCrashFile: No newline separator in crash event string\n");
    const char* end = text + eventString.size();
    // Whatever lies between the newline and the first brace is skipped. For "H\n\n{}" (5 bytes,
    // newline at 1) 3 bytes are searched, the brace is found at 3 and 2 bytes are parsed. A
    // newline at the very end leaves 0 bytes to search and fails here.
    const char* body = static_cast<const char*>(memchr(newline + 1, '{', size_t(end - newline - 1)));
    if (body == nullptr)
        return Fail("CreateAndPrepareCrashFile: No JSON object after newline in crash event string\n");

    JSONDocument event;
    event.Parse(body, size_t(end - body));
    if (event.HasParseError() || !event.IsObject())
    {
        LogPrintf("CreateAndPrepareCrashFile: Failed to parse event body JSON (error %u at offset %zu)\n",
                  unsigned(event.GetParseError()), event.GetErrorOffset());
        return Fail(nullptr);
    }
    if (FindEventValue(event) == nullptr)
        return Fail(nullptr);

    const EngineWideString widePath = ConvertUtf8ToWide(m_Path);
    CreateFolderOf(widePath);
    m_File.Reset(CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_File.IsValid())
    {
        LogPrintf("CreateAndPrepareCrashFile: Failed to create file \"%s\" (error %lu)\n", m_Path.c_str(),
                  GetLastError());
        m_File.Reset(INVALID_HANDLE_VALUE);
        return Fail(nullptr);
    }
    m_HeaderLine.assign(text, uint64_t(newline - text));
    m_Event.Swap(event);
    // Must be set before the call below, since Rewrite does nothing while disabled. A failed first
    // write is only logged, and the writer stays enabled.
    m_Enabled = true;
    Rewrite();
    return true;
}

// One clock reading serves both durations. At 1000 ticks a second, with m_Start 5000, m_Last 5200
// and now 5350, the stage took 150 ms and the total is 350 ms. The timing is added before
// UpdateReport so that the file already shows it.
void QVRReportWriter::RecordStage(QVRCrashDetails& details, CrashStage stage)
{
    const int64_t now = m_Counter();
    const uint32_t stageMs = ElapsedMilliseconds(m_Last, now, m_Frequency);
    const uint32_t totalMs = ElapsedMilliseconds(m_Start, now, m_Frequency);
    CrashDetailsData& data = details.GetData();
    const char* text = GetCrashStageText(stage);
    data.debug_hint = EngineString(text, kMemString);
    StageTimingData timing;
    timing.stage = int32_t(stage);
    timing.stage_duration_ms = stageMs;
    data.stage_timings.push_back(timing);
    data.total_processing_time_ms = totalMs;
    UpdateReport(details);
    LogPrintf("[Timing] %s: %u ms (total: %u ms)\n", text, unsigned(stageMs), unsigned(totalMs));
    // Uses the reading from the start of this call, so the time spent writing the file and logging
    // counts towards the next stage.
    m_Last = now;
}

void QVRReportWriter::UpdateReport(QVRCrashDetails& details)
{
    if (!m_Enabled)
        return;
    JSONValue* value = FindEventValue(m_Event);
    if (value == nullptr)
        return;
    CrashDetailsData& data = details.GetData();
    // Set on each update, because WriteDetailsFile leaves the flag false.
    data.is_hashed = true;
    const EngineString json = DetailsJson(data);
    // Passing the allocator makes the value copy the text, which is needed because json dies with
    // this call. The record is stored as a string, so {"a":1} appears in the file as "{\"a\":1}".
    value->SetString(json.c_str(), rapidjson::SizeType(json.size()), m_Event.GetAllocator());
    Rewrite();
}

void QVRReportWriter::Rewrite()
{
    if (!m_Enabled)
        return;
    EngineString eventText(kMemString);
    WriteCompactJSON(m_Event, eventText);
    EngineString text = m_HeaderLine;
    text.push_back('\n');
    text.append(eventText);

    HANDLE file = m_File.Get();
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
    {
        LogPrintf("Failed to set file pointer to beginning for \"%s\" (error %lu)\n", m_Path.c_str(), GetLastError());
        return;
    }
    DWORD written = 0;
    if (!WriteFile(file, text.c_str(), DWORD(text.size()), &written, nullptr) || written != text.size())
    {
        LogPrintf("Failed to write JSON to \"%s\" (WriteFile failed, error %lu, bytesWritten %lu, expected %lu)\n",
                  m_Path.c_str(), GetLastError(), written, (unsigned long)text.size());
        return;
    }
    // The file is cut at the position the write ended on, so this must follow a complete write.
    // When 450 bytes replace 500, the last 50 old bytes would otherwise remain behind the new
    // event.
    if (!SetEndOfFile(file))
        LogPrintf("Failed to truncate file \"%s\" after write (SetEndOfFile failed, error %lu)\n", m_Path.c_str(),
                  GetLastError());
    if (!FlushFileBuffers(file))
        LogPrintf("Failed to flush file buffers for \"%s\" (FlushFileBuffers failed, error %lu)\n", m_Path.c_str(),
                  GetLastError());
}

bool QVRReportWriter::WriteDetailsFile(QVRCrashDetails& details, const EngineWideString& path)
{
    if (!m_Enabled)
        return false;
    const EngineWideString folder = GetDirectoryPart(path);
    if (!folder.empty())
    {
        const int code = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        // Wraps the Win32 code so that FAILED can test it: 0 stays a success, 183 (0xB7) becomes
        // 0x800700B7. The two codes excluded below are not logged, and after any failure the file
        // is still tried.
        const HRESULT result = HRESULT_FROM_WIN32(DWORD(code));
        if (FAILED(result) && result != HRESULT(0x800700B7) && result != HRESULT(0x80070050))
            LogPrintf("Failed to create directory for crash report file: %s (HRESULT: 0x%lx)\n",
                      ConvertWideToUtf8(folder.c_str()).c_str(), (unsigned long)result);
    }
    CrashDetailsData& data = details.GetData();
    data.is_hashed = false;
    const EngineString json = DetailsJson(data);
    std::ofstream stream(std::filesystem::path(path.c_str()), std::ios::binary | std::ios::trunc);
    stream.write(json.c_str(), std::streamsize(json.size()));
    // Closed before the test because buffered bytes may fail only when they are flushed. A failed
    // open also shows here, as the stream stays in its failed state.
    stream.close();
    if (!stream)
    {
        LogPrintf("Failed to write JSON to file: %s ", ConvertWideToUtf8(path.c_str()).c_str());
        return false;
    }
    return true;
}

// msg.eventData of the event when it is the crash-details event, else null.
JSONValue* FindCrashDetailsEventData(JSONValue& event)
{
    if (!event.IsObject())
        return nullptr;
    auto msg = event.FindMember("msg");
    if (msg == event.MemberEnd() || !msg->value.IsObject())
        return nullptr;
    auto data = msg->value.FindMember("eventData");
    if (data == msg->value.MemberEnd() || !data->value.IsObject())
        return nullptr;
    auto key = data->value.FindMember("key");
    // The length is compared first, so memcmp never reads past a shorter key, and a longer one
    // that merely begins with "CrashDetails" is rejected.
    if (key == data->value.MemberEnd() || !key->value.IsString() || key->value.GetStringLength() != 12 ||
        memcmp(key->value.GetString(), "CrashDetails", 12) != 0)
        return nullptr;
    if (data->value.FindMember("value") == data->value.MemberEnd())
        return nullptr;
    return &data->value;
}
