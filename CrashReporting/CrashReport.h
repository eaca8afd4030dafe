#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"
#include "CrashReporting/LogMessage.h"

#include <cstdint>

// Arrays of the crash report and its parts; their strings carry kMemString.
constexpr MemoryLabel kMemCrashReport{9};

// The crash report of one crash: what the game says about itself and its device (read from its
// "ReportJson" metadata), the walked native crash, an optional managed exception and
// application-not-responding record, the newest game log lines and the user metadata. It is
// written as compact JSON, for the upload cache and for the Quorix crash report; the JSON text is
// a file format, so members are written in declaration order, every key always, and the three
// nested records only when their has_ flag says so.
//
// A record owns every member. It is used on the crash-processing thread only and has no lock.
// The nested records exist in memory whatever their flags say; the flag alone decides whether they
// are written or read.

struct StackFrame
{
    EngineString image_uuid{kMemString};
    EngineString image_name{kMemString};
    uint64_t image_base_address = 0;
    EngineString pdb_name{kMemString};
    bool is_user_image = false;
    uint64_t absolute_pc = 0;
    uint64_t relative_pc = 0;
    bool managed = false;
    EngineString managed_frame_desc{kMemString};
    // Set by the walk listener when the frame's image lies in the user-code folder; it selects the
    // frames of the crash hash and is never serialised.
    bool in_user_folder = false;

    static const char* GetTypeName() { return "StackFrame"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(image_uuid, "image_uuid");
        transfer.Transfer(image_name, "image_name");
        transfer.Transfer(image_base_address, "image_base_address");
        transfer.Transfer(pdb_name, "pdb_name");
        transfer.Transfer(is_user_image, "is_user_image");
        transfer.Transfer(absolute_pc, "absolute_pc");
        transfer.Transfer(relative_pc, "relative_pc");
        transfer.Transfer(managed, "managed");
        transfer.Transfer(managed_frame_desc, "managed_frame_desc");
    }
};

struct Thread
{
    Thread() : Thread(kMemString, kMemCrashReport) {}
    Thread(MemoryLabel stringLabel, MemoryLabel arrayLabel) : name(stringLabel), frames(arrayLabel) {}

    uint32_t number = 0;
    EngineString name;
    bool crashed = false;
    dynamic_array<StackFrame> frames;

    static const char* GetTypeName() { return "Thread"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(number, "number");
        transfer.Transfer(name, "name");
        transfer.Transfer(crashed, "crashed");
        transfer.Transfer(frames, "frames");
    }
};

struct ManagedException
{
    EngineString type{kMemString};
    EngineString message{kMemString};
    EngineString stack_trace{kMemString};
    Thread native_thread_info;

    static const char* GetTypeName() { return "ManagedException"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(type, "type");
        transfer.Transfer(message, "message");
        transfer.Transfer(stack_trace, "stack_trace");
        transfer.Transfer(native_thread_info, "native_thread_info");
    }
};

struct NativeCrash
{
    EngineString signal_name{kMemString};
    EngineString signal_code{kMemString};
    uint64_t signal_address = 0;
    uint64_t signal_pc = 0;
    dynamic_array<Thread> threads{kMemCrashReport};

    static const char* GetTypeName() { return "NativeCrash"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(signal_name, "signal_name");
        transfer.Transfer(signal_code, "signal_code");
        transfer.Transfer(signal_address, "signal_address");
        transfer.Transfer(signal_pc, "signal_pc");
        transfer.Transfer(threads, "threads");
    }

    // SHA-256 over the frames of the crashed threads that lie in the user-code folder and are not
    // managed: image_uuid, image_name, relative_pc (8 bytes, least significant first) and
    // pdb_name of each, with nothing between them. Load addresses do not take part, so the same
    // crash hashes alike wherever the modules were loaded. 64 lowercase hex digits; 64 "0" when no
    // frame qualifies. Returns out.
    EngineString& ComputeCrashHash(EngineString& out) const;
};

struct AppNotRespondingRecord
{
    EngineString description{kMemString};
    EngineString trace{kMemString};
    uint64_t timestamp = 0;
    int32_t index = 0;

    static const char* GetTypeName() { return "AppNotRespondingRecord"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(description, "description");
        transfer.Transfer(trace, "trace");
        transfer.Transfer(timestamp, "timestamp");
        transfer.Transfer(index, "index");
    }
};

struct UserMetadata
{
    EngineString key{kMemString};
    EngineString value{kMemString};

    static const char* GetTypeName() { return "UserMetadata"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(key, "key");
        transfer.Transfer(value, "value");
    }
};

// A client_report_id becomes part of file names (the details file, the cached report), so one
// read from the game's JSON is taken only when it is 1 to 64 characters of letters, digits, '-'
// and '_'; anything else keeps the id the constructor made.
constexpr uint64_t kMaxClientReportIdBytes = 64;
bool IsAcceptableClientReportId(StringView id);

class CrashReport
{
public:
    // Every number and flag 0 or false except counter (1); a fresh client_report_id, the only one
    // this record ever makes.
    CrashReport();

    // The compact JSON text of the record. Never fails.
    void ToJSON(EngineString& out) const;

    // One field description for both directions (JSONWrite, JSONRead). Reading is lenient: a
    // missing key leaves its member unchanged, a value of another type is converted.
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer);

    EngineString app_build{kMemString};
    EngineString install_mode{kMemString};
    EngineString install_store{kMemString};
    EngineString name{kMemString};
    EngineString version{kMemString};
    EngineString build_guid{kMemString};
    dynamic_array<EngineString> build_tags{kMemCrashReport};
    EngineString client_report_id{kMemString};
    uint64_t client_ts = 0; // crash time, milliseconds since 1970-01-01 UTC
    EngineString userid{kMemString};
    bool debug_device = false;
    EngineString cpu{kMemString};
    int32_t cpu_count = 0;
    int32_t cpu_freq = 0;
    uint32_t device_info_flags = 0;
    bool rooted_or_jailbroken = false;
    EngineString device_model{kMemString};
    int32_t device_ram = 0;
    EngineString screen_size{kMemString};
    int32_t screen_dpi = 0;
    int32_t refresh_rate = 0;
    uint32_t sensor_flags = 0;
    EngineString system_language{kMemString};
    int32_t device_type = 0;
    int32_t device_vram = 0;
    dynamic_array<EngineString> enabled_vr_devices{kMemCrashReport};
    uint32_t gpu_api = 0;
    uint32_t gpu_caps = 0;
    uint32_t gpu_copy_texture_support = 0;
    int32_t gpu_device_id = 0;
    int32_t gpu_vendor_id = 0;
    EngineString gpu_driver{kMemString};
    int32_t gpu_max_cubemap_size = 0;
    int32_t gpu_max_texture_size = 0;
    EngineString gfx{kMemString};
    uint32_t gpu_render_texture_support = 0;
    uint32_t gpu_shader_caps = 0;
    int32_t gpu_supported_render_target_count = 0;
    uint32_t gpu_texture_format_support = 0;
    EngineString gpu_vendor{kMemString};
    EngineString gpu_version{kMemString};
    EngineString installation_id{kMemString};
    bool is_editor = false;
    bool is_fullscreen = false;
    EngineString localprojectid{kMemString};
    int32_t os_family = 0;
    EngineString os{kMemString};
    EngineString platform{kMemString};
    uint32_t platformid = 0;
    EngineString appid{kMemString}; // the project the report is cached and uploaded under
    int32_t screen_orientation = 0;
    EngineString scripting_backend{kMemString};
    uint64_t sessionid = 0;
    EngineString sdk_ver{kMemString};
    EngineString sdk_ver_full{kMemString};
    EngineString vr_device_name{kMemString};
    EngineString vr_device_model{kMemString};
    EngineString quorix_session_id{kMemString}; // written right after gpu_version
    uint32_t counter = 1;
    bool has_managed_exception = false;
    ManagedException managed_exception;
    bool has_native_crash = false;
    NativeCrash native_crash;
    bool has_android_anr_record = false;
    AppNotRespondingRecord android_anr_record;
    dynamic_array<LogMessage> log_messages{kMemCrashReport};
    dynamic_array<UserMetadata> user_metadata{kMemCrashReport};

private:
    template <typename TransferFunction>
    void TransferClientReportId(TransferFunction& transfer);
};
