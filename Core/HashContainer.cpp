/*
 * Defines the shared bucket that hash tables use before they allocate.
 */
#include "Core/HashContainer.h"

alignas(64) const uint32_t EmptyHashBucket[16] = {kHashBucketEmpty};
