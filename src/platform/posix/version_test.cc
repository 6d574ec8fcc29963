// Version resources read by the POSIX platform from real PE files.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/pe_files.h"

namespace {

// Reads the version resource of a prepared PE file through the platform's size, read and query
// calls, in that order, as the size decides the block that the read fills and the query searches.
// The checks cover blocks that are too small or were never filled, and how long returned text
// stays valid.
class PosixVersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(files_.error, ""); }
  const pe_testing::PeFiles& files_ = pe_testing::PeFiles::Get();
};

TEST_F(PosixVersionInfoTest, BlockOperationsCheckWhatTheyAreGiven) {
  Platform& platform = RealPlatform();
  uint32_t size = platform.VersionInfoSize(files_.pe32.c_str());
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  // One byte less than the reported size is refused rather than filled in part.
  EXPECT_FALSE(platform.VersionInfoRead(files_.pe32.c_str(), size - 1, block.data()));
  ASSERT_TRUE(platform.VersionInfoRead(files_.pe32.c_str(), size, block.data()));
  void* item = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(platform.VersionInfoQuery(block.data(), "\\StringFileInfo\\040704e4\\CompanyName", &item, &length));
  // The length counts the terminator, as the ANSI call's does.
  EXPECT_EQ(length, strlen(static_cast<char*>(item)) + 1);
  void* first = item;
  // This text goes to a place derived from its own offset in the resource (offset 100 gives 150),
  // so it does not overwrite the first one.
  ASSERT_TRUE(platform.VersionInfoQuery(block.data(), "\\StringFileInfo\\040704e4\\ProductVersion", &item, &length));
  EXPECT_STREQ(static_cast<char*>(first), "B\xc3\xbc" "cher & S\xc3\xb6hne");  // still valid
  EXPECT_GE(static_cast<unsigned char*>(item), block.data());
  EXPECT_LE(static_cast<unsigned char*>(item) + length, block.data() + block.size());
  // A block that VersionInfoRead never filled lacks the marker at its start, so the query stops
  // before it uses any size from the header.
  std::vector<unsigned char> foreign(size, 0);
  EXPECT_FALSE(platform.VersionInfoQuery(foreign.data(), "\\", &item, &length));
}

}  // namespace

#endif
