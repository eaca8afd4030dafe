#pragma once

#include "Core/MemoryLabel.h"
#include "Core/StringView.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// The runtime's string over UTF-8 bytes (char) or UTF-16 units (wchar_t). 32 bytes of storage
// hold the characters inline, an owned heap block, or a borrowed pointer; the top two bits of
// the last storage byte tell which. Inline, the last unit holds the inline capacity minus the
// length, so a full inline string is terminated by that unit.
template <typename CharT>
class BasicEngineString
{
public:
    static constexpr uint64_t npos = UINT64_MAX;
    static constexpr uint64_t kStorageUnits = 32 / sizeof(CharT);
    static constexpr uint64_t kInlineCapacity = kStorageUnits - 1;

    enum class StorageMode : uint8_t
    {
        Inline = 0,
        Owned = 1,
        Borrowed = 2,
    };

    explicit BasicEngineString(MemoryLabel label = kMemString);
    BasicEngineString(const CharT* data, uint64_t length, MemoryLabel label);
    BasicEngineString(const CharT* text, MemoryLabel label);
    BasicEngineString(const CharT* text);
    BasicEngineString(const std::basic_string<CharT>& text, MemoryLabel label);
    BasicEngineString(const BasicEngineString& other);
    BasicEngineString(const BasicEngineString& other, MemoryLabel label);
    BasicEngineString(BasicEngineString&& other) noexcept;
    // Takes the other's characters and storage but carries the given label.
    BasicEngineString(BasicEngineString&& other, MemoryLabel label) noexcept;
    ~BasicEngineString();

    // Refers to characters that the caller keeps alive; the first change copies them.
    static BasicEngineString Borrowed(const CharT* data, uint64_t length, MemoryLabel label);

    BasicEngineString& operator=(const BasicEngineString& other);
    BasicEngineString& operator=(BasicEngineString&& other) noexcept;
    BasicEngineString& operator=(const CharT* text);

    const CharT* c_str() const;
    const CharT* data() const { return c_str(); }
    CharT* data_writable();
    uint64_t size() const;
    uint64_t length() const { return size(); }
    uint64_t capacity() const;
    bool empty() const { return size() == 0; }
    StorageMode mode() const { return StorageMode(m_Storage.bytes[31] >> 6); }
    MemoryLabel label() const { return m_Label; }

    const CharT* begin() const { return c_str(); }
    const CharT* end() const { return c_str() + size(); }
    CharT operator[](uint64_t index) const { return c_str()[index]; }
    CharT back() const { return c_str()[size() - 1]; }

    CharT* reserve(uint64_t count);
    void resize(uint64_t count);
    void clear() { resize(0); }
    void assign(const CharT* data, uint64_t length);
    void append(const CharT* data, uint64_t length);
    void append(const CharT* text);
    void append(const BasicEngineString& other) { append(other.c_str(), other.size()); }
    void push_back(CharT character);
    BasicEngineString& operator+=(const BasicEngineString& other)
    {
        append(other);
        return *this;
    }
    BasicEngineString& operator+=(const CharT* text)
    {
        append(text);
        return *this;
    }
    BasicEngineString& operator+=(CharT character)
    {
        push_back(character);
        return *this;
    }

    // An empty needle gives from unchanged, even beyond the end; no match gives npos.
    uint64_t find_units(const CharT* needle, uint64_t needleLength, uint64_t from) const;
    uint64_t find(StringView needle, uint64_t from = 0) const requires std::is_same_v<CharT, char>
    {
        return find_units(needle.data(), needle.size(), from);
    }
    operator StringView() const requires std::is_same_v<CharT, char> { return StringView(c_str(), size()); }

    int compare(const BasicEngineString& other) const;

private:
    struct HeapFields
    {
        CharT* data;
        uint64_t capacity;
        uint64_t length;
    };
    union Storage
    {
        CharT units[kStorageUnits];
        HeapFields heap;
        unsigned char bytes[32];
    };
    static_assert(sizeof(Storage) == 32);

    void InitEmpty();
    void InitFrom(const CharT* data, uint64_t length);
    void SetMode(StorageMode mode) { m_Storage.bytes[31] = uint8_t(uint8_t(mode) << 6); }
    void SetLength(uint64_t length);
    void MakeOwnedBlock(uint64_t capacity, const CharT* data, uint64_t length);
    void DropBorrowed();
    bool PointsInside(const CharT* pointer) const;

    Storage m_Storage;
    MemoryLabel m_Label;
};

using EngineString = BasicEngineString<char>;
using EngineWideString = BasicEngineString<wchar_t>;

extern template class BasicEngineString<char>;
extern template class BasicEngineString<wchar_t>;

template <typename CharT>
bool operator==(const BasicEngineString<CharT>& a, const BasicEngineString<CharT>& b)
{
    return a.compare(b) == 0;
}
template <typename CharT>
bool operator<(const BasicEngineString<CharT>& a, const BasicEngineString<CharT>& b)
{
    return a.compare(b) < 0;
}
bool operator==(const EngineString& a, StringView b);
bool operator==(const EngineString& a, const char* b);
bool operator==(const EngineWideString& a, const wchar_t* b);

EngineString operator+(const EngineString& left, StringView right);
EngineWideString operator+(const EngineWideString& left, const wchar_t* right);

// Folds only A to Z; bytes of 0x80 and above are copied unchanged.
EngineString ToLower(StringView text);
int CompareIgnoreAsciiCase(StringView text, const char* other);

// Replacements are never searched again, so a replacement that contains the search text ends.
std::string& ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::wstring& ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement);

// No engine string points into itself, so arrays may move them bytewise.
template <typename T>
struct IsBitwiseRelocatable;
template <>
struct IsBitwiseRelocatable<EngineString> : std::true_type
{
};
template <>
struct IsBitwiseRelocatable<EngineWideString> : std::true_type
{
};
