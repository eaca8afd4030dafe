/*
 * Builds a JSON tree from typed fields and prints it as text. Each Transfer overload fills a
 * temporary node through TransferField, which passes it to AppendToNode for the enclosing object
 * or array. Nested transfers run while that temporary is the current node, so values join the tree
 * from the inside out. OutputToString prints the root through WriteCompactJSON, which also repairs
 * invalid UTF-8.
 */
#include "Modules/JSONSerialize/Public/JSONWrite.h"

#include "Core/LogRecord.h"
#include "Core/TextUtility.h"

#include <rapidjson/writer.h>

#include <cstring>

namespace
{
// Output stream of the compact writer: a growing byte buffer.
struct JSONOutputBuffer
{
    using Ch = char;

    void Put(char c) { bytes.push_back(c); }
    void Flush() {}

    dynamic_array<char> bytes{kMemDefault};
};

// The writer announces runs of known length: room for exactly that many more bytes.
[[maybe_unused]] void PutReserve(JSONOutputBuffer& stream, size_t count)
{
    const uint64_t needed = stream.bytes.size() + count;
    if (needed > stream.bytes.capacity())
        stream.bytes.reserve(needed);
}

[[maybe_unused]] void PutUnsafe(JSONOutputBuffer& stream, char c)
{
    stream.Put(c);
}

uint64_t LengthToNul(const char* text, uint64_t length)
{
    if (text == nullptr)
        return 0;
    const void* nul = memchr(text, '\0', length);
    return nul == nullptr ? length : uint64_t(static_cast<const char*>(nul) - text);
}

// Fills exactly 16 characters and adds no terminator: 511 gives ff01000000000000, which ToUInt64
// reads back in its hex mode.
void FormatUInt64AsHex(uint64_t value, char out[16])
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i)
    {
        // Memory order of a little-endian value: least significant byte first.
        const uint8_t byte = uint8_t(value >> (8 * i));
        out[2 * i] = kDigits[byte >> 4];
        out[2 * i + 1] = kDigits[byte & 15];
    }
}
} // namespace

void WriteCompactJSON(const JSONValue& value, EngineString& out)
{
    JSONOutputBuffer buffer;
    // Without the NaN and Inf flag the writer would refuse a non-finite double and Accept would
    // stop there, leaving the text cut short.
    rapidjson::Writer<JSONOutputBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    value.Accept(writer);
    // Strings pass through the writer byte for byte. Text from outside that is not UTF-8 (a
    // lone surrogate escape read from the game's JSON, a name in a code page) becomes U+FFFD,
    // so every document written is valid JSON; the structure itself is ASCII.
    const StringView written(buffer.bytes.data(), buffer.bytes.size());
    if (IsValidUtf8(written))
        out.assign(written.data(), written.size());
    else
    {
        const std::string repaired = ReplaceInvalidUtf8(written);
        out.assign(repaired.data(), repaired.size());
    }
}

JSONWrite::JSONWrite() : m_TransferFlags(kMemDefault)
{
    m_TransferFlags.reserve(64);
    m_TransferFlags.push_back(0);
    // The root must be an object before the first transfer, since AppendToNode would drop fields
    // sent to a null node. With no transfers the output is {}.
    m_Document.SetObject();
    m_CurrentNode = &m_Document;
}

void JSONWrite::Transfer(const bool& value, StringView key)
{
    TransferField(key, [&](JSONValue& node) { node.SetBool(value); });
}

void JSONWrite::Transfer(const int32_t& value, StringView key)
{
    TransferField(key, [&](JSONValue& node) { node.SetInt(value); });
}

void JSONWrite::Transfer(const uint32_t& value, StringView key)
{
    TransferField(key, [&](JSONValue& node) { node.SetUint(value); });
}

void JSONWrite::Transfer(const uint64_t& value, StringView key)
{
    TransferField(key,
                  [&](JSONValue& node)
                  {
                      if (GetTopTransferFlags() & TransferFlags::UInt64AsHex)
                      {
                          char hex[16];
                          FormatUInt64AsHex(value, hex);
                          // Passing the allocator makes the node copy the characters, which hex
                          // holds only until this block ends.
                          node.SetString(hex, 16, GetAllocator());
                      }
                      else
                      {
                          node.SetUint64(value);
                      }
                  });
}

void JSONWrite::Transfer(const EngineString& value, StringView key)
{
    TransferField(key,
                  [&](JSONValue& node) {
                      node.SetString(value.c_str(), rapidjson::SizeType(LengthToNul(value.c_str(), value.size())),
                                     GetAllocator());
                  });
}

void JSONWrite::Transfer(const dynamic_array<EngineString>& value, StringView key)
{
    TransferField(key,
                  [&](JSONValue& array)
                  {
                      // The node has to become an array first: AppendToNode then adds each element
                      // by position and ignores "data".
                      array.SetArray();
                      for (const EngineString& element : value)
                          Transfer(element, "data");
                  });
}

void JSONWrite::AppendToNode(JSONValue& parent, StringView key, JSONValue& value)
{
    if (parent.IsObject())
    {
        JSONValue name(key.data(), rapidjson::SizeType(LengthToNul(key.data(), key.size())), GetAllocator());
        parent.AddMember(name, value, GetAllocator());
    }
    else if (parent.IsArray())
    {
        parent.PushBack(value, GetAllocator());
    }
    else
    {
        // Reached, for example, when a record has turned its node into a string with
        // SetStringValue and then transfers a field.
        RaiseLogRecord("Unexpected node type.");
    }
}

// Replaces whatever the node held, including fields already transferred. The text must not be
// null, because strlen reads it.
void JSONWrite::SetStringValue(const char* text)
{
    m_CurrentNode->SetString(text, rapidjson::SizeType(strlen(text)), GetAllocator());
}

void JSONWrite::OutputToString(EngineString& out) const
{
    // Prints from the root, so a field still being filled is absent: it joins its parent only
    // after its fill has returned.
    WriteCompactJSON(m_Document, out);
}
