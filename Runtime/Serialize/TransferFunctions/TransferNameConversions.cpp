/*
 * Keeps alternative field names in a map from (type, field) to an ordered set, held by one
 * process-wide table. A static registration hands the create and destroy functions to the start-up
 * list, so Add and Find have a table to work on only between those two passes.
 */
#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include <memory>

namespace
{
std::unique_ptr<NameConversionTable> g_TransferNameConversions; // written by the start-up and cleanup passes only

StartupRegistration g_TransferNameConversionsRecord(0, &CreateTransferNameConversions, &DestroyTransferNameConversions);
} // namespace

// Compares the text, not the pointers, so equal names from different literals find the same entry.
// The field name decides only when the type names are equal.
bool NameConversionTable::KeyLess(const Key& a, const Key& b)
{
    const int byType = strcmp(a.first, b.first);
    if (byType != 0)
        return byType < 0;
    return strcmp(a.second, b.second) < 0;
}

void NameConversionTable::Add(const char* typeName, const char* fieldName, const char* alternativeName)
{
    auto entry = m_Entries.find(Key(typeName, fieldName));
    // The set is built with its comparison function explicitly, since a default-constructed one
    // would hold a null function pointer. Adding a name twice changes nothing.
    if (entry == m_Entries.end())
        entry = m_Entries.emplace(Key(typeName, fieldName), NameSet(&NameLess)).first;
    entry->second.insert(alternativeName);
}

const NameConversionTable::NameSet* NameConversionTable::Find(const char* typeName, const char* fieldName) const
{
    const auto entry = m_Entries.find(Key(typeName, fieldName));
    return entry == m_Entries.end() ? nullptr : &entry->second;
}

NameConversionTable* GetTransferNameConversions()
{
    return g_TransferNameConversions.get();
}

void CreateTransferNameConversions(void* userData)
{
    g_TransferNameConversions = std::make_unique<NameConversionTable>();
}

void DestroyTransferNameConversions(void* userData, StartupRecord* record)
{
    g_TransferNameConversions.reset();
}
