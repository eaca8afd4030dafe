/*
 * Keeps one error code per thread in a Win32 thread-local slot. The constructor allocates the slot
 * and links a startup record carrying its address and a callback that allocates it anew.
 * RecordLastError must directly follow the Win32 call it reports; GetLastNativeError reads the
 * code back on the same thread.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/LogOutput.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

#include <cstdlib>

// The handler's construction and its error slot: the Win32 code of each thread's last recorded
// operation, kept in a thread-local slot.

LocalFileHandler::LocalFileHandler() : m_TlsIndex(TLS_OUT_OF_INDEXES)
{
    m_TlsIndex = TlsAlloc();
    if (m_TlsIndex == TLS_OUT_OF_INDEXES)
    {
        LogPrintf("LocalFileHandler: no thread-local slot is left for the file error\n");
        abort();
    }
    m_StartupRecord =
        StartupRecord{-1000000, &m_TlsIndex, nullptr, &LocalFileHandler::ReallocateTlsIndex, false, nullptr, nullptr};
    LinkStartupRecord(GetStartupList(), &m_StartupRecord);
}

LocalFileHandler::~LocalFileHandler()
{
    // The record points at m_TlsIndex, so it leaves the list before the slot and the object go.
    UnlinkStartupRecord(GetStartupList(), &m_StartupRecord);
    if (m_TlsIndex != TLS_OUT_OF_INDEXES)
    {
        TlsFree(m_TlsIndex);
        m_TlsIndex = TLS_OUT_OF_INDEXES;
    }
}

void LocalFileHandler::ReallocateTlsIndex(void* tlsIndexAddress, StartupRecord* record)
{
    uint32_t& index = *static_cast<uint32_t*>(tlsIndexAddress);
    TlsFree(index);
    // A new slot starts at zero in every thread, so earlier codes are gone.
    index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
    {
        LogPrintf("LocalFileHandler: no thread-local slot is left for the file error\n");
        abort();
    }
}

uint32_t LocalFileHandler::RecordLastError(bool ok)
{
    const uint32_t value = ok ? 0 : GetLastError();
    TlsSetValue(m_TlsIndex, reinterpret_cast<void*>(uintptr_t(value)));
    return value;
}

uint32_t LocalFileHandler::GetLastNativeError()
{
    return uint32_t(uintptr_t(TlsGetValue(m_TlsIndex)));
}

bool LocalFileHandler::RefuseOverlongPath(FileEntry& entry)
{
    if (!entry.IsPathTooLong())
        return false;
    // No Win32 call has failed here, so the code is set by hand.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    entry.SetError(RecordAndMapLastError(false));
    return true;
}
