/*
 * Defines what goes into the hash that groups native crashes. Each test builds small crashes from
 * hand-made frames, computes the hash and compares it with a fixed digest or with the hash of a
 * variant. Only frames of a crashed thread that are unmanaged and lie in the user folder count,
 * and they are fed to SHA-256 in stack order.
 */
#include "CrashReporting/CrashReport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The result when nothing was hashed; it differs from the SHA-256 of empty input, so it can be
// told apart from a real digest.
const std::string kNoFrames(64, '0');

std::string Hash(const NativeCrash& crash)
{
    EngineString out(kMemString);
    crash.ComputeCrashHash(out);
    return std::string(out.c_str(), out.size());
}

// Builds a frame that qualifies by default; tests clear one property to exclude it. The pc must
// not be below base, or the unsigned subtraction wraps around.
StackFrame UserFrame(const char* uuid, const char* image, uint64_t base, uint64_t pc, const char* pdb)
{
    StackFrame frame;
    frame.image_uuid = uuid;
    frame.image_name = image;
    frame.pdb_name = pdb;
    frame.image_base_address = base;
    frame.absolute_pc = pc;
    frame.relative_pc = pc - base;
    frame.in_user_folder = true;
    return frame;
}

NativeCrash CrashWith(std::initializer_list<StackFrame> frames, bool crashed = true)
{
    NativeCrash crash;
    Thread thread;
    thread.crashed = crashed;
    for (const StackFrame& frame : frames)
        thread.frames.push_back(frame);
    crash.threads.push_back(thread);
    return crash;
}

bool IsLowerHex64(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
} // namespace

TEST(CrashHash, NoQualifyingFrameGivesSixtyFourZeros)
{
    StackFrame managed = UserFrame("A", "B", 0, 1, "C");
    managed.managed = true;
    StackFrame outside = UserFrame("A", "B", 0, 1, "C");
    outside.in_user_folder = false;
    // Each crash lacks something different: a thread, a frame, the crashed mark, or a frame that
    // passes both filters.
    const NativeCrash cases[] = {
        NativeCrash(),
        CrashWith({}),
        CrashWith({UserFrame("A", "B", 0, 1, "C")}, false),
        CrashWith({managed}),
        CrashWith({outside, managed}),
    };
    for (const NativeCrash& crash : cases)
        EXPECT_EQ(Hash(crash), kNoFrames);
}

TEST(CrashHash, IsTheSha256OfTheFedFields)
{
    // image_uuid, image_name, relative_pc as 8 little-endian bytes, pdb_name, nothing between.
    EXPECT_EQ(Hash(CrashWith({UserFrame("A1B2", "Game.exe", 0x140000000ull, 0x140001234ull, "Game.pdb")})),
              "2b2612bbd299c1248710e578911434150d142aae1c9d9a0daaaea287cb42f7a4");
    // One frame with every string empty and relative_pc 0: the SHA-256 of eight zero bytes.
    EXPECT_EQ(Hash(CrashWith({UserFrame("", "", 0, 0, "")})),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

TEST(CrashHash, LoadAddressesDoNotCountButRelativePcDoes)
{
    // 0x140001000 minus 0x140000000 gives a relative pc of 0x1000. The relocated module below
    // gives 0x1000 too, while the last variant gives 0x1001.
    const std::string base = Hash(CrashWith({UserFrame("id", "Game.exe", 0x140000000ull, 0x140001000ull, "g.pdb")}));
    EXPECT_TRUE(IsLowerHex64(base)) << base;
    EXPECT_NE(base, kNoFrames);
    // The same module loaded elsewhere: same relative pc.
    EXPECT_EQ(Hash(CrashWith({UserFrame("id", "Game.exe", 0x7FF600000000ull, 0x7FF600001000ull, "g.pdb")})), base);
    EXPECT_NE(Hash(CrashWith({UserFrame("id", "Game.exe", 0x140000000ull, 0x140001001ull, "g.pdb")})), base);
}

TEST(CrashHash, FieldsAreConcatenatedWithoutSeparators)
{
    // Both frames feed the bytes "abc" before the pc, so equal hashes are expected here. Adding a
    // separator would change existing hashes.
    EXPECT_EQ(Hash(CrashWith({UserFrame("ab", "c", 0, 5, "")})), Hash(CrashWith({UserFrame("a", "bc", 0, 5, "")})));
}

TEST(CrashHash, FrameOrderMattersAndOtherThreadsDoNot)
{
    const StackFrame a = UserFrame("a", "one.dll", 0x1000, 0x1010, "one.pdb");
    const StackFrame b = UserFrame("b", "two.dll", 0x2000, 0x2020, "two.pdb");
    NativeCrash crash = CrashWith({a, b});
    const std::string hash = Hash(crash);
    EXPECT_NE(Hash(CrashWith({b, a})), hash);

    Thread bystander;
    bystander.crashed = false;
    bystander.frames.push_back(UserFrame("z", "other.dll", 0, 77, "z.pdb"));
    crash.threads.push_back(bystander);
    // Puts the crashed thread second, so the hash must find it by its mark and not by its
    // position.
    NativeCrash first;
    first.threads.push_back(bystander);
    first.threads.push_back(crash.threads[0]);
    EXPECT_EQ(Hash(crash), hash);
    EXPECT_EQ(Hash(first), hash);
}

TEST(CrashHash, ManagedAndOutsideFramesAreSkipped)
{
    const StackFrame a = UserFrame("a", "one.dll", 0x1000, 0x1010, "one.pdb");
    StackFrame managed = UserFrame("m", "m.dll", 0, 9, "");
    managed.managed = true;
    StackFrame outside = UserFrame("o", "ntdll.dll", 0, 9, "");
    outside.in_user_folder = false;
    EXPECT_EQ(Hash(CrashWith({managed, a, outside})), Hash(CrashWith({a})));
}
