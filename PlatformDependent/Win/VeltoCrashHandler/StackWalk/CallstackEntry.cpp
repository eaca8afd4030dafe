/*
 * Fills the fixed-size text fields of a frame record. ANSI text is converted by way of UTF-16 to
 * UTF-8 and then joins the path of UTF-8 text through CopyCallstackText, which does the cutting
 * and terminating for both.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include "Core/TextUtility.h"

#include <windows.h>

#include <cstring>
#include <string>

void ClearCallstackEntry(CallstackEntry& entry)
{
    std::memset(&entry, 0, sizeof(entry));
}

void CopyCallstackText(char* field, size_t fieldSize, const char* text)
{
    // A field of no bytes has no room even for the terminator.
    if (fieldSize == 0)
        return;
    size_t length = 0;
    if (text != nullptr)
    {
        // The extra 1 reserves the terminator's byte: a field of 4 takes "abc" from "abcdef".
        while (length + 1 < fieldSize && text[length] != '\0')
            ++length;
        // A cut text ends on a whole code point, never on half a character.
        if (text[length] != '\0')
            length = size_t(Utf8CompleteLength(text, length));
        std::memcpy(field, text, length);
    }
    field[length] = '\0';
}

void CopyCallstackTextFromAnsi(char* field, size_t fieldSize, const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return CopyCallstackText(field, fieldSize, text);
    // With a length of -1 the returned count includes the terminator, so "ab" gives 3. Both
    // conversions measure first and convert second; a failed measurement empties the field instead
    // of leaving old text in it.
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 0)
        return CopyCallstackText(field, fieldSize, "");
    std::wstring wide(size_t(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return CopyCallstackText(field, fieldSize, "");
    std::string utf8(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
    CopyCallstackText(field, fieldSize, utf8.c_str());
}

void TrimCallstackTextToWholeCodePoints(char* field)
{
    field[Utf8CompleteLength(field, strlen(field))] = '\0';
}
