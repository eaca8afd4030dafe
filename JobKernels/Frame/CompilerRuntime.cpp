// The few C library routines the compiler may call on its own (block copies, clears,
// comparisons). The DLL links no C run time and imports nothing, so it brings its own.
#include <cstddef>

extern "C"
{
    // String moves are the fastest general copy and clear on current processors and keep the
    // compiler from turning these loops back into calls of themselves.
    void* memcpy(void* destination, const void* source, size_t size)
    {
        void* d = destination;
        __asm__ volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(size) : : "memory");
        return destination;
    }

    void* memmove(void* destination, const void* source, size_t size)
    {
        auto* d = static_cast<unsigned char*>(destination);
        auto* s = static_cast<const unsigned char*>(source);
        if (d <= s || d >= s + size)
            return memcpy(destination, source, size);
        // Overlapping with the destination above: copy backwards.
        d += size - 1;
        s += size - 1;
        __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(size) : : "memory");
        return destination;
    }

    void* memset(void* destination, int value, size_t size)
    {
        void* d = destination;
        __asm__ volatile("rep stosb" : "+D"(d), "+c"(size) : "a"(value) : "memory");
        return destination;
    }

    __attribute__((optimize("no-tree-loop-distribute-patterns"))) int memcmp(const void* left, const void* right,
                                                                             size_t size)
    {
        auto* a = static_cast<const unsigned char*>(left);
        auto* b = static_cast<const unsigned char*>(right);
        for (size_t i = 0; i < size; ++i)
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        return 0;
    }

} // extern "C"
