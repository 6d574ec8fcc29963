/*
 * Checks KeyedTableHash, which folds four bytes per step, against a plain loop that folds one, so
 * that a wrong rotation count or a mishandled tail of one to three bytes shows up as a mismatch.
 */
#include "hive/keyed_table.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The hash one byte at a time, as its definition reads.
uint32_t ByteByByteHash(const unsigned char* bytes, int32_t length) {
  uint32_t h = 0;
  for (int32_t i = 0; i < length; ++i) {
    // The cast through signed char copies the top bit upward: 0x80 becomes 0xFFFFFF80, which flips
    // the upper 24 bits of h as well.
    uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    h = ((h << 5) | (h >> 27)) ^ b;
  }
  return (h >> 5) | (h << 27);
}

TEST(KeyedTableHashTest, MatchesTheByteByByteDefinitionForEveryLengthAndByte) {
  // The fixed seed makes a failing round and length come up again on the next run.
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(300);
  for (int round = 0; round < 200; ++round) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    for (int32_t length = 0; length <= 300; ++length)
      ASSERT_EQ(KeyedTableHash(bytes.data(), length), ByteByByteHash(bytes.data(), length))
          << "round " << round << " length " << length;
  }
  // Every byte value at every position within a group of four.
  for (int at = 0; at < 8; ++at) {
    for (int b = 0; b < 256; ++b) {
      unsigned char key[8] = {'k', 'e', 'y', 0x7f, 0x80, 'x', 'y', 'z'};
      key[at] = static_cast<unsigned char>(b);
      ASSERT_EQ(KeyedTableHash(key, 8), ByteByByteHash(key, 8)) << at << " " << b;
    }
  }
}

}  // namespace
