/*
 * Parses one JSON text into a document tree and copies values from it into typed fields.
 * Construction runs the parse: the text goes through a bounded stream and a depth-checking handler
 * into m_Document, and m_CurrentNode points at the root only if that succeeds. Each Transfer
 * overload then looks its key up below the current node and hands the found value to a function of
 * JSONReadConversion. Nested transfers share the current node, type name and flag stack and put
 * them back when done, so a record's fields are read relative to that record.
 */
#include "Modules/JSONSerialize/Public/JSONRead.h"

#include "Core/TextUtility.h"
#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include <rapidjson/reader.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// Reads exactly the given bytes; past the end it answers NUL, which the parser takes as the end
// of the text.
class BoundedStringStream
{
public:
    using Ch = char;

    BoundedStringStream(const char* text, uint64_t length) : m_Begin(text), m_Current(text), m_End(text + length) {}

    Ch Peek() const { return m_Current < m_End ? *m_Current : '\0'; }
    // Stops advancing at the end, so Tell never exceeds the length and Parse can use it as an
    // index into the text.
    Ch Take() { return m_Current < m_End ? *m_Current++ : '\0'; }
    size_t Tell() const { return size_t(m_Current - m_Begin); }

    // Input only.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const char* m_Begin;
    const char* m_Current;
    const char* m_End;
};

// Builds the document, refusing nesting beyond the limit; the parser then stops with
// kParseErrorTermination at that point.
class DepthLimitedHandler
{
public:
    explicit DepthLimitedHandler(JSONDocument& document) : m_Document(document) {}

    bool Null() { return m_Document.Null(); }
    bool Bool(bool b) { return m_Document.Bool(b); }
    bool Int(int i) { return m_Document.Int(i); }
    bool Uint(unsigned u) { return m_Document.Uint(u); }
    bool Int64(int64_t i) { return m_Document.Int64(i); }
    bool Uint64(uint64_t u) { return m_Document.Uint64(u); }
    bool Double(double d) { return m_Document.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_Document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_Document.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return m_Document.Key(text, length, copy); }
    bool StartObject() { return Enter() && m_Document.StartObject(); }
    bool EndObject(rapidjson::SizeType members)
    {
        --m_Depth;
        return m_Document.EndObject(members);
    }
    bool StartArray() { return Enter() && m_Document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements)
    {
        --m_Depth;
        return m_Document.EndArray(elements);
    }

private:
    // Counts first and compares second: the 512th open level passes, and the 513th is refused
    // before the document sees it.
    bool Enter() { return ++m_Depth <= JSONRead::kMaxNestingDepth; }

    JSONDocument& m_Document;
    unsigned m_Depth = 0;
};

// Besides standard JSON: NaN, Inf and Infinity, with an optional minus sign. Iterative, so that
// nesting costs heap rather than stack. Numbers use the parser's normal precision: its
// full-precision path indexes past its own table on a fraction with some 330 leading zeros,
// reading garbage or crashing, and outside text may hold any number of digits.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;

// A double truncated toward zero; NaN and values outside the range give the most negative value,
// as the processor's own conversion does.
int64_t TruncateToInt64(double value)
{
    // The bounds are plus and minus 2^63, which a double holds exactly. The test must come before
    // the cast, since converting a double outside the range is undefined.
    if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

bool EqualsIgnoreAsciiCase(const JSONValue& value, const char* text)
{
    return CompareIgnoreAsciiCase(StringView(value.GetString(), value.GetStringLength()), text) == 0;
}

// Any other character counts as 0, so "g1" reads as 0x01.
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Skips whitespace, takes one optional sign, then digits up to the first other character: " 12ab"
// gives 12 and "-1" gives 2^64 - 1. No digits give 0, and too many wrap modulo 2^64.
uint64_t ParseUInt64Text(const char* text, uint64_t length)
{
    uint64_t i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= 9 && text[i] <= 13)))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + uint64_t(text[i] - '0');
    return negative ? uint64_t(0) - value : value;
}
} // namespace

namespace JSONReadConversion
{
// Of the strings only "true", in any letter case, gives true, so "1" gives false although the
// number 1 gives true.
bool ToBool(const JSONValue& value)
{
    if (value.IsBool())
        return value.GetBool();
    if (value.IsString())
        return EqualsIgnoreAsciiCase(value, "true");
    if (value.IsNumber())
        return value.GetDouble() != 0.0;
    return false;
}

int32_t ToInt(const JSONValue& value)
{
    if (value.IsInt())
        return value.GetInt();
    // Truncates, then keeps the low 32 bits: 3.9 gives 3, 4294967297 gives 1 and 3000000000 gives
    // -1294967296. NaN becomes INT64_MIN, whose low half is 0.
    if (value.IsNumber())
        return int32_t(uint32_t(uint64_t(TruncateToInt64(value.GetDouble()))));
    if (value.IsString())
        return StringToInt(StringView(value.GetString(), value.GetStringLength()));
    return 0;
}

uint32_t ToUnsigned(const JSONValue& value, bool acceptBoolText)
{
    if (value.IsUint())
        return value.GetUint();
    if (value.IsNumber())
        return uint32_t(uint64_t(TruncateToInt64(value.GetDouble())));
    if (value.IsString())
    {
        if (acceptBoolText && EqualsIgnoreAsciiCase(value, "true"))
            return 1;
        if (acceptBoolText && EqualsIgnoreAsciiCase(value, "false"))
            return 0;
        return uint32_t(StringToInt(StringView(value.GetString(), value.GetStringLength())));
    }
    return 0;
}

bool ToUInt64(const JSONValue& value, bool asHex, uint64_t& out)
{
    if (asHex)
    {
        // Characters after the 16th are ignored, and a plain JSON number is refused in this mode.
        if (!value.IsString() || value.GetStringLength() < 16)
            return false;
        const char* text = value.GetString();
        uint64_t result = 0;
        for (int i = 0; i < 8; ++i)
        {
            // Pair i is byte i counted from the least significant, so "ff01000000000000" gives
            // 0xff + (0x01 << 8) = 511.
            const uint64_t byte = uint64_t(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
            result |= byte << (8 * i);
        }
        out = result;
        return true;
    }
    // Must precede the general number case: not every integer above 2^53 fits a double, and
    // 9007199254740993 would come out as 9007199254740992.
    if (value.IsUint64())
    {
        out = value.GetUint64();
        return true;
    }
    // What is left is negative or held as a double: -1 gives 2^64 - 1, 1.5 gives 1, and 1e19 gives
    // 2^63.
    if (value.IsNumber())
    {
        out = uint64_t(TruncateToInt64(value.GetDouble()));
        return true;
    }
    if (value.IsString())
    {
        out = ParseUInt64Text(value.GetString(), value.GetStringLength());
        return true;
    }
    return false;
}

void ToString(const JSONValue& value, EngineString& out)
{
    if (value.IsString())
    {
        const char* text = value.GetString();
        out.assign(text, strnlen(text, value.GetStringLength()));
        return;
    }
    if (value.IsBool())
    {
        out = value.GetBool() ? "true" : "false";
        return;
    }
    if (!value.IsNumber())
    {
        out.clear();
        return;
    }
    // 254 characters at most; only "%f" of a huge double comes near that.
    char buffer[255];
    // Integers are tried first so that they print without a fraction; a double gets six decimals,
    // so 1.5 gives "1.500000" and 0.0000001 gives "0.000000".
    if (value.IsInt())
        snprintf(buffer, sizeof buffer, "%i", value.GetInt());
    else if (value.IsUint())
        snprintf(buffer, sizeof buffer, "%u", value.GetUint());
    else if (value.IsInt64())
        snprintf(buffer, sizeof buffer, "%lli", static_cast<long long>(value.GetInt64()));
    else if (value.IsUint64())
        snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value.GetUint64()));
    else
        snprintf(buffer, sizeof buffer, "%f", value.GetDouble());
    out = buffer;
}
} // namespace JSONReadConversion

JSONRead::JSONRead(const char* text) : JSONRead(text, text == nullptr ? 0 : strlen(text)) {}

// Both stacks need their bottom entry before any transfer: pushing flags copies the top one, and
// an array lookup advances the last index.
JSONRead::JSONRead(const char* text, uint64_t length) : m_TransferFlags(kMemDefault), m_ArrayIndices(kMemDefault)
{
    m_TransferFlags.reserve(64);
    m_TransferFlags.push_back(0);
    m_ArrayIndices.push_back(0);
    Parse(text, length);
}

void JSONRead::Parse(const char* text, uint64_t length)
{
    BoundedStringStream stream(text, length);
    // Populate takes the built tree over only if this returns true; after false the document keeps
    // its null value.
    auto generate = [&](JSONDocument& document)
    {
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator> reader;
        DepthLimitedHandler handler(document);
        m_ParseResult = reader.Parse<kParseFlags>(stream, handler);
        if (m_ParseResult.IsError())
            return false;
        // The parser stops at the first NUL; anything but NUL bytes after it is not one text.
        for (size_t i = stream.Tell(); i < length; ++i)
        {
            // For example, {} followed by two NUL bytes passes, while {} followed by NUL and x
            // fails at offset 3.
            if (text[i] != '\0')
            {
                m_ParseResult.Set(rapidjson::kParseErrorDocumentRootNotSingular, i);
                return false;
            }
        }
        return true;
    };
    m_Document.Populate(generate);
    // Without a current node no lookup finds anything, which is how a failed parse leaves the
    // targets unchanged.
    m_CurrentNode = m_ParseResult.IsError() ? nullptr : &m_Document;
}

// Members are compared in document order and the first match wins, so {"a":1,"a":2} gives 1 for a.
// A key with null data matches no object member.
JSONValue* JSONRead::LookupMemberDirect(JSONValue* node, StringView key)
{
    if (node == nullptr)
        return nullptr;
    if (node->IsObject())
    {
        if (key.data() == nullptr)
            return nullptr;
        for (auto member = node->MemberBegin(); member != node->MemberEnd(); ++member)
        {
            if (member->name.GetStringLength() == key.size() &&
                memcmp(member->name.GetString(), key.data(), key.size()) == 0)
                return &member->value;
        }
        return nullptr;
    }
    if (node->IsArray())
    {
        // The key plays no part here, and the lookup has a side effect: each call consumes an
        // element, so asking twice does not give the same one.
        const uint32_t index = m_ArrayIndices.back()++;
        return index < node->Size() ? &(*node)[index] : nullptr;
    }
    return nullptr;
}

// A member whose value is JSON null still counts as found and ends the search. The reader's own
// table is asked before the global one, and the first alternative present wins.
JSONValue* JSONRead::LookupMember(const char* typeName, JSONValue* node, const char* key)
{
    if (JSONValue* direct = LookupMemberDirect(node, StringView(key)))
        return direct;
    if (typeName == nullptr || key == nullptr)
        return nullptr;
    const NameConversionTable* tables[] = {m_OwnConversions, GetTransferNameConversions()};
    for (const NameConversionTable* table : tables)
    {
        if (table == nullptr)
            continue;
        const NameConversionTable::NameSet* alternatives = table->Find(typeName, key);
        if (alternatives == nullptr)
            continue;
        for (const char* alternative : *alternatives)
        {
            if (JSONValue* found = LookupMemberDirect(node, StringView(alternative)))
                return found;
        }
    }
    return nullptr;
}

// The lambda runs only for a found value: a missing key keeps the target, whereas a JSON null that
// is present overwrites it with false.
void JSONRead::Transfer(bool& target, const char* key)
{
    TransferField(key, "bool", [&](JSONValue& found) { target = JSONReadConversion::ToBool(found); });
}

void JSONRead::Transfer(int32_t& target, const char* key)
{
    TransferField(key, "int", [&](JSONValue& found) { target = JSONReadConversion::ToInt(found); });
}

void JSONRead::Transfer(uint32_t& target, const char* key)
{
    TransferField(key, "unsigned int",
                  [&](JSONValue& found)
                  {
                      // The top flags are the copy TransferField pushed, so options set by the
                      // enclosing record are in force.
                      target = JSONReadConversion::ToUnsigned(
                          found, (GetTopTransferFlags() & TransferFlags::UnsignedAcceptsBoolText) != 0);
                  });
}

void JSONRead::Transfer(uint64_t& target, const char* key)
{
    // The result of ToUInt64 can be dropped: when it is false, target has not been written.
    TransferField(
        key, "UInt64",
        [&](JSONValue& found)
        { JSONReadConversion::ToUInt64(found, (GetTopTransferFlags() & TransferFlags::UInt64AsHex) != 0, target); });
}

void JSONRead::Transfer(EngineString& target, const char* key)
{
    TransferField(key, "string", [&](JSONValue& found) { JSONReadConversion::ToString(found, target); });
}

void JSONRead::Transfer(dynamic_array<EngineString>& target, const char* key)
{
    TransferArray(target, key, "string",
                  [](JSONValue& element, EngineString& text) { JSONReadConversion::ToString(element, text); });
}

// Inside a record's Transfer the node is set, so a record can read itself from a bare number this
// way.
void JSONRead::ReadCurrentInt(int32_t& out)
{
    out = JSONReadConversion::ToInt(*m_CurrentNode);
}
