/*
 * Hashes by the view's length with one fixed seed, so equal bytes give equal results.
 */
#include "Core/HashFunctions.h"

#include <xxhash.h>

uint32_t HashString(StringView text)
{
    return XXH32(text.data(), size_t(text.size()), kHashStringSeed);
}
