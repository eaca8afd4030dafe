/*
 * Builds the full path of a library in the system folder and loads it from there.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SystemLibrary.h"

#include <cwchar>

HMODULE LoadSystemLibrary(const wchar_t* fileName)
{
    wchar_t path[MAX_PATH + 64];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    // When the buffer is too small, the call returns the size it needs, so a length of MAX_PATH or
    // more means path was not filled.
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    const size_t nameLength = wcslen(fileName);
    // Counts the separator; >= leaves room for the terminator that wmemcpy copies along.
    if (length + 1 + nameLength >= sizeof(path) / sizeof(path[0]))
    {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    path[length] = L'\\';
    wmemcpy(path + length + 1, fileName, nameLength + 1);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
