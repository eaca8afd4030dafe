#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "CrashReporting/HttpResult.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"

// QVR crash files wait in the temp folder's "VeltoQVRCrashes" until an upload run posts them to
// the analytics endpoint. A file whose metrics header lacks a required field is repaired from the
// fallback header ".header" of that folder first. An accepted file is deleted; a failed one is
// rewritten with the failure's error keys added to its embedded crash-metrics record. Only files
// of the QVR crash-file shape (header line, "\n", a crash event holding msg.eventData with the key
// "CrashDetails") are posted or rewritten: anything else in the folder is left as it is.

// The temp folder's "VeltoQVRCrashes\" (ends in a backslash).
EngineWideString GetPendingQVRFolder();

// The whole pass over folder (ends in a backslash); upload mode's last step.
void ProcessPendingQVRFiles(const EngineWideString& folder = GetPendingQVRFolder());

// Every file of folder but ".header", "*.tmp" (exact case) and sub-folders, as folder + name.
void ListPendingQVRFiles(const EngineWideString& folder, dynamic_array<EngineWideString>& out);

// Reads the fallback header; true when it could be read and holds appid, userid and machineid.
bool LoadFallbackHeader(const EngineString& path, EngineString& out);

// The content with its header line replaced by the fallback, keeping the file's own non-empty
// "runmode"; empty when the content has no line end.
EngineString PatchMetricsHeader(const EngineString& content, const EngineString& fallback);

// True when the text after the first "\n" is a crash event object whose msg.eventData holds the
// key "CrashDetails" and a "value".
bool IsQVRCrashFileShape(const EngineString& content);

// The content with the failure's error keys added to the crash-metrics record that its event
// carries as text; the content unchanged when its shape does not fit.
EngineString AnnotateUploadErrors(const EngineString& content, const HttpResult& result);

// Writes text over the open file from its start. The file is cut to the new length only after
// every byte was written; a failed or short write puts the original bytes back instead. True when
// the file holds text.
bool RewritePendingFile(void* file, const EngineString& text, const dynamic_array<uint8_t>& original,
                        FileWriteFunction write = WriteFileOnce);

// The write call the pass uses for its rewrites; tests replace it and put it back (null: the
// usual one).
void SetPendingQVRWriteFunction(FileWriteFunction write);
