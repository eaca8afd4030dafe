#pragma once

#include <cstddef>
#include <cstdint>

// The walker's record of one frame. One record serves a whole resolution pass: it is cleared when
// the pass begins and reset at the start of every frame. Receivers get it by const reference for
// the length of one event and copy what they keep. Text fields are NUL-terminated; every copy
// into one is cut to fit (at most kTextSize - 1 characters), never overrun.
struct CallstackEntry
{
    static constexpr size_t kTextSize = 1024;
    static constexpr size_t kDebugIdSize = 41;

    uint64_t address;                 // the frame's program counter
    char symbolName[kTextSize];       // undecorated name or a filler once the walker has seen it
    char undecoratedName[kTextSize];  // complete undecoration, or name-only when that is empty
    uint32_t lineNumber;              // 0 when the address has no source line
    char lineFileName[kTextSize];     // source file of the line
    const char* symbolTypeText;       // static text of the module's symbol type, or null
    char moduleName[kTextSize];       // "(<unknown>)" once the walker has seen it, when empty
    uint64_t baseOfImage;             // 0 outside every module
    char loadedImageName[kTextSize];  // full path of the module's image
    uint32_t managed;                 // 1 when the scripting runtime named the frame
    char debugId[kDebugIdSize];       // 32 uppercase GUID digits and the age in lowercase hex
    char pdbPath[kTextSize];          // PDB file named by the module's CodeView record
    char managedImagePath[kTextSize]; // managed frames only
};

static_assert(offsetof(CallstackEntry, address) == 0);
static_assert(offsetof(CallstackEntry, symbolName) == 8);
static_assert(offsetof(CallstackEntry, undecoratedName) == 1032);
static_assert(offsetof(CallstackEntry, lineNumber) == 2056);
static_assert(offsetof(CallstackEntry, lineFileName) == 2060);
static_assert(offsetof(CallstackEntry, symbolTypeText) == 3088);
static_assert(offsetof(CallstackEntry, moduleName) == 3096);
static_assert(offsetof(CallstackEntry, baseOfImage) == 4120);
static_assert(offsetof(CallstackEntry, loadedImageName) == 4128);
static_assert(offsetof(CallstackEntry, managed) == 5152);
static_assert(offsetof(CallstackEntry, debugId) == 5156);
static_assert(offsetof(CallstackEntry, pdbPath) == 5197);
static_assert(offsetof(CallstackEntry, managedImagePath) == 6221);
static_assert(sizeof(CallstackEntry) == 7248);

// The kind of a frame event handed to OnCallstackEntry.
enum class FrameEventKind : uint32_t
{
    First = 0, // the frame at index 0 of the walk
    Next = 1,  // every later frame
    Last = 2,  // the end marker, sent only when the last collected frame was not delivered
};

static_assert(sizeof(FrameEventKind) == 4);

// Clears every field of the entry (a cleared entry is what a walk without a step delivers).
void ClearCallstackEntry(CallstackEntry& entry);

// Copies UTF-8 text into a field of fieldSize bytes, cut to at most fieldSize - 1 bytes on a
// whole code point and always terminated. A null text gives an empty field.
void CopyCallstackText(char* field, size_t fieldSize, const char* text);

template <size_t N>
inline void CopyCallstackText(char (&field)[N], const char* text)
{
    CopyCallstackText(field, N, text);
}

// The same for text in the system's ANSI code page (what dbghelp's and tool help's narrow calls
// return): converted to UTF-8 first, so the entry holds UTF-8 only.
void CopyCallstackTextFromAnsi(char* field, size_t fieldSize, const char* text);

template <size_t N>
inline void CopyCallstackTextFromAnsi(char (&field)[N], const char* text)
{
    CopyCallstackTextFromAnsi(field, N, text);
}

// Cuts a terminated field back to its longest prefix that ends on a whole UTF-8 code point.
void TrimCallstackTextToWholeCodePoints(char* field);
