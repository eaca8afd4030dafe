#pragma once

#include "Core/StringView.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystemTypes.h"

#include <memory>

class LocalFileHandler;

// A file or folder addressed by a UTF-8 path with "/" separators; the server part of a UNC path
// ("\\server\") keeps its backslashes. The entry is bound to its handler from construction to
// destruction and keeps the error of its last operation.
//
// A path longer than kMaxPathBytes is never cut: the entry is built with an empty path, flagged,
// and every handler operation on it fails with FileError::Other (Win32 error 206 in the thread's
// slot), so a shortened path can never be acted on.
//
// Destruction and assignment close an open file, so that a forgotten Close cannot leak the
// handle. A copy never shares or takes over an open file.
class FileEntry
{
public:
    explicit FileEntry(StringView path);
    FileEntry(const FileEntry& other);
    FileEntry& operator=(const FileEntry& other);
    ~FileEntry();

    const char* GetPath() const { return m_Path; }
    bool IsPathTooLong() const { return m_PathTooLong; }
    LocalFileHandler* GetHandler() const { return m_Handler; }
    void SetHandler(LocalFileHandler* handler) { m_Handler = handler; }

    FileHandleBlock* GetOpenFile() const { return m_OpenFile.get(); }
    void AttachOpenFile(std::unique_ptr<FileHandleBlock> block) { m_OpenFile = std::move(block); }
    void ReleaseOpenFile() { m_OpenFile.reset(); }
    FileOpenFlags GetOpenFlags() const { return m_OpenFlags; }
    void SetOpenFlags(FileOpenFlags flags) { m_OpenFlags = flags; }
    uint16_t GetExtra() const { return m_Extra; }
    void SetExtra(uint16_t extra) { m_Extra = extra; }

    FileError GetError() const { return m_Error; }
    void SetError(FileError error) { m_Error = error; }

private:
    void CopyFrom(const FileEntry& other);
    void CloseAndRelease();

    char m_Path[kPathBufferBytes];
    LocalFileHandler* m_Handler = nullptr;
    std::unique_ptr<FileHandleBlock> m_OpenFile; // null while the entry is not open
    FileOpenFlags m_OpenFlags = 0;
    uint16_t m_Extra = 0; // copied with the entry, not interpreted
    FileError m_Error = FileError::Success;
    bool m_PathTooLong = false;
};

// Turns every "\" of the text into "/", except inside a leading UNC server part ("\\server\"),
// which keeps its backslashes. "\\server" alone is left unchanged.
void ConvertToForwardSlashes(char* text, uint64_t length);
