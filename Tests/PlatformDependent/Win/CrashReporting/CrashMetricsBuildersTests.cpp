/*
 * Checks how callstack entries become the module and frame records of a crash report, with and
 * without hashed names. The tests fill a CallstackEntry through NativeEntry, turn it into a
 * managed one by setting the flag where needed, and pass it to BuildModuleData or
 * BuildStackFrameData. A null hasher leaves names readable, a working one replaces file names and
 * managed function names by digests, and one without a handle yields empty names.
 */
#include "PlatformDependent/Win/CrashReporting/CrashMetricsBuilders.h"

#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
// Copies by length, so an embedded zero byte would show as a difference instead of ending the text
// early.
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

// Builds a native entry whose instruction address lies 0x1234 above its image base, so that a
// mix-up of the two would show. The entry is cleared first because the lines after that fill only
// some of its fields.
std::unique_ptr<CallstackEntry> NativeEntry(const char* image, const char* pdb, const char* symbol)
{
    auto entry = std::make_unique<CallstackEntry>();
    ClearCallstackEntry(*entry);
    entry->address = 0x7FF600001234ull;
    entry->baseOfImage = 0x7FF600000000ull;
    CopyCallstackText(entry->loadedImageName, image);
    CopyCallstackText(entry->moduleName, "Game");
    CopyCallstackText(entry->pdbPath, pdb);
    CopyCallstackText(entry->symbolName, symbol);
    CopyCallstackText(entry->debugId, "0123456789ABCDEF0123456789ABCDEF1");
    return entry;
}

class CrashMetricsBuildersTest : public ::testing::Test
{
protected:
    NameHasherHolder m_Hasher{OpenNameHasher()};
};
} // namespace

TEST_F(CrashMetricsBuildersTest, HashedModuleHashesFileNamesAndKeepsTheRest)
{
    auto entry = NativeEntry("C:\\Games\\Sample\\Game.exe", "C:\\build\\out\\Game.pdb", "main");
    const ModuleData hashed = BuildModuleData(*entry, m_Hasher.get(), 3);
    const ModuleData plain = BuildModuleData(*entry, nullptr, 3);

    EXPECT_EQ(Text(plain.code_file), "Game.exe");
    EXPECT_EQ(Text(plain.debug_file), "Game.pdb");
    // The digest is that of "Game.exe" alone, the same digits NameHasherTests expects for that
    // name, so the folder was cut off before hashing.
    EXPECT_EQ(Text(hashed.code_file), "70a134681174619661fc7738732725490dcc7fc3f7b3b5e09578dfb89251d830");
    EXPECT_EQ(Text(hashed.debug_file), Text(HashName(m_Hasher.get(), EngineString("Game.pdb"))));
    for (const ModuleData* module : {&hashed, &plain})
    {
        EXPECT_EQ(module->image_addr, 0x7FF600000000ull);
        EXPECT_EQ(module->index, 3u);
        EXPECT_FALSE(module->managed);
        EXPECT_EQ(Text(module->debug_id), "0123456789ABCDEF0123456789ABCDEF1");
    }
}

TEST_F(CrashMetricsBuildersTest, SameFileNameInAnotherFolderHashesAlike)
{
    auto first = NativeEntry("C:\\A\\Game.exe", "", "");
    // This path uses forward slashes, so both kinds of separator have to be recognised for the two
    // digests to agree.
    auto second = NativeEntry("D:/elsewhere/deeper/Game.exe", "", "");
    EXPECT_EQ(Text(BuildModuleData(*first, m_Hasher.get(), 0).code_file),
              Text(BuildModuleData(*second, m_Hasher.get(), 0).code_file));
    EXPECT_EQ(Text(BuildModuleData(*first, m_Hasher.get(), 0).debug_file), "") << "no PDB path stays empty";
}

TEST_F(CrashMetricsBuildersTest, ManagedModuleIsNamedByItsImagePathAndClassified)
{
    auto entry = NativeEntry("C:\\Games\\mono.dll", "", "Player.Update");
    entry->managed = 1;
    // For a managed entry this path takes precedence over the loaded image, here mono.dll. The
    // upper-case extension must come through unchanged.
    CopyCallstackText(entry->managedImagePath,
                      "C:\\Project\\Library\\TorvoCache\\0123456789abcdef0123456789abcdef\\Scripts.DLL");
    const ModuleData plain = BuildModuleData(*entry, nullptr, 0);
    EXPECT_TRUE(plain.managed);
    EXPECT_EQ(Text(plain.code_file), "Scripts.DLL");
    EXPECT_TRUE(plain.is_torvo_cache);
    EXPECT_FALSE(plain.is_package_cache);
    EXPECT_FALSE(plain.has_guid_in_name) << "the digits are in a folder name, not the file name";
}

TEST_F(CrashMetricsBuildersTest, FrameNamesAreHashedForManagedFramesAndDroppedForNativeOnes)
{
    auto native = NativeEntry("C:\\Game.exe", "", "CrashingFunction");
    auto managed = NativeEntry("C:\\Game.exe", "", "Player.Update");
    managed->managed = 1;

    // With a hasher, a native frame loses its symbol altogether but keeps its address and module
    // index. A managed frame carries the digest of its function name instead.
    const BaseStackFrameData nativeHashed = BuildStackFrameData(*native, 2, m_Hasher.get());
    const BaseStackFrameData nativePlain = BuildStackFrameData(*native, 2, nullptr);
    EXPECT_EQ(Text(nativeHashed.function_name), "");
    EXPECT_EQ(Text(nativePlain.function_name), "CrashingFunction");
    EXPECT_EQ(nativeHashed.instruction_addr, 0x7FF600001234ull);
    EXPECT_EQ(nativeHashed.module_index, 2u);

    EXPECT_EQ(Text(BuildStackFrameData(*managed, 0, m_Hasher.get()).function_name),
              "ecab30f2c1684fb5de75c2798c60f7fb40e913d9580a40a546cb17bcdf502717");
    EXPECT_EQ(Text(BuildStackFrameData(*managed, 0, nullptr).function_name), "Player.Update");
}

TEST_F(CrashMetricsBuildersTest, HasherWithoutHandleGivesEmptyHashedNames)
{
    LogCapture log;
    // A default-constructed hasher is not the same as a null one: null asks for plain names, while
    // a hasher without a handle must give empty text rather than fall back to readable names.
    NameHasher noHandle;
    auto entry = NativeEntry("C:\\Game.exe", "C:\\Game.pdb", "Player.Update");
    entry->managed = 1;
    CopyCallstackText(entry->managedImagePath, "C:\\Scripts.dll");
    const ModuleData module = BuildModuleData(*entry, &noHandle, 0);
    EXPECT_EQ(Text(module.code_file), "");
    EXPECT_EQ(Text(module.debug_file), "");
    EXPECT_EQ(Text(BuildStackFrameData(*entry, 0, &noHandle).function_name), "");
    EXPECT_FALSE(log.Lines().empty());
}
