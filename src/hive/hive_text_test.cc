#include "hive/hive_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
TEST(HiveTextTest, ReleasedTextIsTakenByTheNextOfItsClass) {
  char* a = HiveTextAlloc(20);
  char* b = HiveTextAlloc(20);
  HiveTextFree(a, 20);
  EXPECT_EQ(HiveTextAlloc(17), a);  // 17 to 24 bytes share a class
  HiveTextFree(a, 17);
  char* other = HiveTextAlloc(40);
  EXPECT_NE(other, a);
  EXPECT_EQ(HiveTextAlloc(24), a);
  HiveTextFree(a, 24);
  HiveTextFree(b, 20);
  HiveTextFree(other, 40);
}
#endif

}  // namespace
