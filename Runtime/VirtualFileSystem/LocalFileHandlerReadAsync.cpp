/*
 * Hands reads on an entry to a queue, with static functions for reading and for the size. An entry
 * not opened for asynchronous reads, or not open, never reaches the queue: its completion callback
 * runs at once on the calling thread.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

void LocalFileHandler::ReadAsync(FileEntry& entry, const ReadAsyncRequest& request)
{
    ReadAsync(entry, request, GetVirtualFileSystem()->GetReadAsyncQueue());
}

void LocalFileHandler::ReadAsync(FileEntry& entry, const ReadAsyncRequest& request, ReadAsyncQueue& queue)
{
    if ((entry.GetOpenFlags() & kFileOpenAsyncReads) == 0)
    {
        request.completion(0, kReadAsyncNotAsyncEntry, request.userData);
        return;
    }
    if (entry.GetOpenFile() == nullptr)
    {
        request.completion(0, kReadAsyncNotOpen, request.userData);
        return;
    }
    queue.Enqueue(this, entry, request, &LocalFileHandler::AsyncPositionedRead, &LocalFileHandler::AsyncGetSize);
}

// PositionedRead leaves the entry's position alone, so queued reads do not move where Read
// continues.
bool LocalFileHandler::AsyncPositionedRead(LocalFileHandler* handler, FileEntry& entry, uint64_t offset, uint64_t size,
                                           void* buffer, uint64_t* read)
{
    uint64_t position = offset;
    return handler->PositionedRead(entry, position, size, buffer, read);
}

uint64_t LocalFileHandler::AsyncGetSize(LocalFileHandler* handler, FileEntry& entry)
{
    return handler->GetSize(entry);
}
