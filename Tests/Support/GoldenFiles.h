#pragma once

#include <string>

// Golden files live in Tests/CrashReporting/Data; the build copies them into CrashReportingData
// beside the test program.

// The bytes of a golden file; a missing file fails the calling test and gives "<missing>".
std::string ReadGoldenFile(const char* name);

// Expects actual to equal the golden file byte for byte. With VELTO_UPDATE_GOLDEN set to a folder
// (the source Data folder, as a Windows path), actual is written there instead, for review.
void ExpectGoldenFile(const char* name, const std::string& actual);
