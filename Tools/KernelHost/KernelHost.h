#pragma once
// The engine side of the job library: the FunctionResolver and the 19 host functions behind
// it, the scheduler, the tracking allocator, the shared memory and the record of every
// torvo_abort. One host is active per process at a time; the host functions reach it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "JobKernels/Frame/EngineFunctionTable.h"
#include "Tools/KernelHost/JobScheduler.h"
#include "Tools/KernelHost/TrackingAllocator.h"

namespace kernelhost
{

struct AbortRecord
{
    std::string exceptionType;
    std::string message;
};

struct SharedMemoryRequest
{
    uint64_t keyLow;
    uint64_t keyHigh;
    uint32_t size;
    uint32_t alignment;
    void* block;
};

// Engine services that only some kernels use. Unset ones answer with zeros and are reported
// in Errors(), so a kernel that calls what its test did not provide shows.
struct EngineHooks
{
    std::function<int32_t(const void* ids, void* firstOut, void* otherOut, void* valuesOut)> classifyMaterials;
    std::function<uint32_t(void* context, const float* box)> occlusionTestAABB;
    std::function<void(const void* access, float* out)> getLocalScale;
    std::function<void(const void* access, float* out)> getLocalToWorldMatrix;
    std::function<void(const void* access, float* out)> getPosition;
    std::function<void(const void* access, float* out)> getRotation;
    std::function<int32_t*(uint64_t handle)> getSortedToUserIndex;
    std::function<void*(uint64_t handle)> getSortedTransformAccess;
    std::function<void(const void* query, const float* positions, int32_t* tetrahedra, void* lightProbes,
                       void* occlusion, int32_t count)>
        calculateInterpolatedProbes;
    int32_t graphicsDeviceType = 2;
};

struct HostOptions
{
    int workerCount = 4;
    uint8_t allocationFill = 0xCD;
};

class KernelHost
{
public:
    explicit KernelHost(const HostOptions& options = {});
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    static KernelHost* Current();

    // The FunctionResolver handed to torvo.initialize: answers the 19 engine names, null for
    // any other (recorded in UnknownNames).
    static void* Resolve(const char* name);
    static void* AddressOf(jobkernels::HostFunction function);

    std::vector<std::string> ResolvedNames() const; // every name asked, in order
    std::vector<std::string> UnknownNames() const;
    void ClearResolverLog();

    JobScheduler& Scheduler() { return m_Scheduler; }
    TrackingAllocator& Allocator() { return m_Allocator; }
    EngineHooks& Hooks() { return m_Hooks; }

    ParallelForOutcome RunParallelFor(jobkernels::JobEntry entry, const ParallelForJob& job)
    {
        return m_Scheduler.RunParallelFor(entry, job);
    }
    JobOutcome RunSingle(jobkernels::JobEntry entry, void* jobData, void* additionalData = nullptr)
    {
        return m_Scheduler.RunSingle(entry, jobData, additionalData);
    }
    // Calls a direct kernel (or anything) so that a torvo_abort ends only this call.
    bool Call(const std::function<void()>& call) { return CallGuarded(call); }

    std::vector<AbortRecord> Aborts() const;
    std::vector<SharedMemoryRequest> SharedMemoryRequests() const;
    std::vector<std::string> Errors() const; // host-side misuse, allocator errors included

    // The host functions themselves, called by the kernels.
    void OnAbort(const char* exceptionType, const char* message);
    void* SharedMemory(uint64_t keyLow, uint64_t keyHigh, uint32_t size, uint32_t alignment);
    void NoteError(std::string text);

private:
    JobScheduler m_Scheduler;
    TrackingAllocator m_Allocator;
    EngineHooks m_Hooks;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Resolved;                                   // guarded by m_Mutex
    std::vector<std::string> m_Unknown;                                    // guarded by m_Mutex
    std::vector<AbortRecord> m_Aborts;                                     // guarded by m_Mutex
    std::vector<SharedMemoryRequest> m_SharedRequests;                     // guarded by m_Mutex
    std::map<std::pair<uint64_t, uint64_t>, SharedMemoryRequest> m_Shared; // guarded by m_Mutex
    std::vector<std::string> m_Errors;                                     // guarded by m_Mutex
};

} // namespace kernelhost
