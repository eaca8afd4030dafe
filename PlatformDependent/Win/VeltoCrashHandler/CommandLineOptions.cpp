/*
 * Compacts the argument array with a read index that runs ahead of a write index, so each kept
 * pointer moves only towards the front.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CommandLineOptions.h"

#include <cwchar>

bool RemoveOption(int& count, wchar_t** arguments, const wchar_t* option)
{
    int write = 1;
    for (int read = 1; read < count; ++read)
    {
        if (_wcsicmp(arguments[read], option) == 0)
        {
            ++read;
            if (read >= count)
                break;
        }
        arguments[write++] = arguments[read];
    }
    bool present = write != count;
    count = write;
    return present;
}
