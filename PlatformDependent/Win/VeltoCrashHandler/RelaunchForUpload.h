#pragma once

#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include <cstdint>

// Starts this program again in upload mode after an attach run, so that a separate process sends
// what the attach run cached. Called after the message reader has stopped; reads the settings
// without a lock. Before that it leaves the game's metrics header line in the pending folder's
// ".header", for pending crash-metrics files whose own header lacks a required field.
// Returns 0 when the child was started, 1 when not; the child is not waited for.
int32_t RelaunchForUpload(int count, wchar_t** arguments, const CrashHandlerSettings& settings);

// The child's command line: each of the first count arguments quoted, the console, debugger and
// file-log options that rawCommandLine holds (exact case), and "qvrUrl=" with the game's analytics
// URL as one quoted argument. A URL holding a double quote or a control character is refused: the
// child then gets "qvrUrl=" with nothing after it, so pending files fail, keep their data and are
// tried again by a later run.
EngineWideString BuildRelaunchCommandLine(int count, wchar_t** arguments, const EngineString& qvrUrl,
                                          const wchar_t* rawCommandLine);

// Writes the header line of crashEventString (the text before its first line feed) to folder's
// ".header" through ".header.tmp", when the line holds appid, userid and machineid. True when the
// file was replaced.
bool WriteFallbackHeader(const EngineString& crashEventString, const EngineWideString& folder);

// One argument as CommandLineToArgvW reads it back: in double quotes, with the backslashes before
// a quote doubled and embedded quotes escaped.
void AppendQuotedArgument(EngineWideString& commandLine, const wchar_t* argument);
