/*
 * Walks one folder of waiting crash files, uploads those that fit, and deletes or rewrites each of
 * them afterwards. ProcessPendingQVRFiles drives the pass: it loads the fallback header once,
 * lists the names, then takes a file through size check, read, shape check, header repair and
 * upload. One unshared handle is held from the first read to the deletion or rewrite, so no other
 * process can open the file in between. The repaired text, not the bytes on disk, is uploaded and,
 * on failure, annotated and written back. The original bytes stay in memory as the way back from a
 * broken write.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingQVRFiles.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "CrashReporting/CrashDetailsData.h"
#include "CrashReporting/QVRMetricsHeader.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashUploader.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRReportWriter.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace
{
constexpr DWORD kSharingRetryMs = 50;
// Three attempts with a pause between them sleep for at most 100 ms; after that the pass goes on
// without a fallback.
constexpr int kFallbackOpenAttempts = 3;
// Keeps one ReadFile request within its 32-bit length parameter; a longer file is read in several
// pieces.
constexpr uint32_t kMaxReadPiece = 0x40000000;

FileWriteFunction g_PendingQVRWrite = WriteFileOnce; // main thread only

const char* FindLineEnd(const EngineString& content)
{
    // Null stands for both empty content and content without a line end. The search goes by
    // length, so a zero byte in the text does not stop it.
    return content.empty() ? nullptr : static_cast<const char*>(memchr(content.c_str(), '\n', content.size()));
}

bool HeaderLineIsValid(const EngineString& content)
{
    const char* newline = FindLineEnd(content);
    if (newline == nullptr)
        return false;
    QVRMetricsHeader header;
    // Parses just the bytes before the line end, so the event behind it has no say in the verdict.
    QVRMetricsHeader::Parse(content.c_str(), uint64_t(newline - content.c_str()), header);
    return header.IsValid();
}

EngineString ToText(const dynamic_array<uint8_t>& bytes)
{
    return EngineString(reinterpret_cast<const char*>(bytes.data()), bytes.size(), kMemString);
}

bool WriteAllFromStart(HANDLE file, const void* data, uint64_t size, FileWriteFunction write)
{
    // The write call takes a 32-bit size, so longer text is refused before the file is touched. A
    // seek to 0 returns 0 on success, so the error value is unambiguous here.
    if (size > UINT32_MAX || SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return false;
    uint32_t written = 0;
    // A short write can report success with a smaller count, hence both tests. After a full write
    // the file pointer stands right behind the last byte, and RewritePendingFile cuts the file
    // there.
    return write(file, data, uint32_t(size), &written) && written == size;
}
} // namespace

EngineWideString GetPendingQVRFolder()
{
    EngineWideString folder = GetTempFolder();
    folder.append(L"VeltoQVRCrashes\\");
    return folder;
}

void SetPendingQVRWriteFunction(FileWriteFunction write)
{
    g_PendingQVRWrite = write != nullptr ? write : WriteFileOnce;
}

void ListPendingQVRFiles(const EngineWideString& folder, dynamic_array<EngineWideString>& out)
{
    EngineWideString pattern = folder;
    pattern.append(L"*");
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    // A missing folder ends here as well, with out left as it was.
    if (find == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const size_t length = wcslen(entry.cFileName);
        // The length test keeps the pointer inside the name: a 3-character name is not compared,
        // while "x.tmp" (5) is compared from offset 1.
        const bool isTemporary = length > 3 && wcscmp(entry.cFileName + length - 4, L".tmp") == 0;
        // "." and ".." carry the directory attribute, so this test drops them too.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || wcscmp(entry.cFileName, L".header") == 0 ||
            isTemporary)
            continue;
        EngineWideString path = folder;
        path.append(entry.cFileName);
        out.push_back(path);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

bool LoadFallbackHeader(const EngineString& path, EngineString& out)
{
    const EngineWideString widePath = ConvertUtf8ToWide(path);
    ScopedHandle file;
    for (int attempt = 1; attempt <= kFallbackOpenAttempts; ++attempt)
    {
        HANDLE opened = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        // Taken before Reset, which may close a handle and so change the thread's last error.
        const DWORD error = GetLastError();
        file.Reset(opened);
        // Only a sharing violation is likely to pass by itself; a missing file or denied access
        // ends the loop at once.
        if (file.IsValid() || error != ERROR_SHARING_VIOLATION)
            break;
        if (attempt < kFallbackOpenAttempts)
            Sleep(kSharingRetryMs);
    }
    LARGE_INTEGER size;
    if (!file.IsValid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 ||
        uint64_t(size.QuadPart) > kMaxWholeFileBytes)
        return false;
    if (SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return false;
    dynamic_array<uint8_t> bytes(kMemFormatScratch);
    bytes.resize(uint64_t(size.QuadPart));
    uint64_t done = 0;
    // ReadFile may deliver less than asked, so each round continues at done. Zero bytes before the
    // measured size is reached counts as failure, which also keeps the loop from running forever.
    while (done < bytes.size())
    {
        const uint64_t left = bytes.size() - done;
        DWORD got = 0;
        if (!ReadFile(file.Get(), bytes.data() + done, DWORD(left < kMaxReadPiece ? left : kMaxReadPiece), &got,
                      nullptr) ||
            got == 0)
            return false;
        done += got;
    }
    // Filled before the header is checked: after a false return out may hold an invalid header, so
    // callers must go by the result.
    out = ToText(bytes);
    QVRMetricsHeader header;
    QVRMetricsHeader::Parse(out.c_str(), out.size(), header);
    if (!header.IsValid())
    {
        LogPrintf("QVR: Fallback header at %s is invalid, cannot patch\n", path.c_str());
        return false;
    }
    LogPrintf("QVR: Valid fallback header loaded from %s\n", path.c_str());
    return true;
}

EngineString PatchMetricsHeader(const EngineString& content, const EngineString& fallback)
{
    const char* newline = FindLineEnd(content);
    if (newline == nullptr)
        return EngineString(kMemString);
    const uint64_t headerLength = uint64_t(newline - content.c_str());
    EngineString result(kMemString);

    JSONDocument own;
    own.Parse(content.c_str(), headerLength);
    JSONDocument repaired;
    repaired.Parse(fallback.c_str(), fallback.size());
    bool merged = false;
    // The merge needs two readable JSON objects. A header too damaged to parse is not an error:
    // the fallback then replaces it as it stands.
    if (!own.HasParseError() && own.IsObject() && !repaired.HasParseError() && repaired.IsObject())
    {
        auto runmode = own.FindMember("runmode");
        auto target = repaired.FindMember("runmode");
        if (runmode != own.MemberEnd() && runmode->value.IsString() && runmode->value.GetStringLength() > 0 &&
            target != repaired.MemberEnd())
        {
            // The string is copied with the allocator of the document it joins. If the file says
            // "a" and the fallback says "b", the result has the fallback's fields with "a" as its
            // runmode.
            target->value.SetString(runmode->value.GetString(), runmode->value.GetStringLength(),
                                    repaired.GetAllocator());
            WriteCompactJSON(repaired, result);
            merged = true;
        }
    }
    if (!merged)
        result = fallback;
    // Continues from the line end itself, so the separator is kept: with a 120-byte header in 500
    // bytes of content, 380 bytes starting with "\n" are appended.
    result.append(newline, content.size() - headerLength);
    return result;
}

bool IsQVRCrashFileShape(const EngineString& content)
{
    const char* newline = FindLineEnd(content);
    if (newline == nullptr)
        return false;
    JSONDocument event;
    // Parsing may start at the "\n" because JSON skips it as white space.
    event.Parse(newline, content.size() - uint64_t(newline - content.c_str()));
    return !event.HasParseError() && FindCrashDetailsEventData(event) != nullptr;
}

EngineString AnnotateUploadErrors(const EngineString& content, const HttpResult& result)
{
    const char* newline = FindLineEnd(content);
    if (newline == nullptr)
        return content;
    const uint64_t headerLength = uint64_t(newline - content.c_str());
    JSONDocument event;
    event.Parse(newline, content.size() - headerLength);
    if (event.HasParseError())
        return content;
    JSONValue* data = FindCrashDetailsEventData(event);
    if (data == nullptr)
        return content;
    JSONValue& value = data->FindMember("value")->value;
    if (!value.IsString())
        return content;

    // The record is JSON text inside a string value of the event, so it is parsed, extended and
    // written back as a document of its own. If that text cannot be parsed, a fresh record takes
    // its place, holding just the error keys added here.
    CrashDetailsData record;
    JSONRead reader(value.GetString(), value.GetStringLength());
    if (reader.HasParseError())
        record.AddError(EngineString("malformed_crash_json", kMemString));
    else
        record.Transfer(reader);

    if (result.status == HttpResult::kInvalidMetricsHeader)
        record.AddError(EngineString("invalid_metrics_header", kMemString));
    else if (result.status != HttpResult::kSuccess)
        record.AddError(Format("upload:%d", int(result.status)));
    // Status, HTTP code and system error are tested separately, so one failure can leave several
    // keys. HTTP 503 adds "upload_http:503"; 0 (no HTTP code) and 200 to 299 add nothing.
    if (result.http != 0 && (result.http < 200 || result.http > 299))
        record.AddError(Format("upload_http:%lu", (unsigned long)result.http));
    if (result.win32 != 0)
        record.AddError(Format("upload_win32:%lu", (unsigned long)result.win32));

    JSONWrite writer;
    record.Transfer(writer);
    EngineString recordText(kMemString);
    writer.OutputToString(recordText);
    value.SetString(recordText.c_str(), rapidjson::SizeType(recordText.size()), event.GetAllocator());

    // One byte more than the header takes the line end along. The header is copied byte for byte,
    // while the event is serialized anew and may differ in spacing.
    EngineString annotated(content.c_str(), headerLength + 1, kMemString);
    EngineString eventText(kMemString);
    WriteCompactJSON(event, eventText);
    annotated.append(eventText);
    return annotated;
}

bool RewritePendingFile(void* file, const EngineString& text, const dynamic_array<uint8_t>& original,
                        FileWriteFunction write)
{
    bool rewritten = WriteAllFromStart(file, text.c_str(), text.size(), write);
    if (!rewritten)
    {
        // What is on disk now may be part of each version: the original goes back whole first.
        LogPrintf("QVR: Rewriting a pending crash file failed (error %lu); its previous content is restored\n",
                  GetLastError());
        // If this fails too, the function leaves without cutting the file: the pointer's position
        // is then uncertain, and a cut there could drop bytes that are still good.
        if (!WriteAllFromStart(file, original.data(), original.size(), write))
        {
            LogPrintf("QVR: Restoring a pending crash file failed (error %lu)\n", GetLastError());
            return false;
        }
    }
    // Cuts at the file pointer, where the last full write ended. New text of 900 bytes over an old
    // 1000 leaves 900; an attempt that broke off at 950 over an original of 800 is restored and
    // cut back to 800. In the second case the result is still false.
    SetEndOfFile(file);
    FlushFileBuffers(file);
    return rewritten;
}

void ProcessPendingQVRFiles(const EngineWideString& folder)
{
    const EngineString folderText = ConvertWideToUtf8(folder.c_str());
    EngineString fallbackPath = folderText;
    fallbackPath.append(".header");
    EngineString fallback(kMemString);
    // A missing or invalid fallback does not stop the pass; files are then uploaded with the
    // header they have.
    const bool haveFallback = LoadFallbackHeader(fallbackPath, fallback);

    dynamic_array<EngineWideString> files(kMemFormatScratch);
    // The names are collected before the first file is touched, so deletions cannot disturb the
    // search.
    ListPendingQVRFiles(folder, files);
    LogPrintf("Found %u pending QVR crash files\n", unsigned(files.size()));
    for (const EngineWideString& path : files)
    {
        const EngineString pathText = ConvertWideToUtf8(path.c_str());
        // Write access serves the rewrite and DELETE serves the disposition call below. A file
        // that cannot be opened this way is left for a later run.
        ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid())
        {
            LogPrintf("QVR: Skipping \"%s\" (in use by another process)\n", pathText.c_str());
            continue;
        }
        // A file past the read cap stays where it is, but not without a word: it is skipped on
        // every run.
        LARGE_INTEGER size;
        if (GetFileSizeEx(file.Get(), &size) && uint64_t(size.QuadPart) > kMaxWholeFileBytes)
        {
            LogPrintf("QVR: Skipping \"%s\" (%llu bytes, more than the %llu a crash file may hold)\n", pathText.c_str(),
                      (unsigned long long)size.QuadPart, (unsigned long long)kMaxWholeFileBytes);
            continue;
        }
        dynamic_array<uint8_t> original(kMemFormatScratch);
        if (!ReadWholeFile(file.Get(), original) || original.empty())
            continue;
        EngineString content = ToText(original);
        // Must come before the upload and the rewrite, since it is what keeps foreign files in the
        // folder from being sent or changed.
        if (!IsQVRCrashFileShape(content))
        {
            LogPrintf("QVR: Skipping \"%s\" (not a QVR crash file)\n", pathText.c_str());
            continue;
        }
        if (haveFallback && !HeaderLineIsValid(content))
        {
            EngineString patched = PatchMetricsHeader(content, fallback);
            if (!patched.empty())
            {
                LogPrintf("QVR: Patched invalid header in \"%s\" with fallback\n", pathText.c_str());
                content = patched;
            }
        }

        // From here on content may be the patched text. A failed upload writes that text back, so
        // the repair is kept for later runs.
        HttpResult result;
        if (QVRCrashUploader::UploadContent(content.c_str(), content.size(), result))
        {
            // Marks the file for deletion through the handle already held; it disappears once that
            // handle closes at the end of this round. Deleting by path would first need the handle
            // closed, leaving a gap for another process.
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            if (!SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition))
                LogPrintf("QVR: \"%s\" was uploaded but cannot be deleted (error %lu)\n", pathText.c_str(),
                          GetLastError());
        }
        else
            RewritePendingFile(file.Get(), AnnotateUploadErrors(content, result), original, g_PendingQVRWrite);
    }
}
