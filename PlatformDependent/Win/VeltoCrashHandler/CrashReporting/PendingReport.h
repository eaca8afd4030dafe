#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"
#include "CrashReporting/ReportMetaFile.h"

#include <cstdint>

// One cached report in memory: the gzip file's bytes exactly as stored, and the project ID it is
// to be filed under. Save writes the report file, reads it back whole, and only then writes its
// ".meta" companion; Load accepts a report only when the companion and the digest agree. Both
// return a PendingReportStatus. Files are written through to disk; a file this record fails to
// write completely is removed, never left half written.
class PendingReport
{
public:
    // Writes bytes and companion: 2 without bytes (or when the report cannot be read back), 10
    // for an empty project ID and 3 for one that is not acceptable (nothing is written then), 6
    // when a file cannot be created or written in full. A report whose companion fails stays
    // behind and loads as 1.
    int32_t Save(const EngineWideString& reportPath, StringView projectId);
    // As Save, but an existing report file is never replaced: then nothing is written, the
    // status is 6 and nameTaken is set, so that the caller can take another name.
    int32_t SaveNew(const EngineWideString& reportPath, StringView projectId, bool& nameTaken);
    // 2 report unreadable, 1 companion unreadable, else ParseReportMetaFile's status; the record
    // changes only on 0.
    int32_t Load(const EngineWideString& reportPath);

    dynamic_array<uint8_t> bytes{kMemFormatScratch};
    EngineString projectId{kMemString};

private:
    int32_t Write(const EngineWideString& reportPath, StringView projectId, bool replace, bool* nameTaken);
};

// Reads the report file into scratch and digests it; false when it cannot be read.
bool ComputeReportDigest(const EngineWideString& reportPath, dynamic_array<uint8_t>& scratch, uint8_t digest[16]);

// The one write call of a new file, replaceable so that tests can make it fail or fall short.
using FileWriteFunction = bool (*)(void* file, const void* data, uint32_t size, uint32_t* written);
bool WriteFileOnce(void* file, const void* data, uint32_t size, uint32_t* written);

// Creates path (write-through, no sharing) and writes size bytes with one call. An old file is
// replaced when replace is set; otherwise an existing file is left alone and, when nameTaken is
// given, sets it. A failed or short write closes and deletes the file. True only when every byte
// is written.
bool WriteNewFileThrough(const EngineWideString& path, const void* data, uint64_t size,
                         FileWriteFunction write = WriteFileOnce, bool replace = true, bool* nameTaken = nullptr);

// The write call PendingReport::Save uses; tests replace it and put it back.
void SetPendingReportWriteFunction(FileWriteFunction write);
