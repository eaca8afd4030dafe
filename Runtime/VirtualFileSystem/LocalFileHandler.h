#pragma once

#include "Core/EngineString.h"
#include "Core/StartupList.h"
#include "Core/StringView.h"
#include "Runtime/VirtualFileSystem/FileAccessInterface.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/ReadAsyncQueue.h"

#include <cstdint>

// The Win32 headers rename these to their wide forms.
#undef CreateDirectory
#undef GetCurrentDirectory

// A file handler for the local disk: paths, folders, special folders and errors on top of the
// open-file operations. Operations that "record" store the mapped error in the entry and the Win32
// code in the calling thread's slot. The disk bodies reach Win32 (the LocalFileHandler*.cpp files).
class LocalFileHandler : public FileAccessInterface
{
public:
    LocalFileHandler();
    ~LocalFileHandler() override;

    bool Open(FileEntry& entry, FileOpenMode mode, uint32_t unused, FileOpenFlags flags) override;
    bool Read(FileEntry& entry, uint64_t count, void* buffer, uint64_t* read, int32_t unused) override;
    bool ReadAt(FileEntry& entry, uint64_t offset, uint64_t count, void* buffer, uint64_t* read,
                int32_t unused) override;
    bool Write(FileEntry& entry, uint64_t count, const void* buffer, uint64_t* written) override;
    bool WriteAt(FileEntry& entry, uint64_t offset, uint64_t count, const void* buffer, uint64_t* written) override;
    bool Close(FileEntry& entry) override;
    bool Seek(FileEntry& entry, int64_t offset, FileSeekOrigin origin) override;
    int64_t GetPosition(FileEntry& entry) override;
    bool SetLength(FileEntry& entry, uint64_t length) override;
    uint64_t GetSize(FileEntry& entry) override;

    virtual bool CanHandlePath(StringView path) { return true; }
    virtual EngineString ToAbsolutePath(StringView path);
    // At least two bytes, and either ":" second or "/" or "\" first; a lone "/" is relative.
    virtual bool IsAbsolutePath(StringView path);
    virtual void AttachEntry(FileEntry& entry) { entry.SetHandler(this); }
    virtual void ReleaseEntry(FileEntry& entry) {}
    virtual const char* GetName() { return "Local"; }
    // The text before the last separator, "\" read as "/"; false when there is none.
    virtual bool GetParentDirectory(const char* path, EngineString& out);
    virtual const char* GetFileName(const char* path);
    virtual bool IsDirectory(const char* path);
    virtual bool IsFile(const char* path);
    virtual bool IsHidden(FileEntry& entry);
    virtual bool IsSymLink(FileEntry& entry);
    virtual bool IsReadOnly(const char* path);
    // Ticks, 0 on failure.
    virtual uint64_t GetLastWriteTime(FileEntry& entry);
    virtual bool IsInUse(const char* path);
    virtual bool SetAttributes(const char* path, FileAttributeFlags mask, FileAttributeFlags values);
    virtual bool CreateNewFile(const char* path);
    virtual bool CreateDirectory(FileEntry& entry);
    virtual bool UnsupportedEntryOperation(uint64_t value, FileEntry& entry);
    // A recursive delete never enters a folder link or junction: it removes the link itself.
    virtual bool Delete(FileEntry& entry, bool recursive);
    virtual bool MoveToTrash(FileEntry& entry);
    virtual bool Canonicalize(FileEntry& entry, FileEntry& out);
    virtual bool CloseAndReopenForWrite(FileEntry& entry, int32_t mode);
    virtual bool SetReadOnly(const char* path, bool readOnly);
    // Fails when the destination exists.
    virtual bool Copy(const char* source, const char* destination);
    virtual bool Move(FileEntry& source, FileEntry& destination);
    virtual bool ResolveFileLocation(FileEntry& entry, EngineString& path, uint64_t* offset, uint64_t* size);
    // Appends to list (or, with kEnumerateSumSizesOnly, adds file sizes to *total). A recursive
    // listing lists folder links but never enters them.
    virtual bool Enumerate(const char* folder, FileInfoList& list, bool recursive, uint64_t* total,
                           EnumerateFlags flags);
    virtual FileInfoMask Stat(FileEntry& entry, FileInfo& info, FileInfoMask wanted);
    virtual bool SetLastWriteTimeToNow(FileEntry& entry);
    virtual bool SetLastWriteTime(FileEntry& entry, uint64_t ticks);
    virtual bool Exists(const char* path);
    // Writes to a temporary file beside the target and moves it into place; an existing target's
    // old content is kept in target + ".bak".
    virtual bool WriteAtomically(FileEntry& entry, const void* data, uint64_t size);
    virtual bool CanResolveRelativePath(StringView path) { return true; }
    virtual EngineString GetOtherFolderA() { return EngineString(kMemString); }
    virtual EngineString GetOtherFolderB() { return EngineString(kMemString); }
    virtual StringView GetExecutablePath();
    // A view into the cached executable path, valid while the handler lives.
    virtual StringView GetExecutableFolder();
    virtual EngineString GetManagedFolder() { return EngineString(kMemString); }
    virtual EngineString GetDataFolder();
    virtual StringView GetApplicationPath() { return GetExecutablePath(); }
    virtual EngineString GetCachesFolder();
    virtual EngineString GetUserDataFolder() { return EngineString(kMemString); }
    virtual EngineString GetOtherFolderC() { return EngineString(kMemString); }
    virtual EngineString GetOtherFolderD() { return EngineString(kMemDefault); }
    // Empty when the calling thread's last recorded operation succeeded.
    virtual EngineString GetLastErrorMessage();
    virtual uint32_t GetLastNativeError();
    virtual bool GetFreeDiskSpace(const char* path, uint64_t* available);
    virtual uint32_t RecordLastError(bool ok);
    virtual void* GetExecutableModule() = 0;

    // Queues a read of an entry opened with kFileOpenAsyncReads on the file system's read queue
    // (or on queue, for a queue of the caller's own). An entry that is not open, or not opened for
    // asynchronous reads, is completed at once on the calling thread with 0 bytes.
    void ReadAsync(FileEntry& entry, const ReadAsyncRequest& request);
    void ReadAsync(FileEntry& entry, const ReadAsyncRequest& request, ReadAsyncQueue& queue);
    // The read and size functions of a queued read, run on the queue's worker.
    static bool AsyncPositionedRead(LocalFileHandler* handler, FileEntry& entry, uint64_t offset, uint64_t size,
                                    void* buffer, uint64_t* read);
    static uint64_t AsyncGetSize(LocalFileHandler* handler, FileEntry& entry);

    // The Win32 form of a path: absolute, UTF-16, "\" separators, and from 248 bytes on the
    // "\\?\" form ("\\?\UNC\" for a UNC path) with "." and ".." already resolved. A device path
    // ("\\.\", also what a device name such as NUL resolves to) and a prefixed one stay as they are.
    void ToWidePath(const char* path, EngineWideString& out);
    FileError RecordAndMapLastError(bool ok);

protected:
    bool PositionedRead(FileEntry& entry, uint64_t offset, uint64_t count, void* buffer, uint64_t* read);
    // Fails an operation on an entry whose path was too long to keep.
    bool RefuseOverlongPath(FileEntry& entry);

private:
    // The cleanup of the handler's start-up record. The record is linked after the init pass and
    // its done flag stays clear, so the cleanup pass skips it.
    static void ReallocateTlsIndex(void* tlsIndexAddress, StartupRecord* record);

    uint32_t m_TlsIndex;
    StartupRecord m_StartupRecord;
    EngineString m_ExecutablePath; // filled on first use, then never changed
};
