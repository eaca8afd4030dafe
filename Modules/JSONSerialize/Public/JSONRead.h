#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/StringView.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "Modules/JSONSerialize/Public/TransferFlags.h"

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <cstdint>

class NameConversionTable;

// The reading half of the JSON transfer layer. The text is parsed once, at construction; field
// transfers then read by key, leniently: a missing key leaves its target unchanged, and a value of
// another JSON type is converted rather than rejected. A text that does not parse leaves every
// target unchanged. Belongs to the thread that made it.
//
// The text is outside input: parsing never recurses (deep nesting cannot exhaust the stack),
// nesting beyond kMaxNestingDepth is refused, and the parser never reads past the given length.
class JSONRead
{
public:
    static constexpr bool kIsReading = true;
    static constexpr unsigned kMaxNestingDepth = 512;

    // NUL-terminated text; null reads as empty (a parse error).
    explicit JSONRead(const char* text);
    // Exactly length bytes; a NUL byte ends the text, and only NUL bytes may follow it.
    JSONRead(const char* text, uint64_t length);
    JSONRead(const JSONRead&) = delete;
    JSONRead& operator=(const JSONRead&) = delete;

    // key names a member of the current node; a null key reads the next element of an array node.
    void Transfer(bool& target, const char* key);
    void Transfer(int32_t& target, const char* key);
    void Transfer(uint32_t& target, const char* key);
    void Transfer(uint64_t& target, const char* key);
    void Transfer(EngineString& target, const char* key);
    void Transfer(dynamic_array<EngineString>& target, const char* key);

    template <typename T>
    requires TransferableRecord<T, JSONRead>
    void Transfer(T& record, const char* key)
    {
        TransferField(key, RecordTypeName<T>(), [&](JSONValue&) { record.Transfer(*this); });
    }

    // An element that is not an object reads nothing: its fields need an object.
    template <typename T>
    requires TransferableRecord<T, JSONRead>
    void Transfer(dynamic_array<T>& records, const char* key)
    {
        TransferArray(records, key, RecordTypeName<T>(), [&](JSONValue&, T& record) { record.Transfer(*this); });
    }

    // Direct lookup, then the alternative names of (typeName, key) in this reader's own table and
    // in the global one.
    JSONValue* LookupMember(const char* typeName, JSONValue* node, const char* key);
    // The first member with exactly these bytes; on an array node the next element.
    JSONValue* LookupMemberDirect(JSONValue* node, StringView key);

    // Applies the int rules to the current node itself, which must be set.
    void ReadCurrentInt(int32_t& out);

    void PushTransferFlags() { m_TransferFlags.push_back(m_TransferFlags.back()); }
    void PopTransferFlags() { m_TransferFlags.pop_back(); }
    int32_t& GetTopTransferFlags() { return m_TransferFlags.back(); }

    JSONValue* GetCurrentNode() { return m_CurrentNode; }
    void SetCurrentNode(JSONValue* node) { m_CurrentNode = node; }
    const char* GetCurrentTypeName() const { return m_CurrentTypeName; }
    void SetCurrentTypeName(const char* typeName) { m_CurrentTypeName = typeName; }
    void SetNameConversionTable(const NameConversionTable* table) { m_OwnConversions = table; }

    // The error code and text offset of the parse; no error when the text parsed.
    const rapidjson::ParseResult& GetParseResult() const { return m_ParseResult; }
    bool HasParseError() const { return m_ParseResult.IsError(); }

private:
    template <typename T>
    static const char* RecordTypeName()
    {
        if constexpr (requires { T::GetTypeName(); })
            return T::GetTypeName();
        else
            return nullptr;
    }

    // The field protocol: look key up under the enclosing record's type name, make the found value
    // the current node under this transfer's type name, convert, restore.
    template <typename Convert>
    void TransferField(const char* key, const char* typeName, Convert convert)
    {
        if (key != nullptr && (m_CurrentNode == nullptr || !m_CurrentNode->IsObject()))
            return;
        JSONValue* found = LookupMember(m_CurrentTypeName, m_CurrentNode, key);
        const char* savedTypeName = m_CurrentTypeName;
        JSONValue* savedNode = m_CurrentNode;
        m_CurrentTypeName = typeName;
        m_CurrentNode = found;
        if (found != nullptr)
        {
            PushTransferFlags();
            convert(*found);
            PopTransferFlags();
        }
        m_CurrentTypeName = savedTypeName;
        m_CurrentNode = savedNode;
    }

    // null empties the array; an array resizes it (existing elements kept) and reads element i
    // from element i, each the current node under elementTypeName; anything else leaves it.
    template <typename T, typename ReadOne>
    void TransferArray(dynamic_array<T>& target, const char* key, const char* elementTypeName, ReadOne readOne)
    {
        TransferField(key, "vector",
                      [&](JSONValue& found)
                      {
                          if (found.IsNull())
                          {
                              target.resize(0);
                              return;
                          }
                          if (!found.IsArray())
                              return;
                          target.resize(found.Size());
                          for (rapidjson::SizeType i = 0; i < found.Size(); ++i)
                              ReadElement(found[i], elementTypeName, [&] { readOne(found[i], target[i]); });
                      });
    }

    template <typename Read>
    void ReadElement(JSONValue& element, const char* typeName, Read read)
    {
        const char* savedTypeName = m_CurrentTypeName;
        JSONValue* savedNode = m_CurrentNode;
        m_CurrentTypeName = typeName;
        m_CurrentNode = &element;
        read();
        m_CurrentTypeName = savedTypeName;
        m_CurrentNode = savedNode;
    }

    void Parse(const char* text, uint64_t length);

    const char* m_CurrentTypeName = nullptr;
    JSONValue* m_CurrentNode = nullptr;
    dynamic_array<int32_t> m_TransferFlags; // one entry, 0, between field transfers
    const NameConversionTable* m_OwnConversions = nullptr;
    JSONDocument m_Document;
    rapidjson::ParseResult m_ParseResult;
    dynamic_array<uint32_t> m_ArrayIndices; // the next element a keyless read takes from an array
};

// The conversions of a found value into each target type (the leniency rules of the reader).
namespace JSONReadConversion
{
bool ToBool(const JSONValue& value);
int32_t ToInt(const JSONValue& value);
uint32_t ToUnsigned(const JSONValue& value, bool acceptBoolText);
// False when the value leaves the target unchanged.
bool ToUInt64(const JSONValue& value, bool asHex, uint64_t& out);
void ToString(const JSONValue& value, EngineString& out);
} // namespace JSONReadConversion
