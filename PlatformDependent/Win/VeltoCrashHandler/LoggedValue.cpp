#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"

#include "Core/TextUtility.h"

#include <cstring>

std::string CapLoggedValue(const char* text)
{
    size_t length = strnlen(text, kMaxLoggedValueBytes + 1);
    if (length <= kMaxLoggedValueBytes)
        return ReplaceInvalidUtf8(StringView(text, length));
    size_t cut = kMaxLoggedValueBytes;
    // Back off continuation bytes (10xxxxxx) so that a character is kept whole or not at all.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return ReplaceInvalidUtf8(StringView(text, cut)) + "... (" + std::to_string(strlen(text)) + " bytes)";
}
