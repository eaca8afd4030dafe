#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SymbolTypeText.h"

#include <cstdio>

const char* GetSymbolTypeText(uint32_t symbolType)
{
    static const char* const kTexts[] = {"-nosymbols-", "COFF", "CV",  "PDB",    "-exported-",
                                         "-deferred-",  "SYM",  "DIA", "Virtual"};
    return symbolType < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[symbolType] : nullptr;
}

void FormatDebugId(const PdbGuid& guid, uint32_t age, char* out, uint64_t outSize)
{
    if (outSize == 0)
        return;
    // 32 digits and at most 8 for the age: the text never needs more than 41 characters, and
    // snprintf cuts it to what the caller has.
    snprintf(out, outSize, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", unsigned(guid.data1), unsigned(guid.data2),
             unsigned(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
             guid.data4[5], guid.data4[6], guid.data4[7], unsigned(age));
}
