#pragma once

#include <cstdint>

// The text of a symbol type as the symbol engine's module information reports it: 0 "-nosymbols-"
// up to 8 "Virtual"; null for any other value.
const char* GetSymbolTypeText(uint32_t symbolType);

// The identity text of a PDB: the GUID's 32 uppercase hex digits (Data1, Data2 and Data3 most
// significant digit first, then the Data4 bytes in order) and the age in lowercase hex. Written
// into out, which holds outSize characters, cut to fit.
struct PdbGuid
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
void FormatDebugId(const PdbGuid& guid, uint32_t age, char* out, uint64_t outSize);
