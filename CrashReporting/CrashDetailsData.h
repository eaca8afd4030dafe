#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"

#include <cstdint>

// mingw's <excpt.h>, which <windows.h> pulls in, defines exception_code as a macro for the
// structured-exception intrinsic. Taking the header in here and dropping that alias keeps
// ThreadInfoData::exception_code spelled the same in every file, whatever the include order.
#if __has_include(<excpt.h>)
#include <excpt.h>
#undef exception_code
#endif

// The crash-metrics record of one crash: identity, exception, the crashing thread's frames and
// their modules, the device, the CI job, error keys and stage timings. Its JSON text is a file
// format: the "CrashDetails" value of the QVR crash event (hashed), the details file of a bug
// report (plain), and the record a pending QVR file carries.
//
// Frames and modules are held twice, with hashed and with plain names; is_hashed chooses which
// pair a text is written from and read into, and the other pair is left as it is. The hashed and
// plain module lists always have the same length, module i at position i of both.
//
// Owned by its collector and used on the crash-processing thread only; no lock.

constexpr MemoryLabel kMemCrashDetails{9};
constexpr MemoryLabel kMemDeviceInfo{155};
constexpr uint64_t kMaxCrashDetailsErrors = 5;

struct BaseStackFrameData
{
    uint64_t instruction_addr = 0; // the frame's program counter
    uint32_t module_index = 0;     // position of the frame's module in the module lists
    EngineString function_name{kMemString};

    static const char* GetTypeName() { return "BaseStackFrameData"; }
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);
};

struct ThreadInfoData
{
    uint32_t thread_id = 0;
    uint64_t exception_code = 0;
    uint64_t exception_flags = 0;
    uint64_t exception_address = 0;
    // Innermost frame first; the text lists them outermost first.
    dynamic_array<BaseStackFrameData> stacktrace{kMemCrashDetails};

    static const char* GetTypeName() { return "ThreadInfoData"; }
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);
};

struct ModuleData
{
    uint64_t image_addr = 0;
    EngineString code_file{kMemString};  // file name of the image, hashed in the hashed list
    EngineString debug_file{kMemString}; // file name of its PDB, hashed likewise
    EngineString debug_id{kMemString};
    uint64_t index = 0;
    bool managed = false; // written as "type": "managed" or "native"
    bool is_torvo_cache = false;
    bool is_package_cache = false;
    bool has_guid_in_name = false;

    static const char* GetTypeName() { return "ModuleData"; }
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);
};

struct DeviceInfo
{
    EngineString velto_editor_platform{kMemDeviceInfo};
    EngineString velto_editor_os{kMemDeviceInfo};
    EngineString processor_type{kMemDeviceInfo};
    EngineString processor_manufacturer{kMemDeviceInfo};
    int32_t physical_memory_mb = 0;
    int32_t gpu_device_id = 0;
    EngineString gpu_device_name{kMemDeviceInfo};
    EngineString gpu_device_type{kMemDeviceInfo};
    EngineString gpu_device_vendor{kMemDeviceInfo};
    EngineString gpu_device_version{kMemDeviceInfo};
    EngineString gpu_driver_file_version{kMemDeviceInfo};
    int32_t gpu_memory_size_mb = 0;
    EngineString gpu_threading_mode{kMemDeviceInfo};
    int32_t gpu_shader_level = 0;
    bool gpu_has_tiled_gpu = false;
    bool graphics_caps_initialized = false;

    static const char* GetTypeName() { return "DeviceInfo"; }
    // The 16 fields alone; the read also serves on its own, over the game's device text.
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);
};

struct CIInfoData
{
    EngineString job_id{kMemString};

    static const char* GetTypeName() { return "CIInfoData"; }
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(job_id, "job_id");
    }
};

struct StageTimingData
{
    int32_t stage = 0; // a CrashStage value
    uint32_t stage_duration_ms = 0;

    static const char* GetTypeName() { return "StageTimingData"; }
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(stage, "stage");
        transfer.Transfer(stage_duration_ms, "stage_duration_ms");
    }
};

class CrashDetailsData
{
public:
    CrashDetailsData();

    // Keeps the 5 newest distinct keys in the order they were first added: a key already held
    // changes nothing, and a sixth distinct key pushes out the oldest.
    void AddError(const EngineString& key);

    // Writes the record into the writer's current node as an object, or reads it from the
    // reader's current node (leniently: missing keys leave fields unchanged).
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);

    bool is_hashed = true;
    EngineString version{"3.6.0", kMemString};
    EngineString crash_hash{kMemString};
    EngineString crash_guid{kMemString};
    EngineString hash_version{"1.0", kMemString};
    uint64_t timestamp = 0; // milliseconds since 1970-01-01 UTC
    dynamic_array<ThreadInfoData> hashed_threads{kMemCrashDetails};
    dynamic_array<ThreadInfoData> plain_threads{kMemCrashDetails};
    dynamic_array<ModuleData> hashed_modules{kMemCrashDetails};
    dynamic_array<ModuleData> plain_modules{kMemCrashDetails};
    DeviceInfo device_info;
    EngineString debug_hint{kMemString}; // text of the last stage recorded
    int32_t mono_load_status = -1;
    EngineString scripting_backend{kMemString};
    EngineString arch{"unknown", kMemString};
    uint64_t process_committed_memory_mb = 0;
    CIInfoData ci;
    dynamic_array<EngineString> errors{kMemCrashDetails}; // oldest first
    dynamic_array<StageTimingData> stage_timings{kMemCrashDetails};
    uint32_t total_processing_time_ms = 0;
    int32_t total_thread_count = 0;
};
