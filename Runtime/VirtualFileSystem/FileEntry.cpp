/*
 * Ties a path to the handler that serves it and makes sure that an open file is closed before the
 * entry goes away or is overwritten. Construction, copying and assignment all end by attaching the
 * entry to a handler, and CloseAndRelease is the counterpart.
 */
#include "Runtime/VirtualFileSystem/FileEntry.h"

#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <cstring>

void ConvertToForwardSlashes(char* text, uint64_t length)
{
    uint64_t from = 0;
    if (length >= 2 && text[0] == '\\' && text[1] == '\\')
    {
        const void* serverEnd = memchr(text + 2, '\\', length - 2);
        if (serverEnd == nullptr)
            return;
        // For "\\srv\a\b" the server ends at index 5, so conversion starts at 6 and gives
        // "\\srv\a/b".
        from = uint64_t(static_cast<const char*>(serverEnd) - text) + 1;
    }
    for (uint64_t i = from; i < length; ++i)
    {
        if (text[i] == '\\')
            text[i] = '/';
    }
}

FileEntry::FileEntry(StringView path)
{
    m_Path[0] = '\0';
    if (path.size() > kMaxPathBytes)
    {
        m_PathTooLong = true;
        m_Error = FileError::Other;
    }
    else
    {
        if (!path.empty())
            memcpy(m_Path, path.data(), path.size());
        m_Path[path.size()] = '\0';
        ConvertToForwardSlashes(m_Path, path.size());
    }
    // The handler is chosen from the path as given, so even an entry whose path was too long has
    // one.
    GetVirtualFileSystem()->FindHandler(path)->AttachEntry(*this);
}

FileEntry::FileEntry(const FileEntry& other)
{
    CopyFrom(other);
}

FileEntry& FileEntry::operator=(const FileEntry& other)
{
    if (this == &other)
        return *this;
    CloseAndRelease();
    CopyFrom(other);
    return *this;
}

FileEntry::~FileEntry()
{
    CloseAndRelease();
}

void FileEntry::CloseAndRelease()
{
    if (m_Handler == nullptr)
        return;
    // Close needs the open file and the handler's binding, so it comes before the release.
    if (m_OpenFile != nullptr)
        m_Handler->Close(*this);
    m_Handler->ReleaseEntry(*this);
}

void FileEntry::CopyFrom(const FileEntry& other)
{
    memcpy(m_Path, other.m_Path, strlen(other.m_Path) + 1);
    m_PathTooLong = other.m_PathTooLong;
    m_Handler = other.m_Handler;
    // The copy starts closed, whatever the state of the source, and its error is set afresh below.
    m_OpenFile.reset();
    m_OpenFlags = other.m_OpenFlags;
    m_Extra = other.m_Extra;
    m_Error = m_PathTooLong ? FileError::Other : FileError::Success;
    if (m_Handler != nullptr)
        m_Handler->AttachEntry(*this);
}
