#include "platform/posix/pool.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

#if KELVANE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// A poisoned gap behind every block, so that the sanitizer still sees a
// block overrun into its neighbour.
constexpr size_t kRedzone = 16;
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
constexpr size_t kRedzone = 0;
#endif

namespace {

constexpr size_t kChunkBytes = size_t{2} << 20;  // one huge page
// Address space is reserved an arena at a time and made usable a chunk at a
// time, so only chunks in use count against the host's commit limit.
constexpr size_t kChunksPerArena = 512;  // 1 GB
constexpr size_t kArenaBytes = kChunkBytes * kChunksPerArena;
constexpr int kMaxArenas = 64;

// Classes: every multiple of 16 up to 1 KB, then four per doubling; all
// multiples of 16, so blocks keep malloc's alignment.
constexpr int kSmallClasses = 1024 / 16;
// Up to 1.75 MB, the last class of which a block still fits a chunk with
// its gap: 1 KB, then 10 doublings of four classes, then three more.
constexpr int kClasses = kSmallClasses + 4 * 10 + 3;

struct Arena {
  unsigned char* base;  // chunk aligned
  size_t chunks_used;
  uint8_t chunk_class[kChunksPerArena];
};

struct SizeClass {
  void* free_list;  // each free block holds the next one in its first bytes
  unsigned char* cursor;  // the unused rest of the class's newest chunk
  unsigned char* end;
  size_t chunks;
};

struct Pool {
  Arena arenas[kMaxArenas];
  int arena_count;
  SizeClass classes[kClasses];
};

Pool g_pool;

constexpr int ClassOf(size_t size) {
  if (size <= 1024) return size == 0 ? 0 : static_cast<int>((size - 1) / 16);
  int shift = 10;  // size in (2^shift, 2^(shift+1)]
  while ((size_t{2} << shift) < size) ++shift;
  size_t quarter = size_t{1} << (shift - 2);
  int step = static_cast<int>((size - (size_t{1} << shift) + quarter - 1) / quarter);  // 1..4
  return kSmallClasses + (shift - 10) * 4 + step - 1;
}

constexpr size_t ClassSize(int cls) {
  if (cls < kSmallClasses) return static_cast<size_t>(cls + 1) * 16;
  int shift = 10 + (cls - kSmallClasses) / 4;
  int step = (cls - kSmallClasses) % 4 + 1;
  return (size_t{1} << shift) + static_cast<size_t>(step) * (size_t{1} << (shift - 2));
}

static_assert(ClassSize(kClasses - 1) == kBlockPoolLargest && ClassOf(kBlockPoolLargest) == kClasses - 1);
static_assert(kBlockPoolLargest + kRedzone <= kChunkBytes);

bool AddArena() {
  if (g_pool.arena_count == kMaxArenas) return false;
  void* reserved = mmap(nullptr, kArenaBytes + kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  if (reserved == MAP_FAILED) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(reserved);
  at = (at + kChunkBytes - 1) & ~(kChunkBytes - 1);
  Arena& arena = g_pool.arenas[g_pool.arena_count++];
  arena.base = reinterpret_cast<unsigned char*>(at);
  arena.chunks_used = 0;
  return true;
}

// Gives the class a fresh chunk; false when the host has no memory for it.
bool AddChunk(int cls) {
  Arena* arena = g_pool.arena_count ? &g_pool.arenas[g_pool.arena_count - 1] : nullptr;
  if (!arena || arena->chunks_used == kChunksPerArena) {
    if (!AddArena()) return false;
    arena = &g_pool.arenas[g_pool.arena_count - 1];
  }
  unsigned char* chunk = arena->base + arena->chunks_used * kChunkBytes;
  if (mprotect(chunk, kChunkBytes, PROT_READ | PROT_WRITE) != 0) return false;
  SizeClass& size_class = g_pool.classes[cls];
  // A class's first chunk takes small pages, so a small hive stays small;
  // a class that needs more is a large hive, which huge pages serve best.
  if (size_class.chunks > 0) madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  POOL_POISON(chunk, kChunkBytes);
  arena->chunk_class[arena->chunks_used++] = static_cast<uint8_t>(cls);
  size_class.cursor = chunk;
  size_class.end = chunk + kChunkBytes;
  ++size_class.chunks;
  return true;
}

// The class of a pooled block, or -1 for one of malloc's.
int PooledClass(const void* block) {
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  for (int i = 0; i < g_pool.arena_count; ++i) {
    const Arena& arena = g_pool.arenas[i];
    uintptr_t base = reinterpret_cast<uintptr_t>(arena.base);
    if (at >= base && at < base + arena.chunks_used * kChunkBytes)
      return arena.chunk_class[(at - base) / kChunkBytes];
  }
  return -1;
}

// A table fills a new block right away, and a large hive makes blocks
// faster than the memory can give their lines: the next block of the class
// is asked for while the caller works on this one.
void PrefetchForWrite(const void* block, size_t bytes) {
  constexpr size_t kLine = 64;
  constexpr size_t kAhead = 8 * kLine;
  const char* at = static_cast<const char*>(block);
  size_t ahead = bytes < kAhead ? bytes : kAhead;
  for (size_t offset = 0; offset < ahead; offset += kLine) __builtin_prefetch(at + offset, 1);
}

}  // namespace

void* BlockPoolAlloc(size_t size) {
  if (size > kBlockPoolLargest) return malloc(size);
  int cls = ClassOf(size);
  SizeClass& size_class = g_pool.classes[cls];
  size_t bytes = ClassSize(cls);
  if (void* block = size_class.free_list) {
    POOL_UNPOISON(block, bytes);
    size_class.free_list = *static_cast<void**>(block);
    if (size_class.free_list) PrefetchForWrite(size_class.free_list, bytes);
    return block;
  }
  size_t stride = bytes + kRedzone;
  if (static_cast<size_t>(size_class.end - size_class.cursor) < stride && !AddChunk(cls)) return malloc(size);
  void* block = size_class.cursor;
  size_class.cursor += stride;
  POOL_UNPOISON(block, bytes);
  PrefetchForWrite(size_class.cursor, bytes);
  return block;
}

void BlockPoolFree(void* block) {
  if (!block) return;
  int cls = PooledClass(block);
  if (cls < 0) {
    free(block);
    return;
  }
  SizeClass& size_class = g_pool.classes[cls];
  *static_cast<void**>(block) = size_class.free_list;
  size_class.free_list = block;
  POOL_POISON(block, ClassSize(cls));
}
