/*
 * Implements a string that keeps short text in its own inline units, longer text in a heap block
 * it owns, or points at characters owned by someone else. The three forms share one storage area,
 * and mode() tells which is current. reserve moves text to a roomier form, and SetLength ends a
 * write by placing terminator and length together. Capacity excludes the terminator; a borrowed
 * run reports 0, so growing it first copies the characters. The free functions at the end compare,
 * join, fold and replace text.
 */
#include "Core/EngineString.h"

#include "Core/AlignedHeap.h"

#include <cstring>
#include <cwchar>

namespace
{
// Null counts as length 0, so a null text builds an empty string.
template <typename CharT>
uint64_t UnitLength(const CharT* text)
{
    if (text == nullptr)
        return 0;
    uint64_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

template <typename CharT>
CharT* AllocateUnits(uint64_t capacity)
{
    return static_cast<CharT*>(AlignedMalloc((capacity + 1) * sizeof(CharT)));
}
} // namespace

// Overwrites the storage without freeing it, so an owned block must have been freed or handed over
// before. The last unit holds the free inline room, here the whole of it.
template <typename CharT>
void BasicEngineString<CharT>::InitEmpty()
{
    memset(m_Storage.bytes, 0, sizeof(m_Storage.bytes));
    m_Storage.units[kStorageUnits - 1] = CharT(kInlineCapacity);
}

// Frees nothing, so it is for storage that holds no owned block. c_str() is read after reserve
// because the text may then belong in a heap block.
template <typename CharT>
void BasicEngineString<CharT>::InitFrom(const CharT* data, uint64_t length)
{
    InitEmpty();
    if (length > kInlineCapacity)
        reserve(length);
    CharT* target = const_cast<CharT*>(c_str());
    if (length != 0)
        memcpy(target, data, length * sizeof(CharT));
    SetLength(length);
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(MemoryLabel label) : m_Label(label)
{
    InitEmpty();
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const CharT* data, uint64_t length, MemoryLabel label) : m_Label(label)
{
    InitFrom(data, length);
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const CharT* text, MemoryLabel label) : m_Label(label)
{
    InitFrom(text, UnitLength(text));
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const CharT* text) : m_Label(kMemString)
{
    InitFrom(text, UnitLength(text));
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const std::basic_string<CharT>& text, MemoryLabel label) : m_Label(label)
{
    InitFrom(text.data(), text.size());
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const BasicEngineString& other) : BasicEngineString(other, other.m_Label)
{
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(const BasicEngineString& other, MemoryLabel label) : m_Label(label)
{
    InitEmpty();
    if (other.empty())
        return;
    if (other.mode() == StorageMode::Inline)
    {
        memcpy(m_Storage.bytes, other.m_Storage.bytes, sizeof(m_Storage.bytes));
        return;
    }
    // A copy of a heap or borrowed string gets a block of exactly its length, even when the
    // text would fit inline.
    MakeOwnedBlock(other.size(), other.c_str(), other.size());
}

// Takes over the raw storage, block pointer included. Resetting other is what keeps two
// destructors from freeing the same block.
template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(BasicEngineString&& other) noexcept : m_Label(other.m_Label)
{
    memcpy(m_Storage.bytes, other.m_Storage.bytes, sizeof(m_Storage.bytes));
    other.InitEmpty();
}

template <typename CharT>
BasicEngineString<CharT>::BasicEngineString(BasicEngineString&& other, MemoryLabel label) noexcept : m_Label(label)
{
    memcpy(m_Storage.bytes, other.m_Storage.bytes, sizeof(m_Storage.bytes));
    other.InitEmpty();
}

template <typename CharT>
BasicEngineString<CharT>::~BasicEngineString()
{
    if (mode() == StorageMode::Owned)
        AlignedFree(m_Storage.heap.data);
}

// Copies no characters, so they must stay alive as long as the string points at them. Capacity 0
// sends a non-empty append or a push_back to reserve, which makes the copy.
template <typename CharT>
BasicEngineString<CharT> BasicEngineString<CharT>::Borrowed(const CharT* data, uint64_t length, MemoryLabel label)
{
    BasicEngineString result(label);
    result.m_Storage.heap.data = const_cast<CharT*>(data);
    result.m_Storage.heap.capacity = 0;
    result.m_Storage.heap.length = length;
    result.SetMode(StorageMode::Borrowed);
    return result;
}

template <typename CharT>
BasicEngineString<CharT>& BasicEngineString<CharT>::operator=(const BasicEngineString& other)
{
    if (this != &other)
        assign(other.c_str(), other.size());
    return *this;
}

// Without the self test, moving a string onto itself would free its block and leave it empty. The
// target keeps its own label.
template <typename CharT>
BasicEngineString<CharT>& BasicEngineString<CharT>::operator=(BasicEngineString&& other) noexcept
{
    if (this == &other)
        return *this;
    if (mode() == StorageMode::Owned)
        AlignedFree(m_Storage.heap.data);
    memcpy(m_Storage.bytes, other.m_Storage.bytes, sizeof(m_Storage.bytes));
    other.InitEmpty();
    return *this;
}

template <typename CharT>
BasicEngineString<CharT>& BasicEngineString<CharT>::operator=(const CharT* text)
{
    assign(text, UnitLength(text));
    return *this;
}

template <typename CharT>
const CharT* BasicEngineString<CharT>::c_str() const
{
    return mode() == StorageMode::Inline ? m_Storage.units : m_Storage.heap.data;
}

// For non-empty borrowed text, reserve(size()) asks for more than capacity 0 and so forces a
// private copy before the caller can write.
template <typename CharT>
CharT* BasicEngineString<CharT>::data_writable()
{
    if (mode() == StorageMode::Borrowed)
        reserve(size());
    return const_cast<CharT*>(c_str());
}

// Inline strings store their free room instead of their length: 3 characters store kInlineCapacity
// - 3, and the subtraction gives 3 back.
template <typename CharT>
uint64_t BasicEngineString<CharT>::size() const
{
    if (mode() == StorageMode::Inline)
        return kInlineCapacity - uint64_t(m_Storage.units[kStorageUnits - 1]);
    return m_Storage.heap.length;
}

template <typename CharT>
uint64_t BasicEngineString<CharT>::capacity() const
{
    switch (mode())
    {
    case StorageMode::Inline:
        return kInlineCapacity;
    case StorageMode::Owned:
        return m_Storage.heap.capacity;
    default:
        return 0;
    }
}

// For inline and owned text only, with length at most the capacity, since the terminator goes to
// that index. A full inline string stores 0 as its free room.
template <typename CharT>
void BasicEngineString<CharT>::SetLength(uint64_t length)
{
    if (mode() == StorageMode::Inline)
    {
        m_Storage.units[length] = 0;
        m_Storage.units[kStorageUnits - 1] = CharT(kInlineCapacity - length);
        return;
    }
    m_Storage.heap.data[length] = 0;
    m_Storage.heap.length = length;
}

// Frees no earlier block; reserve deals with the owned case before coming here. The characters are
// copied before the heap fields are written, because those fields overlay the inline units.
template <typename CharT>
void BasicEngineString<CharT>::MakeOwnedBlock(uint64_t capacity, const CharT* data, uint64_t length)
{
    CharT* block = AllocateUnits<CharT>(capacity);
    if (length != 0)
        memcpy(block, data, length * sizeof(CharT));
    block[length] = 0;
    m_Storage.heap.data = block;
    m_Storage.heap.capacity = capacity;
    m_Storage.heap.length = length;
    SetMode(StorageMode::Owned);
}

template <typename CharT>
void BasicEngineString<CharT>::DropBorrowed()
{
    if (mode() == StorageMode::Borrowed)
        InitEmpty();
}

template <typename CharT>
bool BasicEngineString<CharT>::PointsInside(const CharT* pointer) const
{
    const CharT* begin = c_str();
    return pointer >= begin && pointer < begin + size();
}

// Never shrinks. The text may move, so pointers taken from c_str() before the call can be stale
// after it.
template <typename CharT>
CharT* BasicEngineString<CharT>::reserve(uint64_t count)
{
    if (capacity() >= count)
        return const_cast<CharT*>(c_str());
    StorageMode current = mode();
    if (current == StorageMode::Owned)
    {
        m_Storage.heap.data = static_cast<CharT*>(AlignedRealloc(m_Storage.heap.data, (count + 1) * sizeof(CharT)));
        m_Storage.heap.capacity = count;
        return m_Storage.heap.data;
    }
    const uint64_t length = size();
    // A borrowed run may be longer than the requested capacity; its characters must all stay.
    const uint64_t needed = count > length ? count : length;
    if (current == StorageMode::Borrowed && needed <= kInlineCapacity)
    {
        const CharT* source = m_Storage.heap.data;
        CharT copy[kStorageUnits];
        memcpy(copy, source, length * sizeof(CharT));
        InitEmpty();
        memcpy(m_Storage.units, copy, length * sizeof(CharT));
        SetLength(length);
        return m_Storage.units;
    }
    CharT currentUnits[kStorageUnits];
    const CharT* source = c_str();
    if (current == StorageMode::Inline)
    {
        memcpy(currentUnits, m_Storage.units, length * sizeof(CharT));
        source = currentUnits;
    }
    MakeOwnedBlock(needed, source, length);
    return m_Storage.heap.data;
}

// Growing sets the terminator but does not fill the added units, so the caller has to write them.
template <typename CharT>
void BasicEngineString<CharT>::resize(uint64_t count)
{
    if (mode() == StorageMode::Borrowed)
    {
        // Never write a terminator into characters the string does not own.
        const uint64_t keep = count < size() ? count : size();
        const CharT* source = m_Storage.heap.data;
        InitEmpty();
        InitFrom(source, keep);
    }
    if (capacity() < count)
        reserve(count);
    SetLength(count);
}

template <typename CharT>
void BasicEngineString<CharT>::assign(const CharT* data, uint64_t length)
{
    // A source inside our own text is a part of it, so it fits without growth. Borrowed characters
    // are left out: they live elsewhere and stay readable after DropBorrowed.
    const bool inside = mode() != StorageMode::Borrowed && length != 0 && PointsInside(data);
    if (!inside && length <= capacity() && mode() != StorageMode::Borrowed)
    {
        CharT* target = const_cast<CharT*>(c_str());
        if (length != 0)
            memcpy(target, data, length * sizeof(CharT));
        SetLength(length);
        return;
    }
    DropBorrowed();
    if (inside)
    {
        CharT* target = const_cast<CharT*>(c_str());
        // The ranges may overlap, which memcpy does not allow: assigning 3 units from offset 2 of
        // "abcdef" gives "cde".
        memmove(target, data, length * sizeof(CharT));
        SetLength(length);
        return;
    }
    // The old text is going away, so with its length at 0 reserve has nothing to carry out of the
    // inline units.
    SetLength(0);
    CharT* target = reserve(length);
    memcpy(target, data, length * sizeof(CharT));
    SetLength(length);
}

template <typename CharT>
void BasicEngineString<CharT>::append(const CharT* data, uint64_t length)
{
    if (length == 0)
        return;
    const uint64_t oldLength = size();
    const uint64_t newLength = oldLength + length;
    if (newLength > capacity())
    {
        // Text taken from our own characters moves with them when the storage is replaced.
        const bool inside = PointsInside(data);
        const uint64_t offset = inside ? uint64_t(data - c_str()) : 0;
        // At least doubling keeps repeated appends from reallocating each time. Capacity 40
        // holding 38 units plus 5 more needs 43 and gets 80.
        const uint64_t doubled = 2 * capacity();
        reserve(newLength > doubled ? newLength : doubled);
        if (inside)
            data = c_str() + offset;
    }
    CharT* target = const_cast<CharT*>(c_str());
    memmove(target + oldLength, data, length * sizeof(CharT));
    SetLength(newLength);
}

template <typename CharT>
void BasicEngineString<CharT>::append(const CharT* text)
{
    append(text, UnitLength(text));
}

// The character comes by value, so one taken from this string survives the growth. With 30 units
// in a capacity of 30, reserve is asked for 2 x 31 = 62.
template <typename CharT>
void BasicEngineString<CharT>::push_back(CharT character)
{
    const uint64_t length = size();
    if (capacity() < length + 1)
        reserve(2 * (length + 1));
    const_cast<CharT*>(c_str())[length] = character;
    SetLength(length + 1);
}

// Positions count units, not bytes, and an empty needle matches at from whatever the length. In 5
// units, a needle of 3 searched from 2 is tried at position 2 only.
template <typename CharT>
uint64_t BasicEngineString<CharT>::find_units(const CharT* needle, uint64_t needleLength, uint64_t from) const
{
    if (needleLength == 0)
        return from;
    const uint64_t length = size();
    if (length < from + needleLength)
        return npos;
    const CharT* text = c_str();
    for (uint64_t position = from; position + needleLength <= length; ++position)
    {
        if (memcmp(text + position, needle, needleLength * sizeof(CharT)) == 0)
            return position;
    }
    return npos;
}

// Compares units as unsigned, so a char of 0x80 or more sorts after ASCII even where char is
// signed. When one string starts with the other, the shorter comes first: "ab" against "abc" gives
// -1.
template <typename CharT>
int BasicEngineString<CharT>::compare(const BasicEngineString& other) const
{
    using Unit = std::make_unsigned_t<CharT>;
    const uint64_t a = size();
    const uint64_t b = other.size();
    const uint64_t common = a < b ? a : b;
    const CharT* x = c_str();
    const CharT* y = other.c_str();
    for (uint64_t i = 0; i < common; ++i)
    {
        if (x[i] != y[i])
            return Unit(x[i]) < Unit(y[i]) ? -1 : 1;
    }
    return a == b ? 0 : (a < b ? -1 : 1);
}

// The member bodies live here, so other code links against these two instantiations; another
// character type would need its own line.
template class BasicEngineString<char>;
template class BasicEngineString<wchar_t>;

bool operator==(const EngineString& a, StringView b)
{
    return StringView(a) == b;
}

bool operator==(const EngineString& a, const char* b)
{
    return StringView(a) == StringView(b);
}

bool operator==(const EngineWideString& a, const wchar_t* b)
{
    const uint64_t length = UnitLength(b);
    return a.size() == length && (length == 0 || wmemcmp(a.c_str(), b, length) == 0);
}

// Reserving the total first lets the assign and the append fill the same storage without growing
// it. The result takes the label of left.
EngineString operator+(const EngineString& left, StringView right)
{
    EngineString result(left.label());
    const uint64_t total = left.size() + right.size();
    if (total > EngineString::kInlineCapacity)
        result.reserve(total);
    result.assign(left.c_str(), left.size());
    result.append(right.data(), right.size());
    return result;
}

EngineWideString operator+(const EngineWideString& left, const wchar_t* right)
{
    EngineWideString result(left.label());
    const uint64_t rightLength = UnitLength(right);
    const uint64_t total = left.size() + rightLength;
    if (total > EngineWideString::kInlineCapacity)
        result.reserve(total);
    result.assign(left.c_str(), left.size());
    result.append(right, rightLength);
    return result;
}

namespace
{
// Changes only A to Z, 'A' (65) to 'a' (97). Bytes from 0x80 up stay, so UTF-8 text keeps its
// encoding.
unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
} // namespace

EngineString ToLower(StringView text)
{
    EngineString result(text.data(), text.size(), kMemDefault);
    char* characters = result.data_writable();
    for (uint64_t i = 0; i < text.size(); ++i)
        characters[i] = char(FoldAscii(static_cast<unsigned char>(characters[i])));
    return result;
}

// The sign gives the order, and 0 means equal. "Ab" against "abC" reaches the end of text at i = 2
// and gives -99, the negated 'c'. other must be terminated and not null.
int CompareIgnoreAsciiCase(StringView text, const char* other)
{
    uint64_t i = 0;
    for (;; ++i)
    {
        const unsigned char o = FoldAscii(static_cast<unsigned char>(other[i]));
        if (i == text.size())
            return -int(o);
        const unsigned char t = FoldAscii(static_cast<unsigned char>(text[i]));
        // other has ended while text goes on, so text is greater. A zero byte inside text yields
        // 1, as 0 would report equality.
        if (o == 0)
            return t == 0 ? 1 : int(t);
        if (t != o)
            return int(t) - int(o);
    }
}

namespace
{
// Stepping past each replacement keeps inserted text from being searched again, so replacing "a"
// with "aa" turns "aba" into "aabaa" and ends. An empty search would match at every position, so
// it returns at once.
template <typename StringT>
StringT& ReplaceAllImpl(StringT& text, const StringT& search, const StringT& replacement)
{
    if (search.empty())
        return text;
    typename StringT::size_type position = 0;
    while ((position = text.find(search, position)) != StringT::npos)
    {
        text.replace(position, search.size(), replacement);
        position += replacement.size();
    }
    return text;
}
} // namespace

std::string& ReplaceAll(std::string& text, const std::string& search, const std::string& replacement)
{
    return ReplaceAllImpl(text, search, replacement);
}

std::wstring& ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement)
{
    return ReplaceAllImpl(text, search, replacement);
}
