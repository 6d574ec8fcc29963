#include "hive/hive_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_TEXT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_TEXT_ASAN 1
#endif
#endif

#if defined(KELVANE_TEXT_ASAN)
// The sanitizer's heap, so that it still sees every overrun and every text
// that is never released.
char* HiveTextAlloc(size_t size) { return static_cast<char*>(malloc(size ? size : 1)); }

void HiveTextFree(char* text, size_t) { free(text); }
#else
namespace {

constexpr size_t kGrain = 8;
// Longer texts (values set by callers, mostly) come from malloc.
constexpr size_t kLargest = 1024;
constexpr size_t kClasses = kLargest / kGrain;
constexpr size_t kSlabBytes = size_t{1} << 20;

struct TextPool {
  char* free_lists[kClasses];  // each free text holds the next one in its first bytes
  char* cursor;  // the unused rest of the newest slab
  char* end;
};

TextPool g_texts;

size_t ClassOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

char* NextOf(char* text) {
  char* next;
  memcpy(&next, text, sizeof next);
  return next;
}

}  // namespace

char* HiveTextAlloc(size_t size) {
  if (size > kLargest) return static_cast<char*>(malloc(size));
  size_t cls = ClassOf(size);
  if (char* text = g_texts.free_lists[cls]) {
    g_texts.free_lists[cls] = NextOf(text);
    // The next text asked for reads its link from a text that is likely
    // out of the cache by then.
    __builtin_prefetch(g_texts.free_lists[cls]);
    return text;
  }
  size_t bytes = (cls + 1) * kGrain;
  if (static_cast<size_t>(g_texts.end - g_texts.cursor) < bytes) {
    // The rest of the old slab is left unused; slabs live as long as the
    // process.
    char* slab = static_cast<char*>(malloc(kSlabBytes));
    if (!slab) return static_cast<char*>(malloc(bytes));
    g_texts.cursor = slab;
    g_texts.end = slab + kSlabBytes;
  }
  char* text = g_texts.cursor;
  g_texts.cursor += bytes;
  return text;
}

void HiveTextFree(char* text, size_t size) {
  if (!text) return;
  if (size > kLargest) {
    free(text);
    return;
  }
  size_t cls = ClassOf(size);
  memcpy(text, &g_texts.free_lists[cls], sizeof(char*));
  g_texts.free_lists[cls] = text;
}
#endif
