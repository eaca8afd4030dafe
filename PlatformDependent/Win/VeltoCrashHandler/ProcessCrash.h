#pragma once

#include "Core/ReentrantLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include <windows.h>

#include <cstdint>

// ProcessCrash's result when the game goes on after the crash: attach mode goes back to waiting.
constexpr int32_t kCrashGameContinues = -890;
// ProcessCrash's results when the crash record could not be read or failed a check; the game is
// left untouched (no termination, no response).
constexpr int32_t kCrashRecordUnreadable = -895;
constexpr int32_t kCrashRecordCorrupt = -894;

class CrashReport;

// The report built from the game's "ReportJson" metadata, owned by the caller, or null without
// it. The caller holds the settings' lock.
CrashReport* InitializeCrashReport(const CrashHandlerSettings& settings);

// Handles one crash of the watched game. The settings are read only while holding settingsLock
// (the SettingsMessageHandler's), one copied value at a time. The process handle and the
// response event stay the caller's. Returns 1 or 0 when the game will not continue (bug
// reporter started or not), kCrashGameContinues, -895 (record unreadable) or -894 (corrupt).
int32_t ProcessCrash(uint32_t processId, HANDLE process, uint64_t sharedRegionAddress, CrashHandlerSettings& settings,
                     ReentrantLock& settingsLock, bool terminate, bool waitForUser, bool skipMinidump,
                     HANDLE responseEvent);
