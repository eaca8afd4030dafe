#pragma once

#include "Core/StartupList.h"

#include <cstring>
#include <map>
#include <set>
#include <utility>

// Older field names under which a record's field may be stored: (type name, field name) -> the
// alternative names. Keys and names are C strings that outlive the table (string literals).
class NameConversionTable
{
public:
    using NameSet = std::set<const char*, bool (*)(const char*, const char*)>;

    void Add(const char* typeName, const char* fieldName, const char* alternativeName);
    // The alternatives of (typeName, fieldName), tried in strcmp order; null when there are none.
    const NameSet* Find(const char* typeName, const char* fieldName) const;

private:
    using Key = std::pair<const char*, const char*>;
    // Both orders compare as unsigned bytes, which is what strcmp does.
    static bool KeyLess(const Key& a, const Key& b);
    static bool NameLess(const char* a, const char* b) { return strcmp(a, b) < 0; }

    std::map<Key, NameSet, bool (*)(const Key&, const Key&)> m_Entries{&KeyLess};
};

// The process-wide table, created empty by the start-up pass (priority 0) and released by the
// cleanup pass; null outside them. It is only read after start-up and has no lock.
NameConversionTable* GetTransferNameConversions();
void CreateTransferNameConversions(void* userData);
void DestroyTransferNameConversions(void* userData, StartupRecord* record);
