/*
 * Gives tests a temporary folder, file helpers, log capture, string conversions and folder links,
 * using mostly direct Win32 calls so that the results do not depend on the file handler under
 * test. Paths come in as UTF-8 with forward slashes and pass through ToWide before reaching Win32.
 * Folder links are made as junctions where possible and otherwise, under Wine, as symlinks by a
 * host program whose effect has to be polled for. Captured log lines sit in one global list, so
 * only one LogCapture can usefully be alive at a time.
 */
#include "Tests/Support/FileSystemFixtures.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>

namespace
{
std::wstring ToWideText(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    // The first call only measures, the second fills the buffer. Passing the exact byte count
    // leaves the terminator out of the length; empty text returns earlier because a count of zero
    // is an error for this function.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

// A test path in Win32 form; a long drive path gets the "\\?\" form.
std::wstring ToWide(const std::string& utf8)
{
    std::wstring wide = ToWideText(utf8);
    for (wchar_t& c : wide)
    {
        if (c == L'/')
            c = L'\\';
    }
    // MAX_PATH - 12 is 248, the length at which CreateDirectoryW stops accepting a plain path. The
    // colon test limits the prefix to drive paths, so relative, UNC and already prefixed paths
    // pass through unchanged.
    if (wide.size() >= MAX_PATH - 12 && wide.size() > 2 && wide[1] == L':')
        wide = L"\\\\?\\" + wide;
    return wide;
}

std::string ToUtf8(const wchar_t* wide)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // With -1 the length includes the terminator, so the string is made one shorter and the final
    // null lands on the string's own terminator. A failed conversion gives 0 and thus an empty
    // string.
    std::string utf8(size_t(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    for (char& c : utf8)
    {
        if (c == '\\')
            c = '/';
    }
    return utf8;
}

// Removes a tree given in "\\?\" form, so that paths of any length go. Folder links are removed
// (where the system can), never entered.
void RemoveTree(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        // DeleteFileW fails on a read-only file, and tests do leave such files, so the attributes
        // are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    // A folder with a reparse point may lead outside the tree. Skipping the walk leaves the
    // target's content alone, and RemoveDirectoryW below then takes only the link.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE)
        {
            do
            {
                if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
                    RemoveTree(path + L"\\" + found.cFileName);
            } while (FindNextFileW(search, &found));
            // The search handle must be closed before the folder is removed, since an open search
            // keeps the directory in use.
            FindClose(search);
        }
    }
    RemoveDirectoryW(path.c_str());
}

std::vector<std::string> g_CapturedLines; // written by the capture callback on the test's thread

bool CaptureLine(int type, const char* text, int length)
{
    // The line is copied with its given length, so the text needs no terminator and may be reused
    // by the logger afterwards.
    g_CapturedLines.emplace_back(text, size_t(length));
    return false;
}

using WineUnixFileName = char*(CDECL*)(const wchar_t*);
using WineDosFileName = wchar_t*(CDECL*)(const char*);

// Runs a host program under Wine. Wine gives no waitable handle for it, so the caller polls for
// the effect.
bool RunHostProgram(const std::string& program, const std::string& arguments)
{
    // Only Wine's kernel32.dll exports this function. On Windows the lookup gives null and the
    // function returns false without starting anything.
    auto toDos = reinterpret_cast<WineDosFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr)
        return false;
    wchar_t* dosProgram = toDos(program.c_str());
    if (dosProgram == nullptr)
        return false;
    std::wstring commandLine = L"\"" + std::wstring(dosProgram) + L"\" " + ToWideText(arguments);
    // Wine allocates the returned name on the process heap and leaves freeing it to the caller;
    // the command line already holds a copy.
    HeapFree(GetProcessHeap(), 0, dosProgram);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, hence the modifiable buffer. True from this
    // function means that the program was started, not that it finished or succeeded.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    ScopedHandle thread(process.hThread);
    ScopedHandle child(process.hProcess);
    return true;
}

template <typename Condition>
bool WaitFor(Condition condition)
{
    // 500 rounds of 10 ms give the condition at least about five seconds. The check after the loop
    // catches a change during the last sleep.
    for (int i = 0; i < 500; ++i)
    {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

bool IsReparseFolder(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The reparse data of a mount point: tag, sizes, then the substitute and print names.
struct MountPointReparseBuffer
{
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    // Offsets and lengths are in bytes, not characters. Offsets count from the start of names, and
    // lengths leave out the terminating null.
    WORD substituteNameOffset;
    WORD substituteNameLength;
    WORD printNameOffset;
    WORD printNameLength;
    // Only the first element is declared; both names follow in the larger buffer that
    // CreateJunction allocates.
    WCHAR names[1];
};
constexpr DWORD kMountPointTag = 0xA0000003;

// Turns a newly made empty folder into a mount point for target, which must be an absolute path.
// It fails if link already exists, and on a later failure removes the folder it made.
bool CreateJunction(const std::string& link, const std::string& target)
{
    const std::wstring linkPath = ToWide(link);
    const std::wstring targetPath = ToWide(target);
    if (!CreateDirectoryW(linkPath.c_str(), nullptr))
        return false;
    // Opening a directory needs the backup flag, and the reparse flag makes the handle refer to
    // the folder itself instead of following a link.
    ScopedHandle folder(CreateFileW(linkPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    bool made = false;
    if (folder.IsValid())
    {
        const std::wstring substitute = L"\\??\\" + targetPath;
        // The vector starts zeroed, which leaves reserved and substituteNameOffset at 0 without
        // setting them. The extra 2 is room for one terminator after each name.
        std::vector<char> buffer(sizeof(MountPointReparseBuffer) +
                                 (substitute.size() + targetPath.size() + 2) * sizeof(WCHAR));
        auto* data = reinterpret_cast<MountPointReparseBuffer*>(buffer.data());
        data->tag = kMountPointTag;
        data->substituteNameLength = WORD(substitute.size() * sizeof(WCHAR));
        data->printNameOffset = WORD(data->substituteNameLength + sizeof(WCHAR));
        data->printNameLength = WORD(targetPath.size() * sizeof(WCHAR));
        memcpy(data->names, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
        memcpy(reinterpret_cast<char*>(data->names) + data->printNameOffset, targetPath.c_str(),
               (targetPath.size() + 1) * sizeof(WCHAR));
        // The 8 stands for the four WORD fields before names. For the target "C:\t", the
        // substitute name takes 16 bytes, the print name starts at 18 and takes 8, so dataLength
        // is 8 + 18 + 8 + 2 = 36. The request below adds 8 more for the tag, dataLength and
        // reserved.
        data->dataLength = WORD(8 + data->printNameOffset + data->printNameLength + sizeof(WCHAR));
        DWORD returned = 0;
        made = DeviceIoControl(folder.Get(), FSCTL_SET_REPARSE_POINT, data, 8 + data->dataLength, nullptr, 0, &returned,
                               nullptr) != 0;
        // The handle was opened without sharing, so it has to be closed before RemoveDirectoryW
        // can remove the folder after a failure.
        folder.Reset();
    }
    if (!made)
        RemoveDirectoryW(linkPath.c_str());
    return made && IsReparseFolder(link);
}
} // namespace

TemporaryFolder::TemporaryFolder()
{
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::string base = ToUtf8(temp);
    // GetTempPathW ends its result with a separator, while the name below brings its own:
    // "C:/Temp/" becomes "C:/Temp" and then "C:/Temp/VeltoTest_42_0" for process 42.
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    for (;;)
    {
        m_Path = base + "/VeltoTest_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
        // The process id separates parallel runs and the shared counter separates folders within
        // one run. If a name is still taken, by a leftover folder for instance, creation fails and
        // the next number is tried.
        if (CreateDirectoryW(ToWide(m_Path).c_str(), nullptr))
            break;
    }
}

TemporaryFolder::~TemporaryFolder()
{
    // The prefix goes on even though the folder's own path is short, because RemoveTree appends
    // names to it and nested paths may pass the length limit.
    RemoveTree(L"\\\\?\\" + ToWide(m_Path));
}

void WriteTestFile(const std::string& path, const std::string& content)
{
    // Creates the file or empties an existing one. A failure is not reported here; a test notices
    // it through its later checks.
    ScopedHandle file(CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.IsValid())
        return;
    DWORD written = 0;
    WriteFile(file.Get(), content.data(), DWORD(content.size()), &written, nullptr);
}

std::string ReadTestFile(const std::string& path)
{
    // Sharing both reading and writing lets a test look at a file that another handle still has
    // open for writing, provided that handle shares reading too.
    ScopedHandle file(CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    // The marker text lets a comparison tell a file that could not be opened from one that is
    // empty.
    if (!file.IsValid())
        return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    // At the end of the file ReadFile still succeeds but returns zero bytes, so both conditions
    // are needed to stop.
    while (ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    return content;
}

bool TestPathExists(const std::string& path)
{
    return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool TestFolderExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

LogCapture::LogCapture()
{
    // Lines from an earlier capture are dropped before the callback is installed. They are not
    // cleared on destruction, and the reference from Lines() always shows the one shared list.
    g_CapturedLines.clear();
    SetLogOutputCallback(&CaptureLine);
}

LogCapture::~LogCapture()
{
    SetLogOutputCallback(nullptr);
}

const std::vector<std::string>& LogCapture::Lines() const
{
    return g_CapturedLines;
}

bool IsRunningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Gives the Unix path behind a Windows path, or an empty string when Wine's function is absent or
// cannot translate it.
std::string GetHostPath(const std::string& path)
{
    auto toUnix = reinterpret_cast<WineUnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr)
        return std::string();
    char* unixPath = toUnix(ToWide(path).c_str());
    if (unixPath == nullptr)
        return std::string();
    std::string result(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
}

FolderLinkKind CreateFolderLink(const std::string& link, const std::string& target)
{
    if (CreateJunction(link, target))
        return FolderLinkKind::Junction;
    if (!IsRunningUnderWine())
        return FolderLinkKind::None;
    const std::string hostTarget = GetHostPath(target);
    const std::string hostLink = GetHostPath(link);
    // Each path is quoted so that spaces do not split it into several arguments for ln.
    if (hostTarget.empty() || hostLink.empty() ||
        !RunHostProgram("/bin/ln", "-s \"" + hostTarget + "\" \"" + hostLink + "\""))
        return FolderLinkKind::None;
    // The link appears some time after ln was started, so success is decided by polling for a
    // reparse folder.
    return WaitFor([&] { return IsReparseFolder(link); }) ? FolderLinkKind::UnixSymlink : FolderLinkKind::None;
}

void RemoveFolderLink(const std::string& link, FolderLinkKind kind)
{
    if (kind == FolderLinkKind::Junction)
    {
        // On a junction this removes the link and leaves the target folder and its files in place.
        RemoveDirectoryW(ToWide(link).c_str());
        return;
    }
    if (kind == FolderLinkKind::UnixSymlink && TestPathExists(link))
    {
        // rm without -r removes the link and can never touch what it points at.
        if (RunHostProgram("/bin/rm", "-f \"" + GetHostPath(link) + "\""))
            WaitFor([&] { return !TestPathExists(link); });
    }
}

bool StartHostProgram(const std::string& program, const std::string& arguments)
{
    return RunHostProgram(program, arguments);
}

// Converts slashes like ToWide but never adds the "\\?\" prefix, whatever the length.
EngineWideString WidePath(const std::string& utf8)
{
    std::string windows = utf8;
    for (char& c : windows)
        if (c == '/')
            c = '\\';
    EngineWideString wide;
    ConvertUtf8ToWide(StringView(windows.data(), windows.size()), wide);
    return wide;
}

std::string Utf8(const EngineWideString& wide)
{
    EngineString utf8;
    ConvertWideToUtf8(wide.c_str(), wide.size(), utf8);
    return utf8.c_str();
}

// Takes the length from the string, so embedded nulls are kept and no terminator is counted.
// Unlike ToUtf8 it leaves backslashes alone.
std::string Narrow(const std::wstring& wide)
{
    int units = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(units), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), out.data(), units, nullptr, nullptr);
    return out;
}

// The reverse of Narrow. It changes neither slashes nor prefix, so it suits any text, while ToWide
// is meant for paths.
std::wstring Widen(const std::string& text)
{
    int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), units);
    return out;
}
