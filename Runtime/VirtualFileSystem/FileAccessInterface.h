#pragma once

#include "Runtime/VirtualFileSystem/VirtualFileSystemTypes.h"

#include <cstdint>

class FileEntry;

// The operations on open files that every file handler provides. Reads and writes are positioned
// at the entry's own position; the Win32 file pointer is never used for them.
class FileAccessInterface
{
public:
    virtual ~FileAccessInterface() = default;

    // mode outside FileOpenMode binds the entry without opening a file. Records.
    virtual bool Open(FileEntry& entry, FileOpenMode mode, uint32_t unused, FileOpenFlags flags) = 0;
    // Needs kFileOpenPositioned. Reading at or beyond the end gives false.
    virtual bool Read(FileEntry& entry, uint64_t count, void* buffer, uint64_t* read, int32_t unused) = 0;
    virtual bool ReadAt(FileEntry& entry, uint64_t offset, uint64_t count, void* buffer, uint64_t* read,
                        int32_t unused) = 0;
    virtual void DefaultNoOp() {}
    virtual uint64_t DefaultZeroValue() { return 0; }
    // Without kFileOpenPositioned the position is unknown and the write appends.
    virtual bool Write(FileEntry& entry, uint64_t count, const void* buffer, uint64_t* written) = 0;
    // A write at an offset equal to the file's size appends.
    virtual bool WriteAt(FileEntry& entry, uint64_t offset, uint64_t count, const void* buffer, uint64_t* written) = 0;
    virtual bool Close(FileEntry& entry) = 0;
    virtual bool Seek(FileEntry& entry, int64_t offset, FileSeekOrigin origin) = 0;
    // -1 when the entry has no position.
    virtual int64_t GetPosition(FileEntry& entry) = 0;
    virtual bool SetLength(FileEntry& entry, uint64_t length) = 0;
    virtual uint64_t GetSize(FileEntry& entry) = 0;
};
