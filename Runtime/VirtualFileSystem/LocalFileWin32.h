#pragma once
// The Win32 pieces shared by the bodies of LocalFileHandler's disk operations. Every path reaches
// Win32 through LocalFileHandler::ToWidePath, held in a WidePath for the length of one call.
#include "Core/EngineString.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include <windows.h>

#include <cstdint>

#undef CreateDirectory
#undef GetCurrentDirectory

namespace localfile
{
// Win32 reads and writes take 32-bit counts.
constexpr uint64_t kMaxPiece = 0xFFFFFFFFu;
constexpr DWORD kNameSurrogateBit = 0x20000000;

struct WidePath
{
    WidePath(LocalFileHandler& handler, const char* path) { handler.ToWidePath(path, text); }
    const wchar_t* c_str() const { return text.c_str(); }
    EngineWideString text{kMemDefault};
};

uint64_t FileTimeToTicks(const FILETIME& time);
FILETIME TicksToFileTime(uint64_t ticks);
// A name surrogate reparse point: symbolic links and junctions.
bool IsSymbolicLinkPath(const wchar_t* path, DWORD attributes);
// The size of what a link points at: opening follows the link.
bool GetLinkTargetSize(const wchar_t* path, uint64_t& size);
bool GetAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data);
// The three attribute flags as Win32 attribute bits.
DWORD ToWin32Attributes(FileAttributeFlags flags);
} // namespace localfile
