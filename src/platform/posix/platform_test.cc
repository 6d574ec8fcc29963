// The POSIX platform's files and directories, on the host's own file system.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// The count follows the calling thread's affinity mask, as taskset sets it;
// a thread pinned to one processor sees one.
TEST(PosixMachineTest, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(RealPlatform().ProcessorCount(), static_cast<unsigned>(CPU_COUNT(&set)));
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = RealPlatform().ProcessorCount();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

// Noted as a signal handler may: no allocation.
volatile sig_atomic_t g_cancel_requests[8];
volatile sig_atomic_t g_cancel_count = 0;
void NoteCancelRequest(int request) {
  int at = g_cancel_count;
  if (at < 8) {
    g_cancel_requests[at] = request;
    g_cancel_count = at + 1;
  }
}

// Each of the three requests reaches the handler with its number, and the
// process goes on; before, SIGTERM or SIGHUP would have ended it.
TEST(PosixConsoleTest, CancelRequestsReachTheHandlerInsteadOfEndingTheProcess) {
  g_cancel_count = 0;
  RealPlatform().CancelRequestsCatch(NoteCancelRequest);
  for (int request : {SIGINT, SIGTERM, SIGHUP}) raise(request);
  for (int request : {SIGINT, SIGTERM, SIGHUP}) signal(request, SIG_DFL);
  std::vector<int> noted(g_cancel_requests, g_cancel_requests + g_cancel_count);
  EXPECT_EQ(noted, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
}

long PageFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Faults taken to write every page of a new block of `size` bytes.
long FaultsOfANewBlock(size_t size) {
  long before = PageFaults();
  volatile char* block = static_cast<volatile char*>(malloc(size));
  for (size_t i = 0; i < size; i += 4096) block[i] = 1;
  free(const_cast<char*>(block));
  return PageFaults() - before;
}

// Once freed memory is kept, a block as big as a compressor's working
// memory, freed and asked for again, is not faulted in again (the C
// library's defaults give it back to the system at the free, and its 1024
// pages fault anew).
TEST(PosixMachineTest, FreedMemoryIsTakenAgainWithoutPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own rules";
#endif
  RealPlatform().KeepFreedMemory();
  const size_t size = 4 << 20;
  EXPECT_GE(FaultsOfANewBlock(size), 512) << "the first time, its pages are new";
  EXPECT_LT(FaultsOfANewBlock(size), 64);
}

TEST(PosixMachineTest, EnvironmentValueIsWhatIsSetAndFitsTheBuffer) {
  const char* name = "KELVANE_PLATFORM_TEST_VALUE";
  char buffer[8] = "unset";
  unsetenv(name);
  EXPECT_FALSE(RealPlatform().EnvironmentValue(name, buffer, sizeof buffer));
  setenv(name, "", 1);
  EXPECT_TRUE(RealPlatform().EnvironmentValue(name, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  setenv(name, "1234567", 1);  // seven characters and the terminator fit
  EXPECT_TRUE(RealPlatform().EnvironmentValue(name, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "1234567");
  setenv(name, "12345678", 1);
  EXPECT_FALSE(RealPlatform().EnvironmentValue(name, buffer, sizeof buffer));
  unsetenv(name);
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
