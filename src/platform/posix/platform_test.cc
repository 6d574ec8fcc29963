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

// The mode goes through exactly, setuid, setgid and sticky included,
// whatever the umask; a missing file is an error, not mode 0.
TEST_F(PosixPlatformTest, FileModeIsReadAndSetExactly) {
  const std::string file = dir_ + "/tool.sh";
  WriteBytes(file, "#!/bin/sh\n");
  const std::string windows = WindowsPath(file);
  const mode_t old_mask = umask(077);
  for (uint32_t mode : {0755u, 0600u, 0444u, 0000u, 04711u, 07777u}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(RealPlatform().FileSetMode(windows.c_str(), mode), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    uint32_t read_back = 0xffff;
    EXPECT_EQ(RealPlatform().FileGetMode(windows.c_str(), &read_back), 0);
    EXPECT_EQ(read_back, mode);
  }
  umask(old_mask);
  uint32_t untouched = 0x1234;
  errno = 0;
  EXPECT_EQ(RealPlatform().FileGetMode(WindowsPath(dir_ + "/missing").c_str(), &untouched), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(untouched, 0x1234u);
  EXPECT_EQ(RealPlatform().FileSetMode(WindowsPath(dir_ + "/missing").c_str(), 0644), -1);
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
