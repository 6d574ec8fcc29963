// The front end's file copy, with the platform failing its steps.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_files.h"
#include "common/host_paths.h"
#include "common/install_lock.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class CopyFileReplacingTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "install"); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  std::set<std::string> InstallNames() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "install"))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir scratch_;
  fs::path dir_ = scratch_.path();
};

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(CopyFileReplacingTest, CopyKeepsTheBytesAndThePermissionBits) {
  mode_t previous = umask(077);
  struct Case {
    std::string bytes;
    mode_t mode;
  } cases[] = {{"", 0600}, {std::string(65536 * 2 + 1, 'x'), 0750}, {"text\n", 0644}};
  const std::string to = PathOf("install/b.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteBytes(PathOf("a.txt"), c.bytes);
    chmod(PathOf("a.txt").c_str(), c.mode);
    std::string error;
    ASSERT_TRUE(CopyFileReplacing(PathOf("a.txt"), to, &error)) << error;
    EXPECT_EQ(ReadBytes(to), c.bytes);
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(InstallNames(), std::set<std::string>{"b.txt"});
  }
  umask(previous);
}

// A host that keeps no permission bits (Windows) has none to copy: the copy
// is made, with the usual mode, instead of being refused.
TEST_F(CopyFileReplacingTest, AHostWithoutPermissionBitsStillCopies) {
  ScopedFakePlatform fake;
  fake->fail_calls["FileGetMode"] = ENOSYS;
  WriteBytes(PathOf("a.txt"), "bytes");
  chmod(PathOf("a.txt").c_str(), 0700);
  const std::string to = PathOf("install/b.txt");
  std::string error;
  mode_t previous = umask(022);
  ASSERT_TRUE(CopyFileReplacing(PathOf("a.txt"), to, &error)) << error;
  umask(previous);
  EXPECT_EQ(ReadBytes(to), "bytes");
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Any other failure to read the mode still refuses the copy.
  fake->fail_calls["FileGetMode"] = EACCES;
  EXPECT_FALSE(CopyFileReplacing(PathOf("a.txt"), PathOf("install/c.txt"), &error));
  EXPECT_FALSE(fs::exists(PathOf("install/c.txt")));
}

// Whichever step fails, the old file stays, no temporary is left, and the
// message names the step and its cause.
TEST_F(CopyFileReplacingTest, FailedCopyKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string to = PathOf("install/b.txt");
  const std::string temporary = PathOf("install/.b.txt.new-");
  struct Step {
    const char* what;
    std::function<void(FakePlatform&)> arm;
    std::string message_start;
    int error;
  } steps[] = {
      {"create", [](FakePlatform& f) { f.fail_create = 1; }, "cannot create " + temporary, EACCES},
      {"write", [](FakePlatform& f) { f.fail_write_at = 1; }, "cannot write " + temporary, ENOSPC},
      {"flush", [](FakePlatform& f) { f.fail_flush = 1; }, "cannot write " + temporary, EFBIG},
      {"sync", [](FakePlatform& f) { f.fail_sync = 1; }, "cannot replace " + to + ":", EIO},
      {"rename", [](FakePlatform& f) { f.fail_replace = 1; }, "cannot replace " + to + ":", EXDEV},
  };
  WriteBytes(PathOf("a.txt"), "new bytes");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteBytes(to, "old bytes");
    ScopedFakePlatform fake;
    step.arm(*fake);
    std::string error;
    EXPECT_FALSE(CopyFileReplacing(PathOf("a.txt"), to, &error));
    EXPECT_TRUE(StartsWith(error, step.message_start)) << error;
    EXPECT_TRUE(EndsWith(error, std::string(": ") + strerror(step.error))) << error;
    EXPECT_EQ(ReadBytes(to), "old bytes");
    EXPECT_EQ(InstallNames(), std::set<std::string>{"b.txt"});
  }
}

// A source that is no readable file is refused before anything is made
// beside the destination.
TEST_F(CopyFileReplacingTest, ASourceThatIsNoFileIsRefusedBeforeAnythingIsWritten) {
  const std::string to = PathOf("install/b.txt");
  fs::create_directories(dir_ / "folder");
  WriteBytes(PathOf("a.txt"), "new bytes");
  struct Case {
    std::string from;
    int fail_kind;  // fail_calls["PathKindFollow"]: the source's kind cannot be told
    std::string error;
  } cases[] = {
      {PathOf("missing"), 0, "cannot open " + PathOf("missing") + ": " + strerror(ENOENT)},
      {PathOf("folder"), 0, "not a regular file: " + PathOf("folder")},
      {PathOf("a.txt"), EACCES, "cannot read " + PathOf("a.txt") + ": " + strerror(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    WriteBytes(to, "old bytes");
    ScopedFakePlatform fake;
    if (c.fail_kind) fake->fail_calls["PathKindFollow"] = c.fail_kind;
    std::string error;
    EXPECT_FALSE(CopyFileReplacing(c.from, to, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ReadBytes(to), "old bytes");
    EXPECT_EQ(InstallNames(), std::set<std::string>{"b.txt"});
  }
}

// Below the journal's folder a path keeps its own folders; a drive's colon,
// which no name may hold on Windows, is left out, whatever the host.
TEST(FrontEndPathTest, JournalNameIsThePathWithoutItsRootOrItsDrivesColon) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/opt/product/bin/server", "opt/product/bin/server"},
      {"//opt/x", "opt/x"},
      {"C:\\Program Files\\Product\\a.dll", "C\\Program Files\\Product\\a.dll"},
      {"d:/product/a.dll", "d/product/a.dll"},
      {"relative/x", "relative/x"},
      {"C:x", "C:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostPathWithoutRoot(c.path), c.name) << c.path;
}

// PATH's folders in their order; an empty entry is no folder.
TEST(FrontEndPathTest, SearchPathIsPathsFoldersInOrder) {
  const char* previous = getenv("PATH");
  std::string saved = previous ? previous : "";
  struct Case {
    const char* value;  // null: PATH unset
    std::vector<std::string> dirs;
  } cases[] = {
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {":/a::/b:", {"/a", "/b"}},
      {"", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    if (c.value) setenv("PATH", c.value, 1);
    else unsetenv("PATH");
    EXPECT_EQ(HostSearchPath(), c.dirs) << (c.value ? c.value : "(unset)");
  }
  if (previous) setenv("PATH", saved.c_str(), 1);
}

// The lock file through the platform: who holds it, and each way of failing
// named with the path and the system's reason, as the run reports them.
TEST_F(CopyFileReplacingTest, TheLockFileNamesItsHolderAndEachFailure) {
  const std::string lock_path = PathOf("install/.instlock");
  {
    ScopedFakePlatform fake;
    fake->lock_files_held_elsewhere[lock_path] = "4242";
    InstallLock lock;
    std::string holder, error;
    bool stale = true;
    EXPECT_EQ(InstallLockAcquire(lock_path, &lock, &holder, &error, &stale), 0);
    EXPECT_EQ(holder, "4242");
    EXPECT_FALSE(stale);
    EXPECT_EQ(lock.handle, nullptr);
  }
  struct Failure {
    LockFileStep step;
    int error;
    std::string message;
  } failures[] = {
      {kLockStepCreate, EACCES, "cannot create " + lock_path + ": " + strerror(EACCES)},
      {kLockStepLink, ELOOP, lock_path + " is a link, which is never followed"},
      {kLockStepLock, ENOLCK, "cannot lock " + lock_path + ": " + strerror(ENOLCK)},
      {kLockStepWrite, ENOSPC, "cannot write " + lock_path + ": " + strerror(ENOSPC)},
      {kLockStepSettle, EAGAIN, "cannot settle the lock file " + lock_path + ": " + strerror(EAGAIN)},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.message);
    ScopedFakePlatform fake;
    fake->fail_calls["LockFileAcquire"] = failure.error;
    fake->lock_file_fail_step = failure.step;
    InstallLock lock;
    std::string holder, error;
    bool stale = false;
    EXPECT_EQ(InstallLockAcquire(lock_path, &lock, &holder, &error, &stale), -1);
    EXPECT_EQ(error, failure.message);
    EXPECT_EQ(lock.handle, nullptr);
  }
  // Held through the real platform: the handle goes back to it on release.
  ScopedFakePlatform fake;
  InstallLock lock;
  std::string holder, error;
  bool stale = true;
  ASSERT_EQ(InstallLockAcquire(lock_path, &lock, &holder, &error, &stale), 1) << error;
  EXPECT_FALSE(stale);
  EXPECT_EQ(fake->open_handles, 1);
  EXPECT_TRUE(InstallLockRelease(&lock, &error)) << error;
  EXPECT_EQ(fake->open_handles, 0);
  EXPECT_EQ(lock.handle, nullptr);
  EXPECT_FALSE(Exists(lock_path));
}

}  // namespace
