#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"

#include <cstdint>

// Names and handles the handler's own files through the wide-character file API (never through
// the virtual file system). Separators are backslashes; forward slashes are recognised where
// noted. Failures are reported only through the result.

// Ends in a backslash.
EngineWideString GetTempFolder();
// The per-user LocalLow folder, found once per process; the temp folder when it cannot be found.
EngineWideString GetLocalAppDataLowFolder();
// Up to and including the last "\" or "/"; empty when there is none.
EngineWideString GetDirectoryPart(const EngineWideString& path);
// Everything from the last "." replaced by ".meta", or ".meta" appended.
EngineWideString GetMetaFilePath(const EngineWideString& path);
bool FileExists(const EngineWideString& path);
// Inserts the first free counter of at least three digits before the file name's last ".", or
// at its end when the file name has none.
void MakeUniqueFileName(EngineWideString& path);
EngineWideString GetCopyTargetPath(const EngineWideString& folder, const EngineWideString& source);
// "%04d-%02d-%02d_%02d%02d%02d%03d" of the current UTC time.
EngineWideString GetUtcTimestampString();
// Creates "Crash_<time stamp>" under base, or under the temp folder when that fails; out is set
// in every case. True only when the folder exists afterwards.
bool CreateCrashFolder(const EngineWideString& base, EngineWideString& out);

// Files that other programs can write are read whole only up to this size.
constexpr uint64_t kMaxWholeFileBytes = 256ull * 1024 * 1024;

bool ReadWholeFile(const EngineWideString& path, dynamic_array<uint8_t>& bytes, uint64_t maxBytes = kMaxWholeFileBytes);
bool ReadWholeFile(void* fileHandle, dynamic_array<uint8_t>& bytes, uint64_t maxBytes = kMaxWholeFileBytes);
// Write-through, parent folder created first; true only when every byte was written. A text
// too long for one write is refused before the file is touched; a failed or short write
// deletes the file, so no partial file is left.
bool WriteWholeFile(const EngineWideString& path, const char* data, uint64_t size);
bool WriteWholeFile(const EngineWideString& path, const EngineString& text);
