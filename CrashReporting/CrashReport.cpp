/*
 * Moves a crash report to and from JSON through a single list of fields. Transfer names each key
 * once and serves both directions, so the written and the read format cannot drift apart. ToJSON
 * runs it with a writer, while a read runs it over a record whose constructor has already made an
 * id. TransferClientReportId steps in for the one field whose incoming value is checked before it
 * is kept.
 */
#include "CrashReporting/CrashReport.h"

#include "Core/TextUtility.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "PlatformDependent/Win/CrashReporting/ReportGuid.h"

bool IsAcceptableClientReportId(StringView id)
{
    // The limit counts bytes and includes its end: 64 pass, 65 do not.
    if (id.empty() || id.size() > kMaxClientReportIdBytes)
        return false;
    for (char c : id)
    {
        // Plain range comparisons do not depend on the locale. Bytes of non-ASCII characters fall
        // outside the ranges, as do dots and path separators, so "a/b" and "a.b" are both refused.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_')
            return false;
    }
    return true;
}

CrashReport::CrashReport()
{
    // The id is made before any read, so a record whose text has no acceptable client_report_id
    // still has one.
    uint8_t guid[16];
    CreateReportGuid(guid);
    client_report_id = GUIDToHexString(guid, kMemString);
}

void CrashReport::ToJSON(EngineString& out) const
{
    JSONWrite writer;
    // Transfer cannot be const because reading assigns to the members. The cast relies on the
    // writer leaving them as they are.
    const_cast<CrashReport&>(*this).Transfer(writer);
    writer.OutputToString(out);
}

template <typename TransferFunction>
void CrashReport::TransferClientReportId(TransferFunction& transfer)
{
    // The branch is chosen at compile time, so the writing instantiation holds no trace of the
    // check.
    if constexpr (TransferFunction::kIsReading)
    {
        // The text is read into a copy, so a refused value never reaches the member. If the key is
        // missing, the copy still holds the current id and the assignment below changes nothing.
        // For example, "run_7-b" replaces the id, while "run 7" is dropped because of its space.
        EngineString candidate(client_report_id);
        transfer.Transfer(candidate, "client_report_id");
        if (IsAcceptableClientReportId(candidate))
            client_report_id = candidate;
    }
    else
    {
        transfer.Transfer(client_report_id, "client_report_id");
    }
}

template <typename TransferFunction>
void CrashReport::Transfer(TransferFunction& transfer)
{
    // The literals are the keys of the file format. A member can be renamed freely, but changing a
    // literal or moving a call changes the text that is written.
    transfer.Transfer(app_build, "app_build");
    transfer.Transfer(install_mode, "install_mode");
    transfer.Transfer(install_store, "install_store");
    transfer.Transfer(name, "name");
    transfer.Transfer(version, "version");
    transfer.Transfer(build_guid, "build_guid");
    transfer.Transfer(build_tags, "build_tags");
    TransferClientReportId(transfer);
    transfer.Transfer(client_ts, "client_ts");
    transfer.Transfer(userid, "userid");
    transfer.Transfer(debug_device, "debug_device");
    transfer.Transfer(cpu, "cpu");
    transfer.Transfer(cpu_count, "cpu_count");
    transfer.Transfer(cpu_freq, "cpu_freq");
    transfer.Transfer(device_info_flags, "device_info_flags");
    transfer.Transfer(rooted_or_jailbroken, "rooted_or_jailbroken");
    transfer.Transfer(device_model, "device_model");
    transfer.Transfer(device_ram, "device_ram");
    transfer.Transfer(screen_size, "screen_size");
    transfer.Transfer(screen_dpi, "screen_dpi");
    transfer.Transfer(refresh_rate, "refresh_rate");
    transfer.Transfer(sensor_flags, "sensor_flags");
    transfer.Transfer(system_language, "system_language");
    transfer.Transfer(device_type, "device_type");
    transfer.Transfer(device_vram, "device_vram");
    transfer.Transfer(enabled_vr_devices, "enabled_vr_devices");
    transfer.Transfer(gpu_api, "gpu_api");
    transfer.Transfer(gpu_caps, "gpu_caps");
    transfer.Transfer(gpu_copy_texture_support, "gpu_copy_texture_support");
    transfer.Transfer(gpu_device_id, "gpu_device_id");
    transfer.Transfer(gpu_vendor_id, "gpu_vendor_id");
    transfer.Transfer(gpu_driver, "gpu_driver");
    transfer.Transfer(gpu_max_cubemap_size, "gpu_max_cubemap_size");
    transfer.Transfer(gpu_max_texture_size, "gpu_max_texture_size");
    transfer.Transfer(gfx, "gfx");
    transfer.Transfer(gpu_render_texture_support, "gpu_render_texture_support");
    transfer.Transfer(gpu_shader_caps, "gpu_shader_caps");
    transfer.Transfer(gpu_supported_render_target_count, "gpu_supported_render_target_count");
    transfer.Transfer(gpu_texture_format_support, "gpu_texture_format_support");
    transfer.Transfer(gpu_vendor, "gpu_vendor");
    transfer.Transfer(gpu_version, "gpu_version");
    // The call order decides the place in the text, not the class, which declares this member
    // after vr_device_model.
    transfer.Transfer(quorix_session_id, "quorix_session_id");
    transfer.Transfer(installation_id, "installation_id");
    transfer.Transfer(is_editor, "is_editor");
    transfer.Transfer(is_fullscreen, "is_fullscreen");
    transfer.Transfer(localprojectid, "localprojectid");
    transfer.Transfer(os_family, "os_family");
    transfer.Transfer(os, "os");
    transfer.Transfer(platform, "platform");
    transfer.Transfer(platformid, "platformid");
    transfer.Transfer(appid, "appid");
    transfer.Transfer(screen_orientation, "screen_orientation");
    transfer.Transfer(scripting_backend, "scripting_backend");
    transfer.Transfer(sessionid, "sessionid");
    transfer.Transfer(sdk_ver, "sdk_ver");
    transfer.Transfer(sdk_ver_full, "sdk_ver_full");
    transfer.Transfer(vr_device_name, "vr_device_name");
    transfer.Transfer(vr_device_model, "vr_device_model");
    transfer.Transfer(counter, "counter");

    // Each gate is transferred first, so a read decides on the flag the text just gave; a
    // nested member present while its flag is false is ignored. A nested member that is not an
    // object reads nothing (the reader's fields need an object).
    transfer.Transfer(has_managed_exception, "has_managed_exception");
    // If the flag's key is missing, the flag keeps its value from before the read. On a fresh
    // record that is false, so the nested record is skipped. The three gates are independent, and
    // one report may carry several of these records.
    if (has_managed_exception)
        transfer.Transfer(managed_exception, "managed_exception");
    transfer.Transfer(has_native_crash, "has_native_crash");
    if (has_native_crash)
        transfer.Transfer(native_crash, "native_crash");
    transfer.Transfer(has_android_anr_record, "has_android_anr_record");
    if (has_android_anr_record)
        transfer.Transfer(android_anr_record, "android_anr_record");

    // These two lists have no gate, so their keys are written even when the lists are empty.
    transfer.Transfer(log_messages, "log_messages");
    transfer.Transfer(user_metadata, "user_metadata");
}

// The template bodies live here, so other files can link only against the instantiations named
// below. A further transfer type needs its own line; TransferClientReportId is instantiated along
// with Transfer.
template void CrashReport::Transfer<JSONWrite>(JSONWrite&);
template void CrashReport::Transfer<JSONRead>(JSONRead&);
