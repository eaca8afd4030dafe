#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/HashMap.h"
#include "Core/LazyStatic.h"

// The runtime's process-wide objects that the start-up list creates and releases.
using LoadedDynamicLibraryMap = HashMap<EngineString, uint64_t>;
TypedLazyStatic<LoadedDynamicLibraryMap>& GetLoadedDynamicLibrariesStatic();
LazyStatic& GetStartTimeStatic();
TypedLazyStatic<dynamic_array<void*>>& GetUpdateTriggersStatic();
dynamic_array<void*>* GetRuntimeObjectArray();

// The analytics events endpoint used when the game names none; upload code may replace it. Its
// host is a deployment setting: the built-in value names no real host.
EngineString& GetDefaultAnalyticsEventsUrl();
