#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include <cstring>

void ClearCallstackEntry(CallstackEntry& entry)
{
    std::memset(&entry, 0, sizeof(entry));
}

void CopyCallstackText(char* field, size_t fieldSize, const char* text)
{
    if (fieldSize == 0)
        return;
    size_t length = 0;
    if (text != nullptr)
    {
        while (length + 1 < fieldSize && text[length] != '\0')
            ++length;
        std::memcpy(field, text, length);
    }
    field[length] = '\0';
}
