/*
 * Holds a pointer and a length over characters owned elsewhere, so copying or slicing a view
 * copies no text. The viewed storage must outlive the view and stay in place.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// A non-owning run of characters; it needs no terminator.
class StringView
{
public:
    constexpr StringView() = default;
    constexpr StringView(const char* data, uint64_t length) : m_Data(data), m_Length(length) {}
    // Null gives an empty view; otherwise the length runs to the first zero byte.
    StringView(const char* text) : m_Data(text), m_Length(text ? strlen(text) : 0) {}
    // The size comes from the string, so embedded zero bytes stay in the view.
    StringView(const std::string& text) : m_Data(text.data()), m_Length(text.size()) {}

    constexpr const char* data() const { return m_Data; }
    constexpr uint64_t size() const { return m_Length; }
    constexpr uint64_t length() const { return m_Length; }
    constexpr bool empty() const { return m_Length == 0; }
    constexpr const char* begin() const { return m_Data; }
    constexpr const char* end() const { return m_Data + m_Length; }
    constexpr char operator[](uint64_t index) const { return m_Data[index]; }

    constexpr StringView substr(uint64_t position, uint64_t count = UINT64_MAX) const
    {
        // A start past the end is clamped, giving an empty view. Comparing count with the rest,
        // not adding it to position, keeps the UINT64_MAX default from overflowing: on "abcd",
        // substr(2) has a rest of 2 and gives "cd".
        if (position > m_Length)
            position = m_Length;
        uint64_t rest = m_Length - position;
        return StringView(m_Data + position, count < rest ? count : rest);
    }

    friend bool operator==(StringView a, StringView b)
    {
        // Empty views compare equal whatever their pointers, and memcmp is not reached with a null
        // one.
        return a.m_Length == b.m_Length && (a.m_Length == 0 || memcmp(a.m_Data, b.m_Data, a.m_Length) == 0);
    }

private:
    const char* m_Data = nullptr;
    uint64_t m_Length = 0;
};
