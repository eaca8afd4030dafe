/*
 * Defines process-wide objects and hands each one out through an accessor. The lazy statics are
 * described here by memory label, priority and, for the start time, a construct callback. The
 * pointer array is instead built and torn down by two callbacks registered with the start-up list,
 * so its accessor gives null before the init pass and after the cleanup pass.
 */
#include "Core/RuntimeStatics.h"

#include "Core/AlignedHeap.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Clock.h"

#include <new>

// A namespace-scope const has internal linkage by default; extern gives this one a symbol that the
// start-up list's code can refer to.
extern const bool kRuntimeStaticsLinked = true;

namespace
{
constexpr int32_t kPriorityEarly = -1;
constexpr int32_t kPriorityNormal = 0;
constexpr int32_t kPriorityLate = 1;

TypedLazyStatic<LoadedDynamicLibraryMap> g_LoadedDynamicLibraries(kMemTempAlloc, "Kernel", "LoadedDynamicLibraries",
                                                                  kPriorityEarly, true);

void* ConstructStartTime(void* block, MemoryLabel)
{
    // The stored value is the clock's reading at the moment this callback runs, not at program
    // load.
    return new (block) double(GetSecondsSinceStart());
}
LazyStatic g_StartTime(kMemClock, 16, "", "", kPriorityNormal, sizeof(double), &ConstructStartTime, nullptr, true);

TypedLazyStatic<dynamic_array<void*>> g_UpdateTriggers(kMemKernel, "Kernel", "UpdateTriggers", kPriorityNormal, false);

// Guarded by the start-up passes, which run on the main thread.
dynamic_array<void*>* g_RuntimeObjectArray = nullptr;

void CreateRuntimeObjectArray(void*)
{
    // The array is placed in raw aligned memory, so its teardown pairs an explicit destructor call
    // with AlignedFree instead of using delete.
    void* block = AlignedMalloc(sizeof(dynamic_array<void*>));
    g_RuntimeObjectArray = new (block) dynamic_array<void*>(kMemStartupArray);
}

void DestroyRuntimeObjectArray(void*, StartupRecord*)
{
    if (g_RuntimeObjectArray == nullptr)
        return;
    g_RuntimeObjectArray->~dynamic_array();
    AlignedFree(g_RuntimeObjectArray);
    g_RuntimeObjectArray = nullptr;
}

StartupRegistration g_RuntimeObjectArrayRegistration(kPriorityNormal, &CreateRuntimeObjectArray,
                                                     &DestroyRuntimeObjectArray);

EngineString g_DefaultAnalyticsEventsUrl("https://events.velto.invalid/v1/events", kMemString);

void NothingToDo(void*) {}
StartupRegistration g_LateRegistration(kPriorityLate, &NothingToDo, nullptr);
} // namespace

TypedLazyStatic<LoadedDynamicLibraryMap>& GetLoadedDynamicLibrariesStatic()
{
    return g_LoadedDynamicLibraries;
}

LazyStatic& GetStartTimeStatic()
{
    return g_StartTime;
}

TypedLazyStatic<dynamic_array<void*>>& GetUpdateTriggersStatic()
{
    return g_UpdateTriggers;
}

dynamic_array<void*>* GetRuntimeObjectArray()
{
    return g_RuntimeObjectArray;
}

EngineString& GetDefaultAnalyticsEventsUrl()
{
    return g_DefaultAnalyticsEventsUrl;
}
