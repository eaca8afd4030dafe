/*
 * Picks the folders that crash output goes to, makes unused names inside them, and reads or writes
 * whole files through Win32 calls. The temp folder is the fallback both for the LocalLow lookup
 * and for creating a crash folder, and it comes back empty when Windows gives no usable path. Path
 * splitting rests on one backward search that answers -1 for no match, so its callers test the
 * sign before using the result as an unsigned offset. Copy targets get a counter in their name
 * only when a file already has the plain one.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"

#include "Core/Win32Utility.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>

namespace
{
// SHGetFolderPathW is not told the buffer's size and expects room for MAX_PATH (260) units, so
// this must not drop below that.
constexpr DWORD kMaxTempPathUnits = 261;

int64_t FindLastOf(const EngineWideString& text, const wchar_t* characters)
{
    // The index stays one past the unit being tested, so the unsigned counter stops at 0 instead
    // of wrapping.
    for (uint64_t i = text.size(); i > 0; --i)
    {
        if (wcschr(characters, text[i - 1]) != nullptr)
            return int64_t(i - 1);
    }
    return -1;
}

// Nothing is checked here: from + count must not exceed the text's size. The result takes over the
// text's memory label.
EngineWideString Substring(const EngineWideString& text, uint64_t from, uint64_t count)
{
    return EngineWideString(text.c_str() + from, count, text.label());
}

bool IsExistingFile(const wchar_t* path)
{
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsExistingFolder(const wchar_t* path)
{
    DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder counts as made only when it is there afterwards: SHCreateDirectoryExW can answer
// success for a path too long to create, and "already exists" can name a file of that name.
bool CreateFolderTree(const EngineWideString& path)
{
    int result = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    const bool accepted = result == ERROR_SUCCESS || result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS;
    return accepted && IsExistingFolder(path.c_str());
}

using GetKnownFolderPathFunction = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
using GetFolderPathFunction = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

template <typename Function>
Function LookUp(HMODULE module, const char* name)
{
    // A missing export stays null through both casts, which is what lets the caller choose a
    // function by testing the result.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Starts from the temp folder and replaces it only on a confirmed, non-empty answer.
// SHGetFolderPathW is tried only when SHGetKnownFolderPath is not exported; a failed call to the
// latter leaves the temp folder in place.
EngineWideString FindLocalAppDataLowFolder()
{
    EngineWideString folder = GetTempFolder();
    HMODULE shell32 = LoadLibraryA("Shell32.dll");
    if (shell32 == nullptr)
        return folder;
    if (auto getKnownFolder = LookUp<GetKnownFolderPathFunction>(shell32, "SHGetKnownFolderPath"))
    {
        PWSTR path = nullptr;
        if (SUCCEEDED(getKnownFolder(FOLDERID_LocalAppDataLow, 0, nullptr, &path)) && path != nullptr && path[0] != 0)
            folder = EngineWideString(path);
        // The shell allocates this path and the caller has to free it whether or not the call
        // succeeded; null is accepted. It must come after the string is built from it.
        CoTaskMemFree(path);
    }
    else if (auto getFolder = LookUp<GetFolderPathFunction>(shell32, "SHGetFolderPathW"))
    {
        wchar_t path[kMaxTempPathUnits] = {};
        HRESULT result = getFolder(nullptr, CSIDL_APPDATA, nullptr, 0, path);
        // S_FALSE counts as success in a plain sign test but means that the folder does not exist,
        // so it is ruled out separately.
        if (result >= 0 && result != S_FALSE && path[0] != 0)
            folder = EngineWideString(path);
    }
    FreeLibrary(shell32);
    return folder;
}
} // namespace

EngineWideString GetTempFolder()
{
    wchar_t buffer[kMaxTempPathUnits] = {};
    DWORD length = GetTempPathW(kMaxTempPathUnits, buffer);
    // On success the length leaves out the terminator, so it is at most 260. A larger value is the
    // size that would have been needed, and the buffer then holds no path.
    if (length == 0 || length >= kMaxTempPathUnits)
        return EngineWideString();
    return EngineWideString(buffer, length, kMemString);
}

EngineWideString GetLocalAppDataLowFolder()
{
    // Computed on the main thread before any other thread asks, and kept until exit.
    static const EngineWideString folder = FindLocalAppDataLowFolder();
    return folder;
}

EngineWideString GetDirectoryPart(const EngineWideString& path)
{
    int64_t separator = FindLastOf(path, L"\\/");
    if (separator < 0)
        return EngineWideString(path.label());
    // The separator itself is kept: for "C:\logs\a.txt" it is at index 7, so 8 units give
    // "C:\logs\".
    return Substring(path, 0, uint64_t(separator + 1));
}

EngineWideString GetMetaFilePath(const EngineWideString& path)
{
    int64_t dot = FindLastOf(path, L".");
    EngineWideString out = dot < 0 ? EngineWideString(path) : Substring(path, 0, uint64_t(dot));
    out.append(L".meta");
    return out;
}

bool FileExists(const EngineWideString& path)
{
    return IsExistingFile(path.c_str());
}

// Always adds a counter, even when path itself is free, so callers test that first. "error.log"
// becomes "error001.log", or "error002.log" if that is taken; in "C:\v1.2\log" the last match is
// the backslash, so the counter goes at the end and gives "log001".
void MakeUniqueFileName(EngineWideString& path)
{
    // The extension is the file name's own: a "." in a folder name is no extension.
    int64_t dot = FindLastOf(path, L".\\/");
    if (dot >= 0 && path[uint64_t(dot)] != L'.')
        dot = -1;
    EngineWideString stem = dot < 0 ? EngineWideString(path) : Substring(path, 0, uint64_t(dot));
    EngineWideString extension =
        dot < 0 ? EngineWideString() : Substring(path, uint64_t(dot), path.size() - uint64_t(dot));
    // Past 999 the counter simply grows wider; the name stays unique.
    for (uint64_t counter = 1;; ++counter)
    {
        wchar_t digits[32];
        swprintf(digits, 32, L"%03llu", static_cast<unsigned long long>(counter));
        EngineWideString candidate = stem;
        candidate.append(digits);
        candidate.append(extension);
        if (!IsExistingFile(candidate.c_str()))
        {
            path = candidate;
            return;
        }
    }
}

// With folder "C:\out", the source "D:/game/save.dat" gives "C:\out\save.dat", or
// "C:\out\save001.dat" when a file of that name exists.
EngineWideString GetCopyTargetPath(const EngineWideString& folder, const EngineWideString& source)
{
    EngineWideString normalised = source;
    wchar_t* units = normalised.data_writable();
    for (uint64_t i = 0; i < normalised.size(); ++i)
    {
        if (units[i] == L'/')
            units[i] = L'\\';
    }
    int64_t separator = FindLastOf(normalised, L"\\/");
    uint64_t nameStart = separator < 0 ? 0 : uint64_t(separator + 1);
    EngineWideString target = folder;
    target.append(L"\\");
    target.append(normalised.c_str() + nameStart, normalised.size() - nameStart);
    if (IsExistingFile(target.c_str()))
        MakeUniqueFileName(target);
    return target;
}

EngineWideString GetUtcTimestampString()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    wchar_t buffer[512];
    // Fixed-width fields from the largest unit down make the names sort by time; 07:08:09.012 ends
    // the name as "070809012".
    swprintf(buffer, 512, L"%04d-%02d-%02d_%02d%02d%02d%03d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
             now.wSecond, now.wMilliseconds);
    return EngineWideString(buffer);
}

bool CreateCrashFolder(const EngineWideString& base, EngineWideString& out)
{
    EngineWideString suffix(L"\\Crash_");
    // The time is read once, so both attempts use the same folder name.
    suffix.append(GetUtcTimestampString());
    // With an empty base the suffix alone would name a folder at the root of the current drive.
    if (!base.empty())
    {
        out = base;
        out.append(suffix);
        if (CreateFolderTree(out))
            return true;
    }
    out = GetTempFolder();
    out.append(suffix);
    return CreateFolderTree(out);
}

bool ReadWholeFile(const EngineWideString& path, dynamic_array<uint8_t>& bytes, uint64_t maxBytes)
{
    // Share mode 0 makes the open fail while another handle has the file open for reading or
    // writing. In that case bytes keeps its old contents, as only the overload below clears it.
    ScopedHandle file(
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
        return false;
    return ReadWholeFile(file.Get(), bytes, maxBytes);
}

// The handle stays open and belongs to the caller; after a full read its file pointer is at the
// end. On failure bytes is empty.
bool ReadWholeFile(void* fileHandle, dynamic_array<uint8_t>& bytes, uint64_t maxBytes)
{
    bytes = dynamic_array<uint8_t>(bytes.label());
    LARGE_INTEGER size;
    // The limit is tested before the array is sized, so an oversized file costs no allocation.
    if (!GetFileSizeEx(fileHandle, &size) || size.QuadPart < 0 || uint64_t(size.QuadPart) > maxBytes)
        return false;
    if (size.QuadPart == 0)
        return true;
    LARGE_INTEGER start{};
    // The caller may have moved the file pointer already, and the size counts from the beginning.
    if (!SetFilePointerEx(fileHandle, start, nullptr, FILE_BEGIN))
        return false;
    uint64_t total = uint64_t(size.QuadPart);
    bytes.resize_uninitialized(total);
    uint64_t done = 0;
    // ReadFile takes a 32-bit count and may return less than asked, hence the loop. Getting 0
    // bytes before the total means the file has shrunk; the array is then dropped, so its
    // uninitialised tail is not handed out.
    while (done < total)
    {
        DWORD ask = DWORD(std::min<uint64_t>(total - done, 0xFFFFFFFFu));
        DWORD got = 0;
        if (!ReadFile(fileHandle, bytes.data() + done, ask, &got, nullptr) || got == 0)
        {
            bytes = dynamic_array<uint8_t>(bytes.label());
            return false;
        }
        done += got;
    }
    return true;
}

bool WriteWholeFile(const EngineWideString& path, const char* data, uint64_t size)
{
    // One WriteFile takes a 32-bit count: a larger text is refused before anything on disk changes.
    if (size > 0xFFFFFFFFu)
        return false;
    EngineWideString folder = GetDirectoryPart(path);
    // The result can be ignored: if the folder is still missing, CreateFileW fails and that is
    // reported.
    if (!folder.empty())
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // CREATE_ALWAYS empties an existing file at once, so its old contents are lost even if the
    // write then fails.
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
        return false;
    DWORD written = 0;
    if (WriteFile(file.Get(), data, DWORD(size), &written, nullptr) && written == size)
        return true;
    // A reader must never take a cut file for a whole one.
    file.Reset();
    // The file was opened without delete sharing, so deletion would fail if the handle were still
    // open.
    DeleteFileW(path.c_str());
    return false;
}

bool WriteWholeFile(const EngineWideString& path, const EngineString& text)
{
    return WriteWholeFile(path, text.c_str(), text.size());
}
