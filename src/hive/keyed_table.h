// A hash table of byte-string keys that grows by appending blocks. Its
// iteration order follows the block structure, not the keys, and is relied
// on by everything that enumerates hive sections.
#pragma once

#include <cstdint>

struct KeyedTableEntry {
  uint32_t hash;
  const void* key;
  int32_t key_length;
  void* value;
  int32_t value_length;
  KeyedTableEntry* bucket_next;  // next on the free list for a free entry
  KeyedTableEntry* bucket_prev;
  KeyedTableEntry* list_next;
  KeyedTableEntry* list_prev;
};

// One allocation: this header, then the buckets, the entries, the value
// slots and the key slots.
struct KeyedTableBlock {
  uint32_t capacity;
  uint32_t value_width;
  uint32_t key_width;
  KeyedTableEntry* free_list;
  KeyedTableEntry* entry_list;
  KeyedTableEntry** buckets;
  KeyedTableEntry* entries;
  unsigned char* value_slots;
  unsigned char* key_slots;
  KeyedTableBlock* next;
};

// The table is its first block, which lives as long as the table.
typedef KeyedTableBlock KeyedTable;

struct KeyedTableIter {
  KeyedTable* table;
  KeyedTableBlock* block;
  KeyedTableEntry* next;
};

KeyedTable* KeyedTableCreate(uint32_t capacity, uint32_t value_width, uint32_t key_width);
// A key_length of 0 means a NUL-terminated key whose terminator is part of it.
KeyedTableEntry* KeyedTableFind(KeyedTable* table, const void* key, int32_t key_length);
KeyedTableEntry* KeyedTableInsert(KeyedTable* table, const void* key, int32_t key_length,
                                  const void* value, int32_t value_length);
// The same for a caller that already has the key's length (greater than 0,
// the convention applied) and its KeyedTableHash, as a find-then-insert does.
KeyedTableEntry* KeyedTableFindHashed(KeyedTable* table, const void* key, int32_t key_length, uint32_t hash);
KeyedTableEntry* KeyedTableInsertHashed(KeyedTable* table, const void* key, int32_t key_length, uint32_t hash,
                                        const void* value, int32_t value_length);
void KeyedTableRemove(KeyedTable* table, KeyedTableEntry* entry);
void KeyedTableDestroy(KeyedTable* table);

void KeyedTableIterBegin(KeyedTableIter* iter, KeyedTable* table);
KeyedTableEntry* KeyedTableIterNext(KeyedTableIter* iter);
void KeyedTableIterEnd(KeyedTableIter* iter);

uint32_t KeyedTableHash(const void* key, int32_t length);
