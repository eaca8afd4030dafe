#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/StringView.h"
#include "Modules/JSONSerialize/Public/TransferFlags.h"

#include <rapidjson/document.h>

#include <cstdint>

using JSONValue = rapidjson::Value;
using JSONDocument = rapidjson::Document;

// A record describes its fields once, for writing and reading alike:
//
//     template <typename TransferFunction>
//     void Transfer(TransferFunction& transfer)
//     {
//         transfer.Transfer(name, "name");
//         transfer.Transfer(count, "count");
//     }
//
// and may name its type for the reader's name conversions with a static GetTypeName().
template <typename T, typename TransferFunction>
concept TransferableRecord = requires(T& record, TransferFunction& transfer)
{
    record.Transfer(transfer);
};

// The writing half of the JSON transfer layer: field transfers build a tree, OutputToString prints
// it as compact JSON. Members keep the order in which they are written; a key written twice occurs
// twice. Belongs to the thread that made it.
class JSONWrite
{
public:
    static constexpr bool kIsReading = false;

    JSONWrite();
    JSONWrite(const JSONWrite&) = delete;
    JSONWrite& operator=(const JSONWrite&) = delete;

    // Keys are taken up to their first NUL, strings likewise.
    void Transfer(const bool& value, StringView key);
    void Transfer(const int32_t& value, StringView key);
    void Transfer(const uint32_t& value, StringView key);
    void Transfer(const uint64_t& value, StringView key);
    void Transfer(const EngineString& value, StringView key);
    void Transfer(const dynamic_array<EngineString>& value, StringView key);

    template <typename T>
    requires TransferableRecord<T, JSONWrite>
    void Transfer(const T& record, StringView key)
    {
        TransferField(key, [&](JSONValue&) { const_cast<T&>(record).Transfer(*this); });
    }

    template <typename T>
    requires TransferableRecord<T, JSONWrite>
    void Transfer(const dynamic_array<T>& records, StringView key)
    {
        TransferField(key,
                      [&](JSONValue& array)
                      {
                          array.SetArray();
                          for (const T& record : records)
                              Transfer(record, "data");
                      });
    }

    // Adds a finished value to parent (moving it out of value): a member of an object, an element
    // of an array (the key is then ignored). Any other parent drops the value with a log record.
    void AppendToNode(JSONValue& parent, StringView key, JSONValue& value);
    // Makes the current node a string holding a copy of text.
    void SetStringValue(const char* text);

    void PushTransferFlags() { m_TransferFlags.push_back(m_TransferFlags.back()); }
    void PopTransferFlags() { m_TransferFlags.pop_back(); }
    int32_t& GetTopTransferFlags() { return m_TransferFlags.back(); }

    JSONValue* GetCurrentNode() { return m_CurrentNode; }
    void SetCurrentNode(JSONValue* node) { m_CurrentNode = node; }
    JSONDocument::AllocatorType& GetAllocator() { return m_Document.GetAllocator(); }

    // The whole tree as compact text; the tree is not changed.
    void OutputToString(EngineString& out) const;

private:
    // The field protocol: the value is built in a temporary that is the current node meanwhile,
    // then appended to the parent under key.
    template <typename Fill>
    void TransferField(StringView key, Fill fill)
    {
        PushTransferFlags();
        JSONValue* parent = m_CurrentNode;
        JSONValue value(rapidjson::kObjectType);
        m_CurrentNode = &value;
        fill(value);
        AppendToNode(*parent, key, value);
        PopTransferFlags();
        m_CurrentNode = parent;
    }

    dynamic_array<int32_t> m_TransferFlags; // one entry, 0, between field transfers
    JSONValue* m_CurrentNode;
    JSONDocument m_Document;
};

// Prints any RapidJSON value as compact text: no whitespace, "/" and bytes of 0x7F and above
// unchanged, control characters as short escapes or \u00XX with uppercase hex, non-finite
// numbers as NaN, Infinity and -Infinity.
void WriteCompactJSON(const JSONValue& value, EngineString& out);
