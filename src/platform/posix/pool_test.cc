// The block pool behind the POSIX platform's BlockAlloc.
#ifndef _WIN32

#include "platform/posix/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct Held {
  unsigned char* at;
  size_t size;
};

// Blocks of mixed sizes, each filled with its own byte: none overlaps
// another, every one is aligned like malloc's, and releasing and asking
// again hands the same room out once more.
TEST(BlockPoolTest, BlocksAreAlignedAndDisjoint) {
  const size_t sizes[] = {1, 16, 17, 72, 80, 200, 496, 1024, 1025, 1488, 5712, 22600, 90000, kBlockPoolLargest,
                          kBlockPoolLargest + 1, 2u << 20};
  std::vector<Held> held;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      unsigned char* block = static_cast<unsigned char*>(BlockPoolAlloc(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
      memset(block, static_cast<int>(held.size() & 0xff), size);
      held.push_back({block, size});
    }
  }
  std::vector<Held> sorted = held;
  std::sort(sorted.begin(), sorted.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
  for (size_t i = 1; i < sorted.size(); ++i)
    EXPECT_LE(sorted[i - 1].at + sorted[i - 1].size, sorted[i].at) << sorted[i - 1].size << " " << sorted[i].size;
  for (size_t i = 0; i < held.size(); ++i)
    for (size_t j = 0; j < held[i].size; j += 61)
      ASSERT_EQ(held[i].at[j], static_cast<unsigned char>(i & 0xff)) << held[i].size;
  for (const Held& h : held) BlockPoolFree(h.at);
  BlockPoolFree(nullptr);
}

TEST(BlockPoolTest, ReleasedBlockIsTakenByTheNextOfItsSize) {
  void* a = BlockPoolAlloc(432);
  void* b = BlockPoolAlloc(432);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  BlockPoolFree(a);
  // The same size class (sizes that round to the same 16 bytes).
  void* c = BlockPoolAlloc(420);
  EXPECT_EQ(c, a);
  // A block of another class does not take it.
  BlockPoolFree(c);
  void* d = BlockPoolAlloc(80);
  EXPECT_NE(d, a);
  void* e = BlockPoolAlloc(432);
  EXPECT_EQ(e, a);
  for (void* p : {b, d, e}) BlockPoolFree(p);
}

// Enough small blocks to fill several chunks of one class, as a large hive
// does, released in an order other than the one they were made in.
TEST(BlockPoolTest, ManyChunksOfOneClass) {
  const size_t kSize = 208;
  const int kCount = 30000;  // about three chunks
  std::vector<uint32_t*> blocks;
  for (int i = 0; i < kCount; ++i) {
    uint32_t* block = static_cast<uint32_t*>(BlockPoolAlloc(kSize));
    ASSERT_NE(block, nullptr);
    for (size_t w = 0; w < kSize / 4; ++w) block[w] = static_cast<uint32_t>(i);
    blocks.push_back(block);
  }
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(blocks[i][kSize / 4 - 1], static_cast<uint32_t>(i));
  for (int i = 0; i < kCount; i += 2) BlockPoolFree(blocks[i]);
  for (int i = 1; i < kCount; i += 2) BlockPoolFree(blocks[i]);
  // All of them come back, and no block is handed out twice.
  std::vector<uint32_t*> again;
  for (int i = 0; i < kCount; ++i) again.push_back(static_cast<uint32_t*>(BlockPoolAlloc(kSize)));
  std::vector<uint32_t*> a = blocks, b = again;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(std::adjacent_find(b.begin(), b.end()), b.end());
  EXPECT_EQ(a, b);
  for (uint32_t* p : again) BlockPoolFree(p);
}

}  // namespace

#endif
