/*
 * Implements the engine functions that job kernels call, on behalf of the one active KernelHost.
 * Resolve turns a name into a function address; the function behind it finds the host through
 * g_Current where it needs one and passes the call to the scheduler, the allocator, a test's hook
 * or the host's shared memory. A missing hook is noted as an error, and functions that return a
 * value then answer zero or null, so the run goes on and the test can read Errors() afterwards. An
 * engine call that needs a host when none is active ends the process.
 */
#include "Tools/KernelHost/KernelHost.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kernelhost
{

namespace
{

// Set by the constructor and cleared by the destructor. The engine functions get no host argument,
// so this is how they reach it, from worker threads too.
std::atomic<KernelHost*> g_Current{nullptr};

KernelHost& Host()
{
    KernelHost* host = g_Current.load(std::memory_order_acquire);
    if (!host)
    {
        std::fprintf(stderr, "kernel host: a kernel called the engine with no host active\n");
        std::abort();
    }
    return *host;
}

// Notes the error and returns; the caller supplies its own fallback result.
void Missing(const char* function)
{
    Host().NoteError(std::string(function) + " called without a test implementation");
}

// Quaternion (x, y, z, w) of the rotation part of a column-major 4x4 matrix, scale removed.
void RotationOfMatrix(const float* m, float* q)
{
    // Filled with the matrix columns scaled to unit length; the fourth element of a column is left
    // out. A column of length zero becomes zeros, which avoids dividing by zero.
    float c[3][3];
    for (int col = 0; col < 3; ++col)
    {
        const float length =
            std::sqrt(m[col * 4] * m[col * 4] + m[col * 4 + 1] * m[col * 4 + 1] + m[col * 4 + 2] * m[col * 4 + 2]);
        for (int row = 0; row < 3; ++row)
            c[col][row] = length > 0 ? m[col * 4 + row] / length : 0.0f;
    }
    // r(row, col) = c[col][row]
    const float trace = c[0][0] + c[1][1] + c[2][2];
    // In each case s is four times the component taken from the square root, and the case is
    // chosen to keep that divisor away from zero. The identity has trace 3, so s = 4 and w = 1. A
    // half turn about x has trace -1: the second case gives s = 4 and (1, 0, 0, 0), where this one
    // would divide by zero.
    if (trace > 0)
    {
        const float s = std::sqrt(trace + 1.0f) * 2;
        q[3] = 0.25f * s;
        q[0] = (c[1][2] - c[2][1]) / s;
        q[1] = (c[2][0] - c[0][2]) / s;
        q[2] = (c[0][1] - c[1][0]) / s;
    }
    else if (c[0][0] > c[1][1] && c[0][0] > c[2][2])
    {
        const float s = std::sqrt(1.0f + c[0][0] - c[1][1] - c[2][2]) * 2;
        q[3] = (c[1][2] - c[2][1]) / s;
        q[0] = 0.25f * s;
        q[1] = (c[1][0] + c[0][1]) / s;
        q[2] = (c[2][0] + c[0][2]) / s;
    }
    else if (c[1][1] > c[2][2])
    {
        const float s = std::sqrt(1.0f + c[1][1] - c[0][0] - c[2][2]) * 2;
        q[3] = (c[2][0] - c[0][2]) / s;
        q[0] = (c[1][0] + c[0][1]) / s;
        q[1] = 0.25f * s;
        q[2] = (c[2][1] + c[1][2]) / s;
    }
    else
    {
        const float s = std::sqrt(1.0f + c[2][2] - c[0][0] - c[1][1]) * 2;
        q[3] = (c[0][1] - c[1][0]) / s;
        q[0] = (c[2][0] + c[0][2]) / s;
        q[1] = (c[2][1] + c[1][2]) / s;
        q[2] = 0.25f * s;
    }
}

// The 19 host functions, as the kernels call them.
void* HostMalloc(uint64_t size, int32_t alignment, int32_t allocatorIndex, int32_t)
{
    return Host().Allocator().Allocate(AllocationCall::Malloc, size, alignment, allocatorIndex);
}

void HostAbort(const char* exceptionType, const char* message)
{
    // Does not come back: OnAbort jumps to the guarded call on this thread or ends the process.
    Host().OnAbort(exceptionType, message);
}

int32_t HostThreadIndexCount()
{
    return Host().Scheduler().ThreadIndexCount();
}

void* HostSharedMemory(uint64_t keyLow, uint64_t keyHigh, uint32_t size, uint32_t alignment)
{
    return Host().SharedMemory(keyLow, keyHigh, size, alignment);
}

void HostFreeTracked(void* pointer, int32_t allocator)
{
    Host().Allocator().FreeTracked(pointer, allocator);
}

void* HostMallocTracked(uint64_t size, int32_t alignment, int32_t allocator, int32_t, int32_t)
{
    return Host().Allocator().Allocate(AllocationCall::MallocTracked, size, alignment, allocator);
}

int32_t HostClassifyMaterials(const void* ids, void* firstOut, void* otherOut, void* valuesOut)
{
    auto& hook = Host().Hooks().classifyMaterials;
    // The comma operator notes the error first and then yields the 0 that is returned.
    if (!hook)
        return Missing("ClassifyMaterials_Injected"), 0;
    return hook(ids, firstOut, otherOut, valuesOut);
}

uint32_t HostOcclusionTest(void* context, const float* box)
{
    auto& hook = Host().Hooks().occlusionTestAABB;
    if (!hook)
        return Missing("OcclusionTestAABB_Injected"), 0;
    return hook(context, box);
}

// The transform getters read one access record and write Count floats.
template <int Count>
void Getter(const std::function<void(const void*, float*)>& hook, const char* name, const void* access, float* out)
{
    // A null record still leaves zeros in the output, so the kernel goes on with known values; the
    // loop condition covers the case where the output itself is null.
    if (access == nullptr || out == nullptr)
    {
        Host().NoteError(std::string(name) + " called with a null access record or output");
        for (int i = 0; out != nullptr && i < Count; ++i)
            out[i] = 0;
        return;
    }
    if (hook)
        return hook(access, out);
    Missing(name);
    for (int i = 0; i < Count; ++i)
        out[i] = 0;
}

void HostGetLocalScale(const void* access, float* out)
{
    Getter<3>(Host().Hooks().getLocalScale, "TransformAccess::GetLocalScale", access, out);
}

void HostGetLocalToWorldMatrix(const void* access, float* out)
{
    Getter<16>(Host().Hooks().getLocalToWorldMatrix, "TransformAccess::GetLocalToWorldMatrix", access, out);
}

void HostGetPosition(const void* access, float* out)
{
    Getter<3>(Host().Hooks().getPosition, "TransformAccess::GetPosition", access, out);
}

void HostGetRotation(const void* access, float* out)
{
    Getter<4>(Host().Hooks().getRotation, "TransformAccess::GetRotation", access, out);
}

int32_t* HostSortedToUserIndex(uint64_t handle)
{
    auto& hook = Host().Hooks().getSortedToUserIndex;
    if (!hook)
        return Missing("TransformAccessArray::GetSortedToUserIndex"), nullptr;
    return hook(handle);
}

void* HostSortedTransformAccess(uint64_t handle)
{
    auto& hook = Host().Hooks().getSortedTransformAccess;
    if (!hook)
        return Missing("TransformAccessArray::GetSortedTransformAccess"), nullptr;
    return hook(handle);
}

void HostMatrixGetRotation(const float* matrix, float* rotation)
{
    RotationOfMatrix(matrix, rotation);
}

void HostMemCpyReplicate(void* destination, const void* source, int32_t size, int32_t count)
{
    // Checked before the casts below, which would turn a negative size into a huge one.
    if (size < 0 || count < 0)
    {
        Host().NoteError("MemCpyReplicate with a negative size or count");
        return;
    }
    if (size > 0 && count > 0 && (destination == nullptr || source == nullptr))
    {
        Host().NoteError("MemCpyReplicate with a null destination or source");
        return;
    }
    // The copies lie back to back: size 12 and count 3 write at offsets 0, 12 and 24. The offset
    // is multiplied as size_t because the product of two int32 values can overflow.
    auto* out = static_cast<unsigned char*>(destination);
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(out + size_t(i) * size_t(size), source, size_t(size));
}

int32_t HostGraphicsDeviceType()
{
    return Host().Hooks().graphicsDeviceType;
}

void HostInterpolateProbes(const void* query, const float* positions, int32_t* tetrahedra, void* lightProbes,
                           void* occlusion, int32_t count)
{
    // The kernels hand over one batch of at most eight positions with all four arrays.
    if (count < 1 || count > 8 || positions == nullptr || tetrahedra == nullptr || lightProbes == nullptr ||
        occlusion == nullptr)
    {
        Host().NoteError("LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes called with " +
                         std::to_string(count) + " positions or a null array");
        return;
    }
    auto& hook = Host().Hooks().calculateInterpolatedProbes;
    // Without a hook the output arrays stay as the kernel passed them.
    if (!hook)
        return Missing("LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes");
    hook(query, positions, tetrahedra, lightProbes, occlusion, count);
}

// Typed as the library declares them, so a signature that drifts fails to compile here.
constexpr jobkernels::EngineFunctionTable kHostFunctions = {
    &HostMalloc,
    &HostAbort,
    &JobScheduler::GetWorkStealingRange,
    &HostThreadIndexCount,
    &HostSharedMemory,
    &HostFreeTracked,
    &HostMallocTracked,
    &HostClassifyMaterials,
    &HostOcclusionTest,
    &HostGetLocalScale,
    &HostGetLocalToWorldMatrix,
    &HostGetPosition,
    &HostGetRotation,
    &HostSortedToUserIndex,
    &HostSortedTransformAccess,
    &HostMatrixGetRotation,
    &HostMemCpyReplicate,
    &HostGraphicsDeviceType,
    &HostInterpolateProbes,
};

} // namespace

KernelHost::KernelHost(const HostOptions& options)
    : m_Scheduler(options.workerCount),
      m_Allocator(options.allocationFill)
{
    // Compare-and-exchange installs this host only if none is set, so two hosts built at the same
    // moment cannot both succeed.
    KernelHost* expected = nullptr;
    if (!g_Current.compare_exchange_strong(expected, this))
    {
        std::fprintf(stderr, "kernel host: only one host may be active at a time\n");
        std::abort();
    }
}

KernelHost::~KernelHost()
{
    // Cleared before the blocks are freed, so that a later engine call finds no host instead of
    // freed memory. Kernels must have finished by now.
    g_Current.store(nullptr, std::memory_order_release);
    // Aligned operator delete needs the alignment used at creation, which is why the request is
    // kept with its block.
    for (auto& [key, request] : m_Shared)
        ::operator delete(request.block, std::align_val_t(request.alignment));
}

KernelHost* KernelHost::Current()
{
    return g_Current.load(std::memory_order_acquire);
}

void* KernelHost::AddressOf(jobkernels::HostFunction function)
{
    // Reads the table as a row of pointers: with 8-byte pointers, value 2 lies at byte 16 and
    // yields GetWorkStealingRange. The table order must therefore follow HostFunction. The
    // compiler catches a wrong signature but not a swap of two transform getters, which share one.
    void* address = nullptr;
    std::memcpy(&address, reinterpret_cast<const char*>(&kHostFunctions) + size_t(function) * sizeof(void*),
                sizeof address);
    return address;
}

void* KernelHost::Resolve(const char* name)
{
    KernelHost& host = Host();
    std::lock_guard lock(host.m_Mutex);
    // Logged before the search, so known, unknown and repeated names all appear; a null name is
    // kept as an empty string.
    host.m_Resolved.push_back(name ? name : "");
    // The position of a name serves directly as its HostFunction value, so the name list and the
    // enum must keep the same order.
    for (int i = 0; name && i < jobkernels::kHostFunctionCount; ++i)
        if (std::strcmp(name, jobkernels::kHostFunctionNames[i]) == 0)
            return AddressOf(static_cast<jobkernels::HostFunction>(i));
    host.m_Unknown.push_back(name ? name : "");
    return nullptr;
}

std::vector<std::string> KernelHost::ResolvedNames() const
{
    std::lock_guard lock(m_Mutex);
    return m_Resolved;
}

std::vector<std::string> KernelHost::UnknownNames() const
{
    std::lock_guard lock(m_Mutex);
    return m_Unknown;
}

void KernelHost::ClearResolverLog()
{
    std::lock_guard lock(m_Mutex);
    m_Resolved.clear();
    m_Unknown.clear();
}

void KernelHost::OnAbort(const char* exceptionType, const char* message)
{
    {
        // The lock ends with this block, before EndGuardedCall. The jump runs no destructors, so a
        // lock still held there would leave m_Mutex locked for good.
        std::lock_guard lock(m_Mutex);
        m_Aborts.push_back({exceptionType ? exceptionType : "", message ? message : ""});
    }
    EndGuardedCall();
    // torvo_abort must not return, and outside a job there is nothing to end but the process.
    std::fprintf(stderr, "kernel host: torvo_abort outside a job: %s: %s\n", exceptionType ? exceptionType : "",
                 message ? message : "");
    std::abort();
}

void* KernelHost::SharedMemory(uint64_t keyLow, uint64_t keyHigh, uint32_t size, uint32_t alignment)
{
    std::lock_guard lock(m_Mutex);
    // The first valid request for a key fixes its block, size and alignment; later ones get the
    // same block.
    auto found = m_Shared.find({keyLow, keyHigh});
    if (found != m_Shared.end())
    {
        // The error goes straight into m_Errors, since NoteError would lock m_Mutex again while it
        // is held here. The existing block is still returned, at its old size.
        if (size > found->second.size || alignment > found->second.alignment)
            m_Errors.push_back("GetOrCreateSharedMemory: a key asked again with a larger size or alignment");
        m_SharedRequests.push_back({keyLow, keyHigh, size, alignment, found->second.block});
        return found->second.block;
    }
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4, so 6 is
    // refused. A refused key is not stored and can be asked for again.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    {
        m_Errors.push_back("GetOrCreateSharedMemory: alignment not a power of two");
        m_SharedRequests.push_back({keyLow, keyHigh, size, alignment, nullptr});
        return nullptr;
    }
    // A size of 0 still gets one byte, so the key has a block of its own to return and to free.
    void* block = ::operator new(std::max<uint32_t>(size, 1), std::align_val_t(alignment));
    // Shared statics start zeroed, as the engine's do.
    std::memset(block, 0, std::max<uint32_t>(size, 1));
    const SharedMemoryRequest request{keyLow, keyHigh, size, alignment, block};
    m_Shared[{keyLow, keyHigh}] = request;
    m_SharedRequests.push_back(request);
    return block;
}

std::vector<AbortRecord> KernelHost::Aborts() const
{
    std::lock_guard lock(m_Mutex);
    return m_Aborts;
}

std::vector<SharedMemoryRequest> KernelHost::SharedMemoryRequests() const
{
    std::lock_guard lock(m_Mutex);
    return m_SharedRequests;
}

void KernelHost::NoteError(std::string text)
{
    std::lock_guard lock(m_Mutex);
    m_Errors.push_back(std::move(text));
}

std::vector<std::string> KernelHost::Errors() const
{
    std::vector<std::string> all;
    {
        // Held just for the copy and released before the allocator is asked. The host's errors
        // come first and the allocator's after them, so the order between the two groups is not
        // the order in time.
        std::lock_guard lock(m_Mutex);
        all = m_Errors;
    }
    for (std::string& error : m_Allocator.Errors())
        all.push_back(std::move(error));
    return all;
}

} // namespace kernelhost
