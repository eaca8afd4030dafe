#pragma once

#include "Core/EngineString.h"
#include "CrashReporting/CrashDetailsData.h"

// The metrics header line of a QVR crash file: a JSON object of eight fields that the analytics
// service files the event under. appid, userid and machineid are required.
struct QVRMetricsHeader
{
    EngineString appid{kMemDeviceInfo};
    EngineString userid{kMemDeviceInfo};
    EngineString clouduserid{kMemDeviceInfo};
    EngineString machineid{kMemDeviceInfo};
    EngineString deviceid{kMemDeviceInfo};
    EngineString osplatform{kMemDeviceInfo};
    EngineString platformid{kMemDeviceInfo};
    EngineString runmode{kMemDeviceInfo};

    bool IsValid() const { return !appid.empty() && !userid.empty() && !machineid.empty(); }

    // Reads the eight members leniently: numbers and booleans become their text, a missing member
    // (or text that is no JSON object) leaves the field empty.
    static void Parse(const char* json, uint64_t length, QVRMetricsHeader& out);
};
