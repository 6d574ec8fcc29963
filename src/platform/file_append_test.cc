// Appending to a log through the real platform: created when missing, added
// to across opens, in the host's text mode, and never through a link.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

#ifdef _WIN32
// Text mode on Windows writes each \n as \r\n, and the tests compare the raw bytes.
const char kLineEnd[] = "\r\n";
#else
const char kLineEnd[] = "\n";
#endif

bool Append(const std::string& path, const char* text) {
  FILE* file = RealPlatform().FileAppendNoFollow(path.c_str());
  if (!file) return false;
  fputs(text, file);
  // The text may still sit in the stream's buffer until the close, so its result is what reports a
  // failed write.
  return fclose(file) == 0;
}

TEST(FileAppendTest, CreatesThenAddsToTheEndInTextMode) {
  TempDir scratch;
  std::string path = scratch / "install.log";
  ASSERT_TRUE(Append(path, "first run\n"));
  // A separate open, which must neither truncate the file nor start again at its beginning.
  ASSERT_TRUE(Append(path, "second run\n"));
  EXPECT_EQ(ReadBytes(path), std::string("first run") + kLineEnd + "second run" + kLineEnd);
}

TEST(FileAppendTest, AMissingFolderIsNotMade) {
  TempDir scratch;
  std::string folder = scratch / "missing";
  std::string missing = folder + static_cast<char>(std::filesystem::path::preferred_separator) + "x.log";
  errno = 0;
  EXPECT_EQ(RealPlatform().FileAppendNoFollow(missing.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The failed open must not have made the folder as a side effect.
  EXPECT_FALSE(Exists(folder));
}

TEST(FileAppendTest, ALinkAtTheNameIsNeverFollowed) {
  TempDir scratch;
  std::string target = scratch / "precious";
  std::string link = scratch / "linked.log";
  WriteBytes(target, "keep me");
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  // Some hosts or accounts may not create symbolic links; that says nothing about appending, so
  // the test is skipped.
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  errno = 0;
  EXPECT_EQ(RealPlatform().FileAppendNoFollow(link.c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  // The refusal alone is not enough: the file behind the link must be unchanged too.
  EXPECT_EQ(ReadBytes(target), "keep me");
}

}  // namespace
