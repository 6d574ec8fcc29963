// Memory for keyed-table blocks on POSIX hosts. A hive of a few hundred
// thousand sections asks for three small blocks per section; the pool hands
// them out from 2 MB chunks of one size class each, so that loading costs a
// few huge-page faults instead of tens of thousands of small ones, and a
// released block is taken again by the next request of its size. Blocks
// are aligned like malloc's. Larger blocks come from malloc. One thread,
// like the tables it serves.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_POOL_ASAN 1
#endif
#endif
#ifndef KELVANE_POOL_ASAN
#define KELVANE_POOL_ASAN 0
#endif

// Null when no memory could be had.
void* BlockPoolAlloc(size_t size);
// Takes a block of BlockPoolAlloc, or null.
void BlockPoolFree(void* block);

// The largest request served from the chunks; beyond it, malloc.
constexpr size_t kBlockPoolLargest = 1792 * 1024;
