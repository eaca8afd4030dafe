#pragma once

#include "Core/EngineString.h"

// The CI job the crash handler runs under: the environment variable VORANT_JOB_ID, empty when it
// is not set.
EngineString GetCiJobId();
