/*
 * Maps the crash record and its nested parts to and from JSON. One Transfer template per structure
 * serves both directions, so a key is spelled once for reading and writing, and kIsReading selects
 * the few steps that differ. CrashDetailsData::Transfer is the outermost one and passes its
 * threads, modules and device details to the same transfer object. The order of its calls matters,
 * since the first value decides which later members take part. AddError stands apart and maintains
 * the bounded error list.
 */
#include "CrashReporting/CrashDetailsData.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"

#include <utility>

namespace
{
template <typename T>
void Reverse(dynamic_array<T>& items)
{
    // Here j is one past the right-hand element, so an empty list stops at once without
    // subtracting from zero. With three items the first round swaps 0 and 2, then i = 1 and j = 2
    // end the loop.
    for (uint64_t i = 0, j = items.size(); i + 1 < j; ++i, --j)
        std::swap(items[i], items[j - 1]);
}

// True when the reader's current object holds key as an array: only then does a read replace
// the list's order, and only then is it turned back to the record's order.
bool HoldsArray(JSONRead& reader, const char* key)
{
    // The check looks the key up under the reader's current type name and does not transfer
    // anything. A missing node, a node that is not an object, or a member of another kind gives
    // false.
    JSONValue* node = reader.GetCurrentNode();
    if (node == nullptr || !node->IsObject())
        return false;
    JSONValue* found = reader.LookupMember(reader.GetCurrentTypeName(), node, key);
    return found != nullptr && found->IsArray();
}
} // namespace

CrashDetailsData::CrashDetailsData() = default;

// Keeps distinct keys, oldest first. The duplicate search comes before the size check, so
// repeating a held key neither moves it nor pushes out another; a new key in a full list displaces
// the oldest.
void CrashDetailsData::AddError(const EngineString& key)
{
    for (const EngineString& held : errors)
    {
        if (StringView(held) == StringView(key))
            return;
    }
    if (errors.size() >= kMaxCrashDetailsErrors)
        errors.erase(errors.begin());
    errors.push_back(EngineString(key, kMemString));
}

template <typename TransferFunction>
void BaseStackFrameData::Transfer(TransferFunction& transfer)
{
    transfer.Transfer(instruction_addr, "instruction_addr");
    transfer.Transfer(module_index, "module_index");
    // An empty name is left out of the written text. A read asks for it regardless, since the
    // value held beforehand says nothing about the input.
    if (TransferFunction::kIsReading || !function_name.empty())
        transfer.Transfer(function_name, "function_name");
}

template <typename TransferFunction>
void ThreadInfoData::Transfer(TransferFunction& transfer)
{
    transfer.Transfer(thread_id, "thread_id");
    transfer.Transfer(exception_code, "exception_code");
    transfer.Transfer(exception_flags, "exception_flags");
    transfer.Transfer(exception_address, "exception_address");
    // The text lists the outermost frame first; the record keeps the walk's order.
    if constexpr (TransferFunction::kIsReading)
    {
        if (!HoldsArray(transfer, "stacktrace"))
        {
            // The transfer is still made so that the reader deals with the missing or mismatched
            // member itself, but the list is not turned round.
            transfer.Transfer(stacktrace, "stacktrace");
            return;
        }
        // The held frames are put into the text's order before the read and the result is turned
        // back after it. If the read changes nothing, the two reversals cancel out.
        Reverse(stacktrace);
        transfer.Transfer(stacktrace, "stacktrace");
        Reverse(stacktrace);
    }
    else
    {
        // Writing turns a copy round, so the record itself is not disturbed. Frames held as fault,
        // caller, main are written as main, caller, fault.
        dynamic_array<BaseStackFrameData> outermostFirst(stacktrace);
        Reverse(outermostFirst);
        transfer.Transfer(outermostFirst, "stacktrace");
    }
}

template <typename TransferFunction>
void ModuleData::Transfer(TransferFunction& transfer)
{
    // The flag travels as a word. The string starts from the current flag, so a read that leaves
    // the string alone leaves managed as it was; a word other than "managed" reads as native.
    EngineString type(managed ? "managed" : "native", kMemString);
    transfer.Transfer(type, "type");
    if constexpr (TransferFunction::kIsReading)
        managed = type == "managed";
    transfer.Transfer(image_addr, "image_addr");
    transfer.Transfer(debug_id, "debug_id");
    transfer.Transfer(code_file, "code_file");
    transfer.Transfer(debug_file, "debug_file");
    transfer.Transfer(index, "index");
    transfer.Transfer(is_torvo_cache, "is_torvo_cache");
    transfer.Transfer(is_package_cache, "is_package_cache");
    transfer.Transfer(has_guid_in_name, "has_guid_in_name");
}

// These fields are transferred in both directions without conditions, and each key equals its
// member's name. Renaming a key changes what is written and also what is recognised in text
// written earlier.
template <typename TransferFunction>
void DeviceInfo::Transfer(TransferFunction& transfer)
{
    transfer.Transfer(velto_editor_platform, "velto_editor_platform");
    transfer.Transfer(velto_editor_os, "velto_editor_os");
    transfer.Transfer(processor_type, "processor_type");
    transfer.Transfer(processor_manufacturer, "processor_manufacturer");
    transfer.Transfer(physical_memory_mb, "physical_memory_mb");
    transfer.Transfer(gpu_device_id, "gpu_device_id");
    transfer.Transfer(gpu_device_name, "gpu_device_name");
    transfer.Transfer(gpu_device_type, "gpu_device_type");
    transfer.Transfer(gpu_device_vendor, "gpu_device_vendor");
    transfer.Transfer(gpu_device_version, "gpu_device_version");
    transfer.Transfer(gpu_driver_file_version, "gpu_driver_file_version");
    transfer.Transfer(gpu_memory_size_mb, "gpu_memory_size_mb");
    transfer.Transfer(gpu_threading_mode, "gpu_threading_mode");
    transfer.Transfer(gpu_shader_level, "gpu_shader_level");
    transfer.Transfer(gpu_has_tiled_gpu, "gpu_has_tiled_gpu");
    transfer.Transfer(graphics_caps_initialized, "graphics_caps_initialized");
}

template <typename TransferFunction>
void CrashDetailsData::Transfer(TransferFunction& transfer)
{
    // This must come first: hash_version, threads and modules below all depend on it. During a
    // read, moving it down would make those choices from the record's previous value.
    transfer.Transfer(is_hashed, "is_hashed");
    transfer.Transfer(timestamp, "timestamp");
    transfer.Transfer(version, "version");
    // The hash version takes part just when the record is hashed; otherwise it is neither written
    // nor read, and the member keeps its value.
    if (is_hashed)
        transfer.Transfer(hash_version, "hash_version");
    transfer.Transfer(crash_hash, "crash_hash");
    transfer.Transfer(crash_guid, "crash_guid");
    transfer.Transfer(debug_hint, "debug_hint");
    transfer.Transfer(mono_load_status, "mono_load_status");
    transfer.Transfer(scripting_backend, "scripting_backend");
    transfer.Transfer(arch, "arch");
    transfer.Transfer(process_committed_memory_mb, "process_committed_memory_mb");
    // is_hashed is the value just read, when reading.
    transfer.Transfer(is_hashed ? hashed_threads : plain_threads, "threads");
    // As with the threads, the conditional yields the chosen member itself, so a read fills it in
    // place. Both forms share one key, and the list not chosen keeps what it held.
    transfer.Transfer(is_hashed ? hashed_modules : plain_modules, "modules");
    transfer.Transfer(device_info, "device_info");
    // Without a job ID the whole ci object is left out of the output, while a read still looks for
    // it.
    if (TransferFunction::kIsReading || !ci.job_id.empty())
        transfer.Transfer(ci, "ci");
    transfer.Transfer(errors, "errors");
    transfer.Transfer(stage_timings, "stage_timings");
    transfer.Transfer(total_processing_time_ms, "total_processing_time_ms");
    transfer.Transfer(total_thread_count, "total_thread_count");
}

// The template bodies live in this source file, so other translation units can link just to the
// instantiations listed here. Another transfer type would need its own line for each structure.
template void BaseStackFrameData::Transfer<JSONWrite>(JSONWrite&);
template void BaseStackFrameData::Transfer<JSONRead>(JSONRead&);
template void ThreadInfoData::Transfer<JSONWrite>(JSONWrite&);
template void ThreadInfoData::Transfer<JSONRead>(JSONRead&);
template void ModuleData::Transfer<JSONWrite>(JSONWrite&);
template void ModuleData::Transfer<JSONRead>(JSONRead&);
template void DeviceInfo::Transfer<JSONWrite>(JSONWrite&);
template void DeviceInfo::Transfer<JSONRead>(JSONRead&);
template void CrashDetailsData::Transfer<JSONWrite>(JSONWrite&);
template void CrashDetailsData::Transfer<JSONRead>(JSONRead&);
