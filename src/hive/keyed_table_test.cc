/*
 * Exercises the table through its public calls and checks the block chain behind them: where an
 * entry lands, when a block is added or released, and what order iteration gives. Small helpers
 * turn the iteration order and the block capacities into values that can be compared after each
 * step. Some tests install a fake platform to count block allocations or make one fail. Expected
 * orders follow from two rules: blocks are visited in chain order, and within a block the newest
 * entry comes first.
 */
#include "hive/keyed_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_fake.h"

namespace {

// Keys of the tests are string literals passed with length 0 and values refer
// to the same literal, so an entry can be named by its value.
std::string Order(KeyedTable* table) {
  std::string order;
  KeyedTableIter iter;
  KeyedTableIterBegin(&iter, table);
  while (KeyedTableEntry* entry = KeyedTableIterNext(&iter)) {
    if (!order.empty()) order += ",";
    // Reads the value as a NUL-terminated string, so a table listed here must hold such values.
    order += static_cast<const char*>(entry->value);
  }
  KeyedTableIterEnd(&iter);
  return order;
}

// Lists the chain from the first block on, including a first block of capacity 0 that holds no
// entries.
std::vector<uint32_t> Capacities(KeyedTable* table) {
  std::vector<uint32_t> capacities;
  for (KeyedTableBlock* block = table; block; block = block->next) capacities.push_back(block->capacity);
  return capacities;
}

// The value length of 4 is only recorded, since the tables used with this helper have value width
// 0. With a width of 4 or more the insert would copy four bytes, past the end of a literal such as
// "A". The key is not copied either, so the string must outlive its entry.
KeyedTableEntry* Insert(KeyedTable* table, const char* key) { return KeyedTableInsert(table, key, 0, key, 4); }

// Finds the owner by address, as removal does; a block of capacity 0 is skipped because its
// entries pointer is null.
KeyedTableBlock* BlockOf(KeyedTable* table, KeyedTableEntry* entry) {
  for (KeyedTableBlock* block = table; block; block = block->next)
    if (block->capacity && entry >= block->entries && entry < block->entries + block->capacity) return block;
  return nullptr;
}

TEST(KeyedTableTest, WorkedExampleStepByStep) {
  ScopedFakePlatform fake;
  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0}));

  KeyedTableEntry* a = Insert(table, "A");
  EXPECT_EQ(Order(table), "A");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1}));
  // The block of 1 is full with A, so a block of 1 * 4 = 4 is appended.
  Insert(table, "B");
  EXPECT_EQ(Order(table), "A,B");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4}));
  KeyedTableEntry* c = Insert(table, "C");
  Insert(table, "D");
  Insert(table, "E");
  // B to E share the block of 4 and come out newest first, while A stays ahead because its block
  // is earlier in the chain.
  EXPECT_EQ(Order(table), "A,E,D,C,B");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4}));
  Insert(table, "F");
  EXPECT_EQ(Order(table), "A,E,D,C,B,F");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4, 16}));
  EXPECT_EQ(fake->block_allocs, 4);

  // This empties the block of 1, which is not the first, so it is unlinked and freed; the pointer
  // a must not be used afterwards.
  KeyedTableRemove(table, a);
  EXPECT_EQ(Order(table), "E,D,C,B,F");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 4, 16}));
  EXPECT_EQ(KeyedTableFind(table, "A", 0), nullptr);

  // B to E still fill the block of 4, so G goes to the block of 16, ahead of F, without a new
  // allocation.
  KeyedTableEntry* g = Insert(table, "G");
  EXPECT_EQ(BlockOf(table, g)->capacity, 16u);
  EXPECT_EQ(Order(table), "E,D,C,B,G,F");

  KeyedTableBlock* four = BlockOf(table, c);
  // Three entries remain in the block of 4, so it survives and its freed slot is the first one an
  // insert meets.
  KeyedTableRemove(table, c);
  KeyedTableEntry* h = Insert(table, "H");
  EXPECT_EQ(h, c);  // the freed entry is the head of its block's free list
  EXPECT_EQ(BlockOf(table, h), four);
  EXPECT_EQ(Order(table), "H,E,D,B,G,F");
  EXPECT_EQ(fake->block_allocs, 4);

  for (const char* key : {"B", "D", "E", "F", "G", "H"}) {
    KeyedTableEntry* found = KeyedTableFind(table, key, 0);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_STREQ(static_cast<const char*>(found->value), key);
  }
  EXPECT_EQ(KeyedTableFind(table, "C", 0), nullptr);
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, HashRotatesAndWidensBytesAsSigned) {
  // Worked by hand: h = rol5(h) ^ b per byte, then ror5.
  EXPECT_EQ(KeyedTableHash("", 0), 0u);
  EXPECT_EQ(KeyedTableHash("A", 1), 0x08000002u);
  // 0x41 rotated left by 5 is 0x820, XOR 0x42 gives 0x862; rotating right by 5 leaves 0x43 and
  // moves the low bits, 2, to the top as 0x10000000.
  EXPECT_EQ(KeyedTableHash("AB", 2), 0x10000043u);
  // 0x80 is -128: widened to 0xFFFFFF80, not 0x80.
  EXPECT_EQ(KeyedTableHash("\x80", 1), 0x07FFFFFCu);
  // The terminator is a byte like any other: "A" with it hashes differently.
  EXPECT_EQ(KeyedTableHash("A", 2), 0x00000041u);
}

TEST(KeyedTableTest, LengthZeroMeansStringWithTerminator) {
  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  KeyedTableEntry* entry = Insert(table, "abc");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->key_length, 4);
  EXPECT_EQ(KeyedTableFind(table, "abc", 0), entry);
  EXPECT_EQ(KeyedTableFind(table, "abc", 4), entry);
  // Three bytes leave out the terminator that was stored as part of the key, so this is a
  // different key.
  EXPECT_EQ(KeyedTableFind(table, "abc", 3), nullptr);
  EXPECT_EQ(KeyedTableFind(table, "ab", 0), nullptr);
  EXPECT_EQ(KeyedTableFind(table, "ABC", 0), nullptr);

  // The empty string is the one-byte key of the terminator.
  KeyedTableEntry* empty = Insert(table, "");
  EXPECT_EQ(empty->key_length, 1);
  EXPECT_EQ(KeyedTableFind(table, "", 0), empty);
  // Only the first byte counts at length 1, so the x after the NUL plays no part.
  EXPECT_EQ(KeyedTableFind(table, "\0x", 1), empty);
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, KeyWidthCopiesAndBoundsKeys) {
  ScopedFakePlatform fake;
  KeyedTable* table = KeyedTableCreate(0, 0, 256);
  int marker = 1;
  std::string longest(255, 'k');
  std::string too_long(256, 'k');

  // 256 characters and the terminator make 257 bytes, one more than the key width.
  EXPECT_EQ(KeyedTableInsert(table, too_long.c_str(), 0, &marker, 4), nullptr);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0}));  // unchanged, no block made
  // The one allocation is the table itself: widths are checked before a block is looked for or
  // added.
  EXPECT_EQ(fake->block_allocs, 1);

  // 255 characters and the terminator fill the 256-byte slot exactly.
  KeyedTableEntry* entry = KeyedTableInsert(table, longest.c_str(), 0, &marker, 4);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->key, longest.c_str());
  EXPECT_EQ(entry->value, &marker);  // value width 0: the caller's value
  std::string key = longest;
  longest[0] = 'x';  // the table holds its own copy
  EXPECT_EQ(KeyedTableFind(table, key.c_str(), 0), entry);
  EXPECT_EQ(KeyedTableFind(table, longest.c_str(), 0), nullptr);

  // Explicit lengths are bounded the same way.
  EXPECT_EQ(KeyedTableInsert(table, too_long.data(), 257, &marker, 4), nullptr);
  // An explicit length adds no terminator, so the 256 characters alone just fit.
  EXPECT_NE(KeyedTableInsert(table, too_long.data(), 256, &marker, 4), nullptr);
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, ValueWidthCopiesAndBoundsValues) {
  KeyedTable* table = KeyedTableCreate(0, 8, 0);
  char value[9] = "12345678";
  // Nine bytes exceed the width of 8, and the insert is refused instead of cut short.
  EXPECT_EQ(KeyedTableInsert(table, "k", 0, value, 9), nullptr);
  EXPECT_EQ(Order(table), "");
  KeyedTableEntry* entry = KeyedTableInsert(table, "k", 0, value, 8);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->value, value);
  EXPECT_EQ(entry->value_length, 8);
  value[0] = 'x';
  // The slot holds eight bytes without a terminator, so the length has to be given.
  EXPECT_EQ(std::string(static_cast<const char*>(entry->value), 8), "12345678");
  // A shorter value fits too and records its own length.
  KeyedTableEntry* shorter = KeyedTableInsert(table, "s", 0, "ab", 2);
  ASSERT_NE(shorter, nullptr);
  EXPECT_EQ(shorter->value_length, 2);
  EXPECT_EQ(std::string(static_cast<const char*>(shorter->value), 2), "ab");
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, DuplicateKeysFindEarlierBlockElseLaterInsert) {
  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  const char* first = "first";
  const char* second = "second";
  const char* third = "third";
  KeyedTableEntry* in_one = KeyedTableInsert(table, "dup", 0, first, 4);   // block of 1
  // Insert does not look for an existing key, so the same key can be stored twice.
  KeyedTableEntry* in_four = KeyedTableInsert(table, "dup", 0, second, 4);  // block of 4
  ASSERT_NE(in_one, nullptr);
  ASSERT_NE(in_four, nullptr);
  // Lookup walks the blocks in chain order and stops at the first match, here the older entry.
  EXPECT_EQ(KeyedTableFind(table, "dup", 0), in_one);
  KeyedTableRemove(table, in_one);
  EXPECT_EQ(KeyedTableFind(table, "dup", 0), in_four);
  KeyedTableEntry* later = KeyedTableInsert(table, "dup", 0, third, 4);  // also in the block of 4
  EXPECT_EQ(BlockOf(table, later), BlockOf(table, in_four));
  // Within one block a new entry goes to the head of its bucket chain, so the newest duplicate is
  // found first.
  EXPECT_EQ(KeyedTableFind(table, "dup", 0), later);
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, FirstBlockStaysWhenEmptied) {
  ScopedFakePlatform fake;
  KeyedTable* table = KeyedTableCreate(2, 0, 0);
  KeyedTableEntry* x = Insert(table, "X");
  EXPECT_EQ(BlockOf(table, x), table);
  // Only a block with a predecessor is released; the first block is the table handle itself and
  // must stay valid.
  KeyedTableRemove(table, x);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{2}));
  EXPECT_EQ(Order(table), "");
  Insert(table, "Y");
  Insert(table, "Z");
  Insert(table, "W");  // the block of 2 is full: the next one holds 8
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{2, 8}));
  EXPECT_EQ(Order(table), "Z,Y,W");
  EXPECT_EQ(fake->block_allocs, 2);
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, RegrowsFromTheLastBlockLeft) {
  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  const char* keys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6"};
  KeyedTableEntry* entries[7];
  // k0 fills the block of 1, k1 to k4 the block of 4, and k5 and k6 go to the block of 16.
  for (int i = 0; i < 7; ++i) entries[i] = Insert(table, keys[i]);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4, 16}));
  KeyedTableRemove(table, entries[5]);
  // With k6 gone the block of 16 is empty and released, which makes the block of 4 the last one
  // again.
  KeyedTableRemove(table, entries[6]);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4}));
  // Refill: block of 1 and 4 are full, growth is four times the block of 4.
  Insert(table, "n0");
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4, 16}));
  // A middle block released: new entries fill the first block with room.
  KeyedTableRemove(table, entries[0]);
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 4, 16}));
  KeyedTableEntry* n1 = Insert(table, "n1");
  // k1 to k4 still fill the block of 4, so the first free slot is in the block of 16.
  EXPECT_EQ(BlockOf(table, n1)->capacity, 16u);
  EXPECT_EQ(Order(table), "k4,k3,k2,k1,n1,n0");
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, FailedAllocationLeavesTableUnchanged) {
  ScopedFakePlatform fake;
  fake->fail_alloc_at = 1;
  EXPECT_EQ(KeyedTableCreate(0, 0, 0), nullptr);

  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  ASSERT_NE(table, nullptr);
  Insert(table, "A");
  // Armed again because the earlier failure was used up: the create after it succeeded without a
  // reset.
  fake->fail_alloc_at = 1;
  EXPECT_EQ(Insert(table, "B"), nullptr);
  // The new block is linked only once its allocation has succeeded, so the chain still ends at the
  // block of 1.
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Order(table), "A");
  EXPECT_EQ(KeyedTableFind(table, "B", 0), nullptr);
  ASSERT_NE(Insert(table, "B"), nullptr);
  EXPECT_EQ(Order(table), "A,B");
  KeyedTableDestroy(table);
}

TEST(KeyedTableTest, RemoveIgnoresForeignEntries) {
  KeyedTable* table = KeyedTableCreate(0, 0, 0);
  KeyedTable* other = KeyedTableCreate(0, 0, 0);
  Insert(table, "A");
  // Both tables hold the key "A", so the remove below must tell the entries apart by address, not
  // by key.
  KeyedTableEntry* foreign = Insert(other, "A");
  KeyedTableRemove(table, foreign);
  KeyedTableRemove(table, nullptr);
  EXPECT_EQ(Order(table), "A");
  EXPECT_EQ(Order(other), "A");
  KeyedTableDestroy(table);
  KeyedTableDestroy(other);
}

// Many keys through insert, find and remove keep every chain consistent.
TEST(KeyedTableTest, ManyKeysStayFindableAcrossRemovals) {
  ScopedFakePlatform fake;
  const int kCount = 5000;
  std::vector<std::string> keys;
  // All strings are built before the first insert: the table keeps pointers to their characters,
  // and a growing vector could move them.
  for (int i = 0; i < kCount; ++i) keys.push_back("key" + std::to_string(i));
  KeyedTable* table = KeyedTableCreate(0, sizeof(int), 0);
  // The value width makes the table copy i; with width 0 every entry would point at this one loop
  // variable.
  for (int i = 0; i < kCount; ++i) ASSERT_NE(KeyedTableInsert(table, keys[i].c_str(), 0, &i, sizeof i), nullptr);
  // 1 + 4 + 16 + 64 + 256 + 1024 + 4096 holds 5461.
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{0, 1, 4, 16, 64, 256, 1024, 4096}));
  // Even keys go, so the block of 1, which held only key0, is released while the larger blocks
  // keep their odd keys.
  for (int i = 0; i < kCount; i += 2) KeyedTableRemove(table, KeyedTableFind(table, keys[i].c_str(), 0));
  int seen = 0;
  KeyedTableIter iter;
  KeyedTableIterBegin(&iter, table);
  while (KeyedTableEntry* entry = KeyedTableIterNext(&iter)) {
    EXPECT_EQ(*static_cast<int*>(entry->value) % 2, 1);
    ++seen;
  }
  EXPECT_EQ(seen, kCount / 2);
  for (int i = 0; i < kCount; ++i) {
    KeyedTableEntry* entry = KeyedTableFind(table, keys[i].c_str(), 0);
    if (i % 2) {
      ASSERT_NE(entry, nullptr) << keys[i];
      EXPECT_EQ(*static_cast<int*>(entry->value), i);
    } else {
      EXPECT_EQ(entry, nullptr) << keys[i];
    }
  }
  KeyedTableDestroy(table);
}

// A first block whose capacity is not a power of two grows by the same rule,
// and its buckets (hash modulo a capacity of 3, 12, 48, ...) keep every key
// findable.
TEST(KeyedTableTest, CapacityThatIsNoPowerOfTwo) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("k" + std::to_string(i));
  KeyedTable* table = KeyedTableCreate(3, 0, 0);
  for (const std::string& key : keys) ASSERT_NE(Insert(table, key.c_str()), nullptr);
  // 3 + 12 + 48 = 63 slots are too few for 200 keys, so a fourth block of 192 is added.
  EXPECT_EQ(Capacities(table), (std::vector<uint32_t>{3, 12, 48, 192}));
  // Removing every third key unlinks entries from chains whose other members must stay reachable,
  // which the loop below checks.
  for (size_t i = 0; i < keys.size(); i += 3) KeyedTableRemove(table, KeyedTableFind(table, keys[i].c_str(), 0));
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyedTableEntry* entry = KeyedTableFind(table, keys[i].c_str(), 0);
    if (i % 3 == 0) {
      EXPECT_EQ(entry, nullptr) << keys[i];
    } else {
      ASSERT_NE(entry, nullptr) << keys[i];
      EXPECT_STREQ(static_cast<const char*>(entry->value), keys[i].c_str());
    }
  }
  KeyedTableDestroy(table);
}

}  // namespace
