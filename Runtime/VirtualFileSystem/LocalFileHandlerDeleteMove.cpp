/*
 * Deletes files and folder trees, moves files and replaces a file's contents through a temporary
 * file. Delete works depth first: it lists one level with Enumerate, calls itself for the children
 * and then removes the emptied folder. Delete and Move pass their Win32 call to
 * RetryWhileAccessDenied together with a callback that clears read-only attributes and sleeps
 * between attempts. An attempt stores its mapped result in the entry, so the entry ends up with
 * the outcome of the last one. WriteAtomically does not retry; it fills and closes the temporary
 * file before giving it the target's name.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

// Delete and move, with retries, and the atomic write that moves a temporary file into place.

using namespace localfile;

namespace
{
// Delete and move retry sharing and access failures, which are often transient.
constexpr int kRetryAttempts = 5;
// Delete sleeps once between two attempts, so five failures wait 4 * 0.01 = 0.04 seconds in total.
// Move sleeps twice each time and waits 0.08.
constexpr double kRetryDelaySeconds = 0.01;

void ClearReadOnly(const wchar_t* path)
{
    const DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the read-only test, so it is ruled
    // out first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

// Runs attempt until it succeeds, retrying only failures that map to access denied (sharing and
// lock violations included), which often pass: a virus scanner or indexer holding the file, or a
// read-only attribute that onAccessDenied clears.
template <typename Attempt, typename OnAccessDenied>
bool RetryWhileAccessDenied(Attempt attempt, OnAccessDenied onAccessDenied)
{
    for (int i = 0; i < kRetryAttempts; ++i)
    {
        FileError error;
        if (attempt(error))
            return true;
        if (error != FileError::AccessDenied)
            return false;
        // Nothing follows the last attempt, so five attempts run the callback four times.
        if (i + 1 < kRetryAttempts)
            onAccessDenied();
    }
    return false;
}
} // namespace

bool LocalFileHandler::Delete(FileEntry& entry, bool recursive)
{
    if (RefuseOverlongPath(entry))
        return false;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(path.c_str(), data);
    // When the attributes cannot be read this is false, and DeleteFileW below supplies the error
    // for the entry.
    const bool isFolder = found && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder link or junction is removed as it is: entering it would delete its target's
    // contents, which belong somewhere else, and a cycle of links would never end.
    const bool isFolderLink = isFolder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

    if (isFolder && recursive && !isFolderLink)
    {
        FileInfoList children;
        // Lists one level without filters: a hidden child left out here would stay behind and make
        // RemoveDirectoryW fail.
        if (!Enumerate(entry.GetPath(), children, false, nullptr, 0))
        {
            entry.SetError(MapWin32ErrorToFileError(GetLastNativeError()));
            return false;
        }
        for (uint64_t i = 0; i < children.size(); ++i)
        {
            FileEntry child(children[i].path);
            // The first child that fails ends the work. Siblings deleted before it stay deleted,
            // and its error is handed up to the entry the caller passed.
            if (!Delete(child, true))
            {
                entry.SetError(child.GetError());
                return false;
            }
        }
    }
    const auto clearReadOnly = [&]
    {
        ClearReadOnly(path.c_str());
        KernelThread::Sleep(kRetryDelaySeconds);
    };
    if (isFolder)
    {
        return RetryWhileAccessDenied(
            [&](FileError& error)
            {
                const bool removed = RemoveDirectoryW(path.c_str()) != 0;
                // One assignment serves both the entry and the retry loop, which decides from
                // error whether to go on.
                entry.SetError(error = RecordAndMapLastError(removed));
                return removed;
            },
            clearReadOnly);
    }
    return RetryWhileAccessDenied(
        [&](FileError& error)
        {
            const bool deleted = DeleteFileW(path.c_str()) != 0;
            entry.SetError(error = RecordAndMapLastError(deleted));
            return deleted;
        },
        clearReadOnly);
}

bool LocalFileHandler::Move(FileEntry& source, FileEntry& destination)
{
    if (RefuseOverlongPath(source) || RefuseOverlongPath(destination))
    {
        // RefuseOverlongPath sets an error on the refused entry only; both entries now report the
        // same one.
        destination.SetError(FileError::Other);
        source.SetError(FileError::Other);
        return false;
    }
    const WidePath from(*this, source.GetPath());
    const WidePath to(*this, destination.GetPath());
    return RetryWhileAccessDenied(
        [&](FileError& error)
        {
            // An existing destination file is replaced. Copying is not allowed, so a move to
            // another volume fails.
            const bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
            error = RecordAndMapLastError(moved);
            source.SetError(error);
            destination.SetError(error);
            return moved;
        },
        [&]
        {
            // Either side can be the read-only one that blocks the move, so both are cleared.
            ClearReadOnly(from.c_str());
            KernelThread::Sleep(kRetryDelaySeconds);
            ClearReadOnly(to.c_str());
            KernelThread::Sleep(kRetryDelaySeconds);
        });
}

bool LocalFileHandler::WriteAtomically(FileEntry& entry, const void* data, uint64_t size)
{
    if (RefuseOverlongPath(entry))
        return false;
    EngineString folder(kMemDefault);
    if (!GetParentDirectory(entry.GetPath(), folder))
        return false;
    // One WriteFile call takes a 32-bit length; refuse before a temporary file is left behind.
    if (size > kMaxPiece)
    {
        SetLastError(ERROR_FILE_TOO_LARGE);
        entry.SetError(RecordAndMapLastError(false));
        return false;
    }

    const WidePath widefolder(*this, folder.c_str());
    wchar_t temporary[MAX_PATH + 1];
    // Passing 0 as the number makes GetTempFileNameW create the file itself, hence OPEN_EXISTING
    // below. It lies in the target's own folder, so the later rename stays on one volume.
    const bool named = GetTempFileNameW(widefolder.c_str(), L"tmp", 0, temporary) != 0;
    entry.SetError(RecordAndMapLastError(named));
    if (!named)
        return false;
    {
        // This scope closes the handle before the move: with sharing 0, an open handle would block
        // the rename.
        ScopedHandle file(CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        entry.SetError(RecordAndMapLastError(file.IsValid()));
        if (!file.IsValid())
            return false;
        DWORD written = 0;
        const bool ok = WriteFile(file.Get(), data, DWORD(size), &written, nullptr) && written == size;
        entry.SetError(RecordAndMapLastError(ok));
        if (!ok)
            return false;
        // The data is flushed before the file takes the target's name.
        FlushFileBuffers(file.Get());
    }

    const WidePath target(*this, entry.GetPath());
    if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        // ReplaceFileW needs an existing target, so a new file is moved instead. If the target
        // appears in the meantime, the move fails with ERROR_ALREADY_EXISTS and the replacement
        // below takes over.
        if (MoveFileExW(temporary, target.c_str(), MOVEFILE_WRITE_THROUGH))
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
        {
            entry.SetError(RecordAndMapLastError(false));
            return false;
        }
    }
    // The old contents stay beside the target: replacing "save.dat" leaves "save.dat.bak".
    EngineWideString backup = target.text + L".bak";
    const bool replaced =
        ReplaceFileW(target.c_str(), temporary, backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
    entry.SetError(RecordAndMapLastError(replaced));
    return replaced;
}
