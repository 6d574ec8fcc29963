// The installation's lock file through the real platform: on POSIX hosts an
// flock, on Windows a handle that shares only reading. Two acquisitions in
// one process conflict on both, as two runs do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#endif

#include "platform/platform.h"
#include "platform/platform_fault.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

#ifdef _WIN32
const char kLineEnd[] = "\r\n";
#else
const char kLineEnd[] = "\n";
#endif

class LockFileTest : public testing::Test {
 protected:
  int Acquire(PlatformHandle* lock) {
    holder_ = "(untouched)";
    stale_ = true;
    step_ = kLockStepSettle;
    return RealPlatform().LockFileAcquire(path_.c_str(), lock, &holder_, &stale_, &step_);
  }

  TempDir scratch_;
  std::string path_ = scratch_ / ".instlock";
  std::string own_text_ = std::to_string(getpid()) + kLineEnd;
  std::string holder_;
  bool stale_ = false;
  LockFileStep step_ = kLockStepCreate;
};

TEST_F(LockFileTest, HeldWithTheOwnersIdUntilReleasedThenGone) {
  PlatformHandle lock = nullptr;
  ASSERT_EQ(Acquire(&lock), 1);
  EXPECT_FALSE(stale_);
  EXPECT_EQ(ReadBytes(path_), own_text_);

  // A second run finds it held and learns by whom; the file stays as it is.
  PlatformHandle second = nullptr;
  EXPECT_EQ(Acquire(&second), 0);
  EXPECT_EQ(holder_, std::to_string(getpid()));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ReadBytes(path_), own_text_);

  RealPlatform().LockFileRelease(lock);
  EXPECT_FALSE(Exists(path_));
  ASSERT_EQ(Acquire(&second), 1);
  EXPECT_FALSE(stale_);
  RealPlatform().LockFileRelease(second);
}

TEST_F(LockFileTest, AFileThatNobodyHoldsIsTakenOver) {
  // Left by a run that ended without removing it, longer than the new text.
  WriteBytes(path_, std::string("4000000000") + kLineEnd + "and more" + kLineEnd);
  PlatformHandle lock = nullptr;
  ASSERT_EQ(Acquire(&lock), 1);
  EXPECT_TRUE(stale_);
  EXPECT_EQ(ReadBytes(path_), own_text_);
  RealPlatform().LockFileRelease(lock);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LockFileTest, AFolderThatIsMissingFailsAtTheCreation) {
  path_ = scratch_ / "missing" + static_cast<char>(std::filesystem::path::preferred_separator) + ".instlock";
  PlatformHandle lock = nullptr;
  EXPECT_EQ(Acquire(&lock), -1);
  EXPECT_EQ(step_, kLockStepCreate);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LockFileTest, ALinkAtTheNameIsNeverFollowed) {
  std::string target = scratch_ / "precious";
  WriteBytes(target, "keep me");
  std::error_code error;
  std::filesystem::create_symlink(target, path_, error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  PlatformHandle lock = nullptr;
  EXPECT_EQ(Acquire(&lock), -1);
  EXPECT_EQ(step_, kLockStepLink);
  EXPECT_EQ(ReadBytes(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(path_, error)));
}

#ifndef _WIN32
// The name goes while the lock is still held: a run that then takes the
// lock finds the file no longer named and makes its own, and this run's
// removal can never take another run's lock file away. Seen from the point
// between the two steps.
TEST_F(LockFileTest, TheNameGoesBeforeTheLockIsLetGo) {
  PlatformHandle lock = nullptr;
  ASSERT_EQ(Acquire(&lock), 1);
  struct Seen {
    std::string path;
    int fd = -1;  // the same file, opened as another run would
    int points = 0;
    bool named = true;
    bool held = false;
  } seen;
  seen.path = path_;
  seen.fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(seen.fd, 0);
  TestPointSet(
      [](const char* name, void* context) {
        Seen* s = static_cast<Seen*>(context);
        if (strcmp(name, "lock-file-unlinked") != 0) return;
        ++s->points;
        s->named = Exists(s->path);
        s->held = flock(s->fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      },
      &seen);
  EXPECT_TRUE(RealPlatform().LockFileRelease(lock));
  TestPointSet(nullptr, nullptr);
  EXPECT_EQ(seen.points, 1);
  EXPECT_FALSE(seen.named) << "the name was still there";
  EXPECT_TRUE(seen.held) << "the lock was let go first";
  EXPECT_EQ(flock(seen.fd, LOCK_EX | LOCK_NB), 0) << "let go at the end";
  close(seen.fd);
  EXPECT_FALSE(Exists(path_));
}
#endif

}  // namespace
