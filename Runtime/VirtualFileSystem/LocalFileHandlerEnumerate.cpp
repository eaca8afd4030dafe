/*
 * Walks a folder with a Win32 find search and turns the matches into FileInfo records, or only
 * adds up their sizes. The flags filter by kind, hidden state and name before either happens.
 * Recursion hands down the same list, total and flags, so a tree becomes one flat list in which a
 * folder comes before its contents. No entry is involved: callers learn the reason for a failed
 * search from the thread's error slot.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/TextUtility.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

#include <cstring>

// Folder listings.

using namespace localfile;

namespace
{
bool EndsWithIgnoreAsciiCase(const char* name, size_t length, const char* suffix)
{
    const size_t suffixLength = strlen(suffix);
    // The length is tested first, because the subtraction would wrap for a name shorter than the
    // suffix.
    return length >= suffixLength &&
           CompareIgnoreAsciiCase(StringView(name + length - suffixLength, suffixLength), suffix) == 0;
}

bool EndsWith(const char* name, size_t length, const char* suffix)
{
    const size_t suffixLength = strlen(suffix);
    return length >= suffixLength && memcmp(name + length - suffixLength, suffix, suffixLength) == 0;
}

// Names that tools and version control leave behind.
bool IsSpecialName(const char* name)
{
    const size_t length = strlen(name);
    // Only "cvs" is compared without regard to case; the other endings must match exactly.
    return name[0] == '.' || CompareIgnoreAsciiCase(StringView(name, length), "cvs") == 0 ||
           EndsWith(name, length, "~") || EndsWith(name, length, ".gen.csproj") ||
           EndsWith(name, length, ".Analyzers.gen.props");
}
} // namespace

// Appends to list and adds to total without resetting them, so the caller sets the starting
// values. After a failure, what was gathered so far remains.
bool LocalFileHandler::Enumerate(const char* folder, FileInfoList& list, bool recursive, uint64_t* total,
                                 EnumerateFlags flags)
{
    // An empty folder would become the pattern "\*", the root of the current drive.
    if (folder == nullptr || folder[0] == '\0')
        return false;
    const size_t folderLength = strlen(folder);
    const bool endsWithSlash = folder[folderLength - 1] == '/';
    EngineString prefix(folder, kMemDefault);
    if (!endsWithSlash)
        prefix.push_back('/');
    const EngineString pattern = prefix + StringView("*");

    WIN32_FIND_DATAW found;
    const WidePath widePattern(*this, pattern.c_str());
    HANDLE search = FindFirstFileExW(widePattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    // Some systems refuse FindExInfoBasic as an invalid parameter; the plain search serves them.
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        search = FindFirstFileW(widePattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        RecordLastError(false);
        return false;
    }

    bool result = true;
    do
    {
        // Entering these two would recurse without end. In this loop, continue still evaluates the
        // FindNextFileW condition, so the search advances.
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
            continue;
        const EngineString name = ConvertWideToUtf8(found.cFileName);
        const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A leading dot counts as hidden even without the attribute, so ".git" is tested against
        // the flag for hidden folders.
        const bool hidden = (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) || name[0] == '.';
        if (flags != 0)
        {
            const EnumerateFlags skipKind = isFolder
                                                ? (hidden ? kEnumerateSkipHiddenFolders : kEnumerateSkipVisibleFolders)
                                                : (hidden ? kEnumerateSkipHiddenFiles : kEnumerateSkipVisibleFiles);
            // A skipped folder is not entered either, since this also jumps past the recursion
            // below.
            if (flags & skipKind)
                continue;
            if ((flags & kEnumerateSkipSpecialNames) && IsSpecialName(name.c_str()))
                continue;
            if ((flags & kEnumerateSkipTmpFiles) && !isFolder && name.size() > 3 &&
                EndsWithIgnoreAsciiCase(name.c_str(), name.size(), ".tmp"))
                continue;
        }

        const EngineString childPath = prefix + StringView(name);
        // A cut path would name another file: refuse the listing instead.
        if (childPath.size() > kMaxPathBytes)
        {
            LogPrintf("Enumerate '%s': a child path exceeds %u bytes\n", folder, unsigned(kMaxPathBytes));
            // Set after the log call, so that nothing in between can change the code
            // RecordLastError picks up.
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            RecordLastError(false);
            result = false;
            break;
        }
        if (flags & kEnumerateSumSizesOnly)
        {
            if (!isFolder && total != nullptr)
                *total += (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        }
        else
        {
            FileInfo& info = list.push_back(FileInfo{});
            // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
            info.size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            info.lastWriteTime = FileTimeToTicks(found.ftLastWriteTime);
            uint8_t infoFlags = 0;
            if (isFolder)
                infoFlags |= kFileInfoDirectory;
            // dwReserved0 holds the reparse tag only when the reparse attribute is set. The
            // surrogate bit tells links from other reparse points.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (found.dwReserved0 & kNameSurrogateBit))
                infoFlags |= kFileInfoSymbolicLink;
            if (hidden)
                infoFlags |= kFileInfoHidden;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                infoFlags |= kFileInfoReadOnly;
            info.flags = infoFlags;
            memcpy(info.path, childPath.c_str(), childPath.size() + 1);
        }
        // Folder links are listed but not entered, so a cycle of links cannot recurse forever.
        if (isFolder && recursive && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            !Enumerate(childPath.c_str(), list, true, total, flags))
        {
            result = false;
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // On failure the slot keeps the code that the failing step or nested call recorded.
    if (result)
        RecordLastError(true);
    return result;
}
