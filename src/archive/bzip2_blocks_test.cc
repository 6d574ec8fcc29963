#include "archive/bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/archive_fixture.h"

namespace {

using archive_fixture::Bunzip;
using archive_fixture::Noise;
using archive_fixture::Text;

// What the archive's sequential writer gets from libbz2: the data in 512-byte
// pieces with BZ_RUN, as BZ2_bzWrite hands them on, then BZ_FINISH.
std::string Sequential(const std::string& data, int block_size) {
  bz_stream bz = {};
  EXPECT_EQ(BZ2_bzCompressInit(&bz, block_size, 0, 30), BZ_OK);
  std::string out;
  char buffer[5000];
  auto drain = [&](int action) {
    int rc;
    do {
      bz.next_out = buffer;
      bz.avail_out = sizeof buffer;
      rc = BZ2_bzCompress(&bz, action);
      out.append(buffer, sizeof buffer - bz.avail_out);
    } while (action == BZ_FINISH ? rc == BZ_FINISH_OK : bz.avail_in > 0);
  };
  for (size_t at = 0; at < data.size(); at += 512) {
    bz.next_in = const_cast<char*>(data.data() + at);
    bz.avail_in = static_cast<unsigned int>(std::min<size_t>(512, data.size() - at));
    drain(BZ_RUN);
  }
  bz.avail_in = 0;
  drain(BZ_FINISH);
  BZ2_bzCompressEnd(&bz);
  return out;
}

// The blocks of data as a reader that takes `step` bytes at a time finds
// them: each block scanned afresh from its first byte.
std::vector<std::string> Blocks(const std::string& data, int block_size, size_t step) {
  std::vector<std::string> blocks;
  std::string block;
  size_t read = 0;
  Bzip2Scan scan;
  Bzip2ScanBegin(&scan, block_size);
  for (;;) {
    size_t cut;
    if (Bzip2ScanMore(&scan, block.data(), block.size(), &cut)) {
      blocks.push_back(block.substr(0, cut));
      block.erase(0, cut);
      Bzip2ScanBegin(&scan, block_size);
      continue;
    }
    if (read == data.size()) break;
    size_t n = std::min(step, data.size() - read);
    block.append(data, read, n);
    read += n;
  }
  size_t cut;
  if (Bzip2ScanEnd(&scan, &cut)) {
    blocks.push_back(block.substr(0, cut));
    block.erase(0, cut);
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

std::string Joined(const std::vector<std::string>& blocks, int block_size) {
  std::string out;
  Bzip2Join join;
  Bzip2JoinBegin(&join, block_size, &out);
  for (const std::string& block : blocks) {
    std::string stream;
    EXPECT_TRUE(Bzip2Compress(block.data(), block.size(), block_size, &stream));
    EXPECT_TRUE(Bzip2JoinBlock(&join, stream, &out)) << "block of " << block.size();
  }
  Bzip2JoinEnd(&join, &out);
  return out;
}

// Alternating bytes: no runs, so block b ends after exactly b * 99 981 bytes.
std::string Alternating(size_t size) {
  std::string out(size, 'a');
  for (size_t i = 1; i < size; i += 2) out[i] = 'b';
  return out;
}

// Text with a run of `run` bytes placed so that the block fills within it.
std::string RunAcrossTheEnd(size_t run, size_t before_end) {
  return Alternating(99981 - before_end) + std::string(run, 'x') + Text(3000, 3);
}

// Every byte value in runs of the lengths that the run-length coder treats
// apart (1 to 3, 4 and more, 255, 256), over several blocks.
std::string Runs(size_t size, uint32_t seed) {
  static const size_t kLengths[] = {1, 2, 3, 4, 5, 254, 255, 256, 257, 510, 1000};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245 + 12345;
    out.append(kLengths[(seed >> 8) % 11], static_cast<char>(seed >> 20));
  }
  out.resize(size);
  return out;
}

struct Case {
  const char* label;
  std::string data;
  int block_size;
  size_t blocks;  // how many blocks libbz2 makes of it
};

// The joined blocks are libbz2's own stream, byte for byte, wherever the
// blocks end: exactly at the limit, one byte past it (the last block is that
// byte alone), inside a run, in data that does not compress.
TEST(Bzip2BlocksTest, JoinedBlocksAreTheStreamLibbz2Writes) {
  const std::vector<Case> cases = {
      {"empty", "", 1, 0},
      {"one byte", "a", 1, 1},
      {"one short of a full block", Alternating(99980), 1, 1},
      {"a full block", Alternating(99981), 1, 1},
      {"a full block and one byte", Alternating(99982), 1, 2},
      {"two full blocks and one byte", Alternating(2 * 99981 + 1), 1, 3},
      {"two full blocks and two bytes", Alternating(2 * 99981 + 2), 1, 3},
      {"run of 3 at the end of a block", RunAcrossTheEnd(3, 1), 1, 2},
      {"run of 4 across the end", RunAcrossTheEnd(4, 2), 1, 2},
      {"run of 255 across the end", RunAcrossTheEnd(255, 100), 1, 2},
      {"run of 256 across the end", RunAcrossTheEnd(256, 1), 1, 2},
      {"run of 600 across the end", RunAcrossTheEnd(600, 3), 1, 2},
      // Runs whose coded size fills the block to the byte, or leaves one free.
      {"run of 3 filling the block", RunAcrossTheEnd(3, 3), 1, 2},
      {"run of 4 filling the block", RunAcrossTheEnd(4, 5), 1, 2},
      {"run of 4 leaving one byte", RunAcrossTheEnd(4, 6), 1, 2},
      {"run of 255 filling the block", RunAcrossTheEnd(255, 5), 1, 2},
      {"run of 256 filling the block", RunAcrossTheEnd(256, 6), 1, 2},
      {"runs of every kind", Runs(3000000, 5), 1, 0},
      {"text", Text(1000000, 7), 1, 0},
      {"noise", Noise(350000, 9), 1, 4},
      {"text, blocks of 200 000", Text(700000, 11), 2, 0},
      {"noise, blocks of 900 000", Noise(1000000, 13), 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = Sequential(c.data, c.block_size);
    for (size_t step : {size_t{7}, size_t{65536}}) {
      std::vector<std::string> blocks = Blocks(c.data, c.block_size, step);
      if (c.blocks > 0 || c.data.empty()) {
        EXPECT_EQ(blocks.size(), c.blocks) << "step " << step;
      }
      EXPECT_GT(blocks.size() + c.data.empty(), 0u);
      std::string joined = Joined(blocks, c.block_size);
      EXPECT_EQ(joined.size(), expected.size()) << "step " << step;
      EXPECT_TRUE(joined == expected) << "step " << step;
    }
  }
}

// Only a stream of one block can be spliced: a stream of two, a cut one or
// another format is refused, and nothing is appended.
TEST(Bzip2BlocksTest, JoinRefusesWhatIsNotAStreamOfOneBlock) {
  std::string one;
  ASSERT_TRUE(Bzip2Compress("abc", 3, 1, &one));
  const std::string two = Sequential(Alternating(99982), 1);
  std::string empty;
  ASSERT_TRUE(Bzip2Compress("", 0, 1, &empty));
  const struct {
    const char* label;
    std::string stream;
  } cases[] = {
      {"two blocks", two},
      {"cut short", one.substr(0, one.size() - 1)},
      {"no block", empty},
      {"a damaged trailer", one.substr(0, one.size() - 2) + "\x01" + one.back()},
      {"not bzip2", std::string(40, 'x')},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bzip2Join join;
    std::string out;
    Bzip2JoinBegin(&join, 1, &out);
    EXPECT_FALSE(Bzip2JoinBlock(&join, c.stream, &out));
    EXPECT_EQ(out, "BZh1");
  }
}

// A compressor's working memory is taken from the system once, then kept
// for the next compressor.
TEST(Bzip2BlocksTest, WorkingMemoryIsKeptBetweenCompressors) {
  std::string stream;
  ASSERT_TRUE(Bzip2Compress("first", 5, 1, &stream));
  const Bzip2MemoryCounts before = Bzip2Memory();
  const std::string data = Text(250000, 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Bzip2Compress(data.data(), data.size(), 1, &stream));
  }
  const Bzip2MemoryCounts after = Bzip2Memory();
  EXPECT_EQ(after.fresh, before.fresh);
  EXPECT_EQ(after.reused - before.reused, 5u * 4) << "the state and its three arrays, each time";
  EXPECT_EQ(Bunzip(stream, data.size()), data) << "kept memory still compresses";
}

}  // namespace
