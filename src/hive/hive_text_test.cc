#include "hive/hive_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

struct Held {
  char* at;
  size_t size;
};

// Texts of every size a name and its first value can have, and beyond:
// none overlaps another and each keeps what was written into it, through a
// round of releases and new requests that reuse the room.
TEST(HiveTextTest, TextsAreDisjointAndKeepTheirBytes) {
  std::vector<Held> held;
  for (int round = 0; round < 2; ++round) {
    for (size_t size = 1; size <= 1300; size += (size < 40 ? 1 : 37)) {
      char* text = HiveTextAlloc(size);
      ASSERT_NE(text, nullptr) << size;
      memset(text, static_cast<int>(held.size() % 251), size);
      held.push_back({text, size});
    }
    // Every other one back, then as many again: they take the room freed.
    for (size_t i = 0; i < held.size(); i += 2) {
      HiveTextFree(held[i].at, held[i].size);
      held[i].at = HiveTextAlloc(held[i].size);
      ASSERT_NE(held[i].at, nullptr);
      memset(held[i].at, static_cast<int>(i % 251), held[i].size);
    }
  }
  std::vector<Held> sorted = held;
  std::sort(sorted.begin(), sorted.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].at + sorted[i - 1].size, sorted[i].at);
  for (size_t i = 0; i < held.size(); ++i)
    for (size_t j = 0; j < held[i].size; ++j) ASSERT_EQ(held[i].at[j], static_cast<char>(i % 251)) << held[i].size;
  for (const Held& h : held) HiveTextFree(h.at, h.size);
  HiveTextFree(nullptr, 10);
}

#if !defined(__SANITIZE_ADDRESS__)
// Released room serves later texts again, in whatever order: a fixed set of
// live texts, all released and asked for anew round after round, needs a
// bounded number of distinct texts (slabs that kept released room unused
// would grow every time). Each slot changes between two classes from round
// to round, and every text keeps its bytes, so no room serves two texts at
// once nor a text longer than its class. (The sanitizer build takes texts
// from its own heap, which holds released room back on purpose.)
TEST(HiveTextTest, ReleasedTextIsTakenByTheNextOfItsClass) {
  const size_t kSizes[] = {20, 17, 40, 33};  // 17 to 24 bytes share a class, 33 to 40 another
  constexpr int kLive = 64;
  constexpr int kRounds = 200;
  std::vector<Held> held(kLive, Held{nullptr, 0});
  std::set<char*> distinct[2];
  for (int round = 0; round < kRounds; ++round) {
    for (Held& h : held) HiveTextFree(h.at, h.size);
    for (int i = 0; i < kLive; ++i) {
      int pick = (i + round) % 4;
      held[i].size = kSizes[pick];
      held[i].at = HiveTextAlloc(held[i].size);
      ASSERT_NE(held[i].at, nullptr);
      memset(held[i].at, (i * 7 + round) % 251, held[i].size);
      distinct[pick / 2].insert(held[i].at);
    }
    for (int i = 0; i < kLive; ++i)
      for (size_t j = 0; j < held[i].size; ++j)
        ASSERT_EQ(held[i].at[j], static_cast<char>((i * 7 + round) % 251)) << round << " " << i;
  }
  EXPECT_LE(distinct[0].size(), size_t{kLive});  // kLive / 2 of each class are live at a time
  EXPECT_LE(distinct[1].size(), size_t{kLive});
  for (Held& h : held) HiveTextFree(h.at, h.size);
}
#endif

}  // namespace
