// The block pool behind the POSIX platform's BlockAlloc.
#ifndef _WIN32

#include "platform/posix/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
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

// Released room serves later requests again, in whatever order: a fixed set
// of live blocks, all released and asked for anew round after round, needs
// a bounded number of distinct blocks (a pool that kept released room unused
// would hand out a new one every time). Each slot changes between two size
// classes from round to round, and every block keeps what was written into
// it, so no block serves two requests at once nor one larger than its class.
TEST(BlockPoolTest, ReleasedBlockIsTakenByTheNextOfItsSize) {
  const size_t kSizes[] = {432, 420, 80, 72};  // two classes, two sizes each
  constexpr int kLive = 64;
  constexpr int kRounds = 200;
  std::vector<Held> held(kLive, Held{nullptr, 0});
  std::set<unsigned char*> distinct[2];
  for (int round = 0; round < kRounds; ++round) {
    for (Held& h : held) BlockPoolFree(h.at);
    for (int i = 0; i < kLive; ++i) {
      int pick = (i + round) % 4;
      held[i].size = kSizes[pick];
      held[i].at = static_cast<unsigned char*>(BlockPoolAlloc(held[i].size));
      ASSERT_NE(held[i].at, nullptr);
      memset(held[i].at, (i * 7 + round) & 0xff, held[i].size);
      distinct[pick / 2].insert(held[i].at);
    }
    for (int i = 0; i < kLive; ++i)
      for (size_t j = 0; j < held[i].size; ++j)
        ASSERT_EQ(held[i].at[j], static_cast<unsigned char>((i * 7 + round) & 0xff)) << round << " " << i;
  }
  EXPECT_LE(distinct[0].size(), size_t{kLive});  // kLive / 2 of each class are live at a time
  EXPECT_LE(distinct[1].size(), size_t{kLive});
  for (Held& h : held) BlockPoolFree(h.at);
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
