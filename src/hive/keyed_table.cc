#include "hive/keyed_table.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace {

// Buckets, entries and slot areas start on this boundary: entries and
// copied values (hive nodes) hold pointers. No wider boundary, since a hive
// holds hundreds of thousands of small blocks.
constexpr size_t kSlotAlign = alignof(KeyedTableEntry);
static_assert(kSlotAlign >= alignof(void*));
// 4^15: one more growth step would not fit the 32-bit capacity.
constexpr uint32_t kMaxCapacity = 1u << 30;

size_t AlignUp(size_t n) { return (n + kSlotAlign - 1) & ~(kSlotAlign - 1); }

// Multiplies, or gives false when the product does not fit a size_t.
bool MulFits(size_t a, size_t b, size_t* out) {
  if (a != 0 && b > static_cast<size_t>(-1) / a) return false;
  *out = a * b;
  return true;
}

bool AddFits(size_t a, size_t b, size_t* out) {
  if (b > static_cast<size_t>(-1) - a) return false;
  *out = a + b;
  return true;
}

KeyedTableBlock* NewBlock(uint32_t capacity, uint32_t value_width, uint32_t key_width) {
  size_t buckets_at = AlignUp(sizeof(KeyedTableBlock));
  size_t bucket_bytes, entry_bytes, value_bytes, key_bytes;
  if (!MulFits(capacity, sizeof(KeyedTableEntry*), &bucket_bytes) ||
      !MulFits(capacity, sizeof(KeyedTableEntry), &entry_bytes) ||
      !MulFits(capacity, value_width, &value_bytes) || !MulFits(capacity, key_width, &key_bytes))
    return nullptr;
  size_t entries_at, values_at, keys_at, total;
  if (!AddFits(buckets_at, bucket_bytes, &entries_at)) return nullptr;
  entries_at = AlignUp(entries_at);
  if (!AddFits(entries_at, entry_bytes, &values_at)) return nullptr;
  values_at = AlignUp(values_at);
  if (!AddFits(values_at, value_bytes, &keys_at) || !AddFits(keys_at, key_bytes, &total)) return nullptr;

  unsigned char* memory = static_cast<unsigned char*>(Plat().BlockAlloc(total));
  if (!memory) return nullptr;
  KeyedTableBlock* block = reinterpret_cast<KeyedTableBlock*>(memory);
  block->capacity = capacity;
  block->value_width = value_width;
  block->key_width = key_width;
  block->entry_list = nullptr;
  block->next = nullptr;
  if (capacity == 0) {
    block->free_list = nullptr;
    block->buckets = nullptr;
    block->entries = nullptr;
    block->value_slots = nullptr;
    block->key_slots = nullptr;
    return block;
  }
  block->buckets = reinterpret_cast<KeyedTableEntry**>(memory + buckets_at);
  block->entries = reinterpret_cast<KeyedTableEntry*>(memory + entries_at);
  block->value_slots = value_width ? memory + values_at : nullptr;
  block->key_slots = key_width ? memory + keys_at : nullptr;
  // Entries get their other fields when they are taken from the free list.
  for (uint32_t i = 0; i < capacity; ++i) {
    block->buckets[i] = nullptr;
    block->entries[i].bucket_next = i + 1 < capacity ? &block->entries[i + 1] : nullptr;
  }
  block->free_list = &block->entries[0];
  return block;
}

// Applies the key-length convention: 0 stands for a string key with its
// terminator.
int32_t EffectiveKeyLength(const void* key, int32_t key_length) {
  assert(key_length >= 0);
  if (key_length == 0) return static_cast<int32_t>(strlen(static_cast<const char*>(key)) + 1);
  return key_length;
}

// The bucket of a hash in a block. The hash ends with a rotation that puts
// the low bits of the last key byte at the top, where a plain modulo by the
// capacity never sees them: keys that differ only in their last byte (comp1,
// comp2, ...) would all share one chain. Mixing the bits first keeps the
// chains short; which entry a lookup finds is the same either way.
uint32_t BucketOf(const KeyedTableBlock* block, uint32_t hash) {
  hash ^= hash >> 16;
  hash *= 0x85ebca6bu;
  hash ^= hash >> 13;
  hash *= 0xc2b2ae35u;
  hash ^= hash >> 16;
  // Tables grown from capacity 0 have powers of two, which need no division.
  uint32_t capacity = block->capacity;
  if ((capacity & (capacity - 1)) == 0) return hash & (capacity - 1);
  return hash % capacity;
}

bool BlockHolds(const KeyedTableBlock* block, const KeyedTableEntry* entry) {
  if (block->capacity == 0) return false;
  uintptr_t first = reinterpret_cast<uintptr_t>(block->entries);
  uintptr_t end = reinterpret_cast<uintptr_t>(block->entries + block->capacity);
  uintptr_t at = reinterpret_cast<uintptr_t>(entry);
  return at >= first && at < end && (at - first) % sizeof(KeyedTableEntry) == 0;
}

uint32_t Rotl(uint32_t h, int n) { return (h << n) | (h >> (32 - n)); }

uint32_t Widened(unsigned char b) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b)));
}

}  // namespace

// Rotating and XORing are both linear, so four steps are one rotation of h
// XORed with each byte rotated by what the later steps would turn it: the
// same result without one long chain of dependent steps.
uint32_t KeyedTableHash(const void* key, int32_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  int32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    h = Rotl(h, 20) ^ Rotl(Widened(bytes[i]), 15) ^ Rotl(Widened(bytes[i + 1]), 10) ^
        Rotl(Widened(bytes[i + 2]), 5) ^ Widened(bytes[i + 3]);
  }
  for (; i < length; ++i) h = Rotl(h, 5) ^ Widened(bytes[i]);
  return (h >> 5) | (h << 27);
}

KeyedTable* KeyedTableCreate(uint32_t capacity, uint32_t value_width, uint32_t key_width) {
  return NewBlock(capacity, value_width, key_width);
}

KeyedTableEntry* KeyedTableFind(KeyedTable* table, const void* key, int32_t key_length) {
  key_length = EffectiveKeyLength(key, key_length);
  return KeyedTableFindHashed(table, key, key_length, KeyedTableHash(key, key_length));
}

KeyedTableEntry* KeyedTableFindHashed(KeyedTable* table, const void* key, int32_t key_length, uint32_t hash) {
  assert(key_length > 0);
  for (KeyedTableBlock* block = table; block; block = block->next) {
    if (block->capacity == 0) continue;
    for (KeyedTableEntry* entry = block->buckets[BucketOf(block, hash)]; entry; entry = entry->bucket_next) {
      if (entry->hash == hash && entry->key_length == key_length && memcmp(entry->key, key, key_length) == 0)
        return entry;
    }
  }
  return nullptr;
}

KeyedTableEntry* KeyedTableInsert(KeyedTable* table, const void* key, int32_t key_length, const void* value,
                                  int32_t value_length) {
  key_length = EffectiveKeyLength(key, key_length);
  return KeyedTableInsertHashed(table, key, key_length, KeyedTableHash(key, key_length), value, value_length);
}

KeyedTableEntry* KeyedTableInsertHashed(KeyedTable* table, const void* key, int32_t key_length, uint32_t hash,
                                        const void* value, int32_t value_length) {
  assert(key_length > 0 && value_length >= 0);
  if (table->key_width > 0 && static_cast<uint32_t>(key_length) > table->key_width) return nullptr;
  if (table->value_width > 0 && static_cast<uint32_t>(value_length) > table->value_width) return nullptr;

  KeyedTableBlock* block = table;
  KeyedTableBlock* last = table;
  for (; block; block = block->next) {
    if (block->free_list) break;
    last = block;
  }
  if (!block) {
    if (last->capacity > kMaxCapacity / 4) return nullptr;
    uint32_t capacity = last->capacity ? last->capacity * 4 : 1;
    block = NewBlock(capacity, table->value_width, table->key_width);
    if (!block) return nullptr;
    last->next = block;
  }

  KeyedTableEntry* entry = block->free_list;
  block->free_list = entry->bucket_next;
  size_t index = static_cast<size_t>(entry - block->entries);
  if (block->key_width > 0) {
    unsigned char* slot = block->key_slots + index * block->key_width;
    memcpy(slot, key, key_length);
    entry->key = slot;
  } else {
    entry->key = key;
  }
  if (block->value_width > 0) {
    unsigned char* slot = block->value_slots + index * block->value_width;
    if (value_length > 0) memcpy(slot, value, value_length);
    entry->value = slot;
  } else {
    entry->value = const_cast<void*>(value);
  }
  entry->hash = hash;
  entry->key_length = key_length;
  entry->value_length = value_length;

  KeyedTableEntry** bucket = &block->buckets[BucketOf(block, entry->hash)];
  entry->bucket_prev = nullptr;
  entry->bucket_next = *bucket;
  if (*bucket) (*bucket)->bucket_prev = entry;
  *bucket = entry;

  entry->list_prev = nullptr;
  entry->list_next = block->entry_list;
  if (block->entry_list) block->entry_list->list_prev = entry;
  block->entry_list = entry;
  return entry;
}

void KeyedTableRemove(KeyedTable* table, KeyedTableEntry* entry) {
  if (!entry) return;
  KeyedTableBlock* previous = nullptr;
  KeyedTableBlock* block = table;
  while (block && !BlockHolds(block, entry)) {
    previous = block;
    block = block->next;
  }
  if (!block) return;

  if (entry->bucket_prev)
    entry->bucket_prev->bucket_next = entry->bucket_next;
  else
    block->buckets[BucketOf(block, entry->hash)] = entry->bucket_next;
  if (entry->bucket_next) entry->bucket_next->bucket_prev = entry->bucket_prev;

  if (entry->list_prev)
    entry->list_prev->list_next = entry->list_next;
  else
    block->entry_list = entry->list_next;
  if (entry->list_next) entry->list_next->list_prev = entry->list_prev;

  entry->bucket_prev = entry->list_next = entry->list_prev = nullptr;
  entry->bucket_next = block->free_list;
  block->free_list = entry;

  if (!block->entry_list && previous) {
    previous->next = block->next;
    Plat().BlockFree(block);
  }
}

void KeyedTableDestroy(KeyedTable* table) {
  while (table) {
    KeyedTableBlock* next = table->next;
    Plat().BlockFree(table);
    table = next;
  }
}

void KeyedTableIterBegin(KeyedTableIter* iter, KeyedTable* table) {
  iter->table = table;
  iter->block = table;
  iter->next = table ? table->entry_list : nullptr;
}

KeyedTableEntry* KeyedTableIterNext(KeyedTableIter* iter) {
  while (!iter->next) {
    if (!iter->block) return nullptr;
    iter->block = iter->block->next;
    if (!iter->block) return nullptr;
    iter->next = iter->block->entry_list;
  }
  KeyedTableEntry* entry = iter->next;
  iter->next = entry->list_next;
  return entry;
}

void KeyedTableIterEnd(KeyedTableIter*) {}
