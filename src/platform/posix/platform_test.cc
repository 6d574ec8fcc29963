// The POSIX platform's files and directories, on the host's own file system.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix/posix.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class PosixPlatformTest : public ::testing::Test {
 protected:
  // Removed by the test support, not through RemoveTree, which is under test.
  TempDir scratch_;
  std::string dir_ = scratch_.path();
};

// A link inside the tree goes as a link: the directory and the file it
// points to, outside the tree, keep everything in them.
TEST_F(PosixPlatformTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  fs::create_directories(dir_ + "/outside/sub");
  WriteBytes(dir_ + "/outside/kept.txt", "kept");
  WriteBytes(dir_ + "/outside/sub/deep.txt", "deep");
  fs::create_directories(dir_ + "/tree/lib");
  WriteBytes(dir_ + "/tree/lib/a.dll", "a");
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/lib/outside-link");
  fs::create_symlink(dir_ + "/outside/kept.txt", dir_ + "/tree/file-link");

  EXPECT_TRUE(RealPlatform().RemoveTree(WindowsPath(dir_ + "/tree").c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/tree")));
  EXPECT_EQ(ReadBytes(dir_ + "/outside/kept.txt"), "kept");
  EXPECT_EQ(ReadBytes(dir_ + "/outside/sub/deep.txt"), "deep");
}

// Only the last component is looked at as it is: a link on the way to it is
// followed, as every path lookup does.
TEST_F(PosixPlatformTest, PathKindNoFollowTellsALinkFromWhatItPointsTo) {
  fs::create_directories(dir_ + "/dir");
  WriteBytes(dir_ + "/file", "x");
  WriteBytes(dir_ + "/dir/inner", "y");
  fs::create_symlink(dir_ + "/file", dir_ + "/file-link");
  fs::create_directory_symlink(dir_ + "/dir", dir_ + "/dir-link");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    PathKind kind;
  } cases[] = {
      {"file", kPathFile},
      {"dir", kPathDirectory},
      {"file-link", kPathLink},
      {"dir-link", kPathLink},
      {"dangling", kPathLink},
      {"dir-link/inner", kPathFile},
      {"fifo", kPathOther},
      {"missing", kPathMissing},
      {"file/below", kPathMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealPlatform().PathKindNoFollow(WindowsPath(dir_ + "/" + c.name).c_str()), c.kind) << c.name;
  }
  std::string long_name(5000, 'n');
  errno = 0;
  EXPECT_EQ(RealPlatform().PathKindNoFollow((dir_ + "/" + long_name).c_str()), kPathUnknown);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(PosixPlatformTest, CreateDirectoryGivesTheWindowsError) {
  const std::string made = WindowsPath(dir_ + "/made");
  uint32_t error = 99;
  EXPECT_TRUE(RealPlatform().CreateDirectory(made.c_str(), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(RealPlatform().CreateDirectory(made.c_str(), &error));
  EXPECT_EQ(error, kErrorAlreadyExists);
  EXPECT_EQ(RealPlatform().GetLastError(), kErrorAlreadyExists);
  EXPECT_FALSE(RealPlatform().CreateDirectory(WindowsPath(dir_ + "/missing/sub").c_str(), &error));
  EXPECT_EQ(error, kErrorPathNotFound);
  EXPECT_EQ(RealPlatform().GetLastError(), kErrorPathNotFound);
}

// The mode is read exactly, setuid, setgid and sticky included, and
// through a link, as a backup reads the file; a missing file is an error,
// not mode 0.
TEST_F(PosixPlatformTest, FileModeIsReadExactlyAndThroughALink) {
  const std::string file = dir_ + "/tool.sh";
  WriteBytes(file, "#!/bin/sh\n");
  const std::string link = dir_ + "/link.sh";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  for (uint32_t mode : {0755u, 0600u, 0444u, 0000u, 04711u, 07777u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    for (const std::string& path : {file, link}) {
      uint32_t read_back = 0xffff;
      EXPECT_EQ(RealPlatform().FileGetMode(WindowsPath(path).c_str(), &read_back), 0);
      EXPECT_EQ(read_back, mode) << path;
    }
  }
  uint32_t untouched = 0x1234;
  errno = 0;
  EXPECT_EQ(RealPlatform().FileGetMode(WindowsPath(dir_ + "/missing").c_str(), &untouched), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(untouched, 0x1234u);
}

TEST(PosixWindowsErrorTest, EveryMappedErrnoAndTheRest) {
  const struct {
    int error;
    uint32_t windows;
  } cases[] = {
      {EEXIST, kErrorAlreadyExists},
      {ENOENT, kErrorPathNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      // Unmapped: above every Windows code, and still telling which.
      {EIO, 1000000u + EIO},
      {ENOSPC, 1000000u + ENOSPC},
      {ENAMETOOLONG, 1000000u + ENAMETOOLONG},
  };
  for (const auto& c : cases) EXPECT_EQ(PosixWindowsError(c.error), c.windows) << strerror(c.error);
}

}  // namespace

#endif
