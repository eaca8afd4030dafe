#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

// Starts this program again in upload mode after an attach run, so that a separate process sends
// what the attach run cached. Called after the message reader has stopped; reads the settings
// without a lock.
bool RelaunchForUpload(int count, wchar_t** arguments, const CrashHandlerSettings& settings);
