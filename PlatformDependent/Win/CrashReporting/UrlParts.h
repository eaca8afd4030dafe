#pragma once

#include "Core/EngineString.h"

#include <cstdint>

// A URL split into the components the system's URL parser gives. All parts are empty and the
// port is 0 when the URL cannot be split; a URL that names no port gets its scheme's default.
struct UrlParts
{
    EngineString scheme{kMemString};
    EngineString host{kMemString};
    EngineString userName{kMemString};
    EngineString password{kMemString};
    EngineString urlPath{kMemString};
    EngineString extraInfo{kMemString}; // query and fragment; never sent by HttpPost
    uint16_t port = 0;

    static UrlParts Parse(const char* url);
};
