/*
 * Copies one CallstackEntry into the module and frame records of the crash metrics, passing names
 * through the optional hasher on the way. Both builders keep no state; module and frame are linked
 * only by the index values the caller passes in.
 */
#include "PlatformDependent/Win/CrashReporting/CrashMetricsBuilders.h"

#include "CrashReporting/ModulePathChecks.h"

namespace
{
EngineString NameForCopy(const NameHasher* hasher, const EngineString& name)
{
    return hasher != nullptr ? HashName(hasher, name) : name;
}
} // namespace

ModuleData BuildModuleData(const CallstackEntry& entry, const NameHasher* hasher, uint64_t index)
{
    ModuleData module;
    module.image_addr = entry.baseOfImage;
    module.index = index;
    module.managed = entry.managed != 0;
    const StringView codePath(module.managed ? entry.managedImagePath : entry.loadedImageName);
    const StringView debugPath(entry.pdbPath);
    // The folder part is cut off before hashing, so the hash depends on the file name alone and
    // not on where it was installed.
    module.code_file = NameForCopy(hasher, GetPathFileName(codePath));
    module.debug_file = NameForCopy(hasher, GetPathFileName(debugPath));
    // Copied as it is, even when a hasher is given.
    module.debug_id = entry.debugId;
    // These checks need the whole path, so they read codePath rather than the shortened and
    // perhaps hashed code_file.
    module.is_torvo_cache = IsInCacheDir(codePath, "torvocache");
    module.is_package_cache = IsInCacheDir(codePath, "packagecache");
    module.has_guid_in_name = HasGuidInName(codePath);
    return module;
}

BaseStackFrameData BuildStackFrameData(const CallstackEntry& entry, uint32_t moduleIndex, const NameHasher* hasher)
{
    BaseStackFrameData frame;
    frame.instruction_addr = entry.address;
    frame.module_index = moduleIndex;
    const EngineString symbol(entry.symbolName, kMemString);
    // A native symbol with a hasher present matches neither branch, which leaves function_name at
    // its default.
    if (hasher == nullptr)
        frame.function_name = symbol;
    else if (entry.managed != 0)
        frame.function_name = HashName(hasher, symbol);
    return frame;
}
