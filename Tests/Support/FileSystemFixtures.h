#pragma once

#include "Core/EngineString.h"

#include <string>
#include <vector>

// A fresh, empty folder under the system's temp folder, removed with its contents on destruction.
// Paths are UTF-8 with "/" separators, as the file system takes them.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Test-side file access straight through Win32, independent of the code under test.
void WriteTestFile(const std::string& path, const std::string& content);
std::string ReadTestFile(const std::string& path);
bool TestPathExists(const std::string& path);
bool TestFolderExists(const std::string& path);

// A test path as the code under test takes it: wide, with "\\" separators.
EngineWideString WidePath(const std::string& utf8);
// A wide path back as UTF-8.
std::string Utf8(const EngineWideString& wide);
// Plain UTF-16 and UTF-8 text through Win32, for what the tests hand to and read from Win32 calls.
std::string Narrow(const std::wstring& wide);
std::wstring Widen(const std::string& text);

// Collects every log line while it lives and keeps them away from standard output.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    const std::vector<std::string>& Lines() const;
};

// How CreateFolderLink made its link.
enum class FolderLinkKind
{
    None,        // the system offers no way to make one
    Junction,    // a mount-point reparse point made with FSCTL_SET_REPARSE_POINT
    UnixSymlink, // under Wine, which has no reparse points: a symbolic link on the host, which
                 // Wine reports as a reparse-point folder
};

FolderLinkKind CreateFolderLink(const std::string& link, const std::string& target);
// Removes a link that CreateFolderLink made, never its target's contents.
void RemoveFolderLink(const std::string& link, FolderLinkKind kind);

bool IsRunningUnderWine();
// The host path of a Windows path under Wine; empty elsewhere.
std::string GetHostPath(const std::string& path);
// Under Wine, starts a host program (host path, arguments as one command-line text) without
// waiting for it: Wine gives no handle to a host process, so the caller watches for its effect.
bool StartHostProgram(const std::string& program, const std::string& arguments);
