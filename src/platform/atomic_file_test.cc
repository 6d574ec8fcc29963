#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/platform_fake.h"
#include "platform/platform_fault.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // Everything in the directory, so that a temporary left behind shows.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Declared before dir_, which is initialised from it; members are built in the order they are
  // declared.
  TempDir scratch_;
  fs::path dir_ = scratch_.path();
};

// Replaces path as a writer of state does: a failed write gives up.
int Replace(const std::string& path, const std::string& text, const char* mode = "wb") {
  AtomicFile atomic;
  if (!AtomicFileBegin(&atomic, path.c_str(), mode)) return -1;
  // A short write counts as a failure, not only a write of nothing.
  if (Plat().FileWrite(text.data(), text.size(), atomic.file) != text.size()) {
    // The failure test reads errno once this has returned, so the abort must leave the write's
    // cause in it.
    AtomicFileAbort(&atomic);
    return -1;
  }
  // No abort follows a failed commit. The flush, sync and rename cases therefore show that the
  // commit removes the temporary by itself.
  return AtomicFileCommit(&atomic);
}

TEST_F(AtomicFileTest, ReplacesTheBytesAndLeavesOnlyTheTarget) {
  const std::string target = PathOf("target");
  // The order matters: the scratch directory is empty only on the first pass, and the second one
  // writes its old bytes over the first one's result.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an old file" : "no file before");
    if (existed) WriteBytes(target, "old bytes");
    // Made anew on each pass, so that the list of directory syncs below holds this replacement's
    // single entry.
    ScopedFakePlatform fake;
    AtomicFile atomic;
    ASSERT_TRUE(AtomicFileBegin(&atomic, target.c_str(), "wb"));
    // The temporary waits beside the target, hidden, under a name no one can guess.
    std::string expected_prefix = PathOf(".target.new-");
    EXPECT_EQ(atomic.temp_path.substr(0, expected_prefix.size()), expected_prefix);
    std::string random = atomic.temp_path.substr(expected_prefix.size());
    EXPECT_EQ(random.size(), 12u) << atomic.temp_path;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << atomic.temp_path;
    EXPECT_TRUE(Exists(atomic.temp_path));
    // Until the commit a reader still sees the old state; ReadBytes gives "<missing>" for a file
    // that is not there.
    EXPECT_EQ(ReadBytes(target), existed ? "old bytes" : "<missing>");
    // The \r\n would show any translation of line ends that crept into "wb"; the length is 3 + 2 +
    // 5 = 10 bytes.
    ASSERT_EQ(Plat().FileWrite("new\r\nbytes", 10, atomic.file), 10u);
    ASSERT_EQ(AtomicFileCommit(&atomic), 0);
    EXPECT_EQ(atomic.file, nullptr);
    EXPECT_EQ(ReadBytes(target), "new\r\nbytes");
    EXPECT_EQ(Names(), std::set<std::string>{"target"});
    EXPECT_EQ(fake->directory_syncs, std::vector<std::string>{dir_.string()});
  }

  // Two replacements never meet at one name.
  AtomicFile first, second;
  ASSERT_TRUE(AtomicFileBegin(&first, target.c_str(), "wb"));
  // Begun while the first is still open, so both temporaries exist at once for the same target.
  ASSERT_TRUE(AtomicFileBegin(&second, target.c_str(), "wb"));
  EXPECT_NE(first.temp_path, second.temp_path);
  AtomicFileAbort(&first);
  AtomicFileAbort(&second);
  EXPECT_EQ(first.file, nullptr);
  EXPECT_EQ(ReadBytes(target), "new\r\nbytes");
  EXPECT_EQ(Names(), std::set<std::string>{"target"});
}

TEST_F(AtomicFileTest, TextModeAndATargetInTheCurrentDirectory) {
  fs::path previous = fs::current_path();
  fs::current_path(dir_);
  ScopedFakePlatform fake;
  int result = Replace("plain.txt", "a\nb\n", "w");
  // The current directory belongs to the whole process. It is put back before the first ASSERT,
  // which would return from the test and leave later tests in the scratch directory.
  fs::current_path(previous);
  ASSERT_EQ(result, 0);
  // A bare file name has no directory part, so "." has to be synced in its place.
  EXPECT_EQ(fake->directory_syncs, std::vector<std::string>{"."});
#if defined(_WIN32)
  EXPECT_EQ(ReadBytes(PathOf("plain.txt")), "a\r\nb\r\n");
#else
  EXPECT_EQ(ReadBytes(PathOf("plain.txt")), "a\nb\n");
#endif
  EXPECT_EQ(Names(), std::set<std::string>{"plain.txt"});
}

// A writer in a transaction leaves the syncs to its one pass at the end:
// syncs that would fail here are never made.
TEST_F(AtomicFileTest, WithoutSyncTheCommitMakesNoSyncAtAll) {
  const std::string target = PathOf("target");
  WriteBytes(target, "old");
  ScopedFakePlatform fake;
  fake->fail_sync = 1;
  fake->fail_directory_sync = 1;
  AtomicFile atomic;
  // Set ahead of Begin, which fills in the same struct. If Begin reset the flag, the commit would
  // sync and run into the armed failures.
  atomic.sync = false;
  ASSERT_TRUE(AtomicFileBegin(&atomic, target.c_str(), "wb"));
  EXPECT_FALSE(atomic.sync) << "Begin keeps the caller's choice";
  ASSERT_EQ(Plat().FileWrite("new", 3, atomic.file), 3u);
  ASSERT_EQ(AtomicFileCommit(&atomic), 0);
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(fake->directory_syncs, std::vector<std::string>{});
  EXPECT_EQ(Names(), std::set<std::string>{"target"});
}

// Whichever step fails, the target is as it was and no temporary stays;
// errno tells the step's cause. Only a failed directory sync comes after
// the new file is in place.
TEST_F(AtomicFileTest, FailureAtEachStepKeepsTheTargetAndLeavesNoTemporary) {
  struct Step {
    const char* what;
    // Arms one failure on a fresh fake; error is the errno that must still stand after the
    // clean-up.
    std::function<void(FakePlatform&)> arm;
    int error;
    bool replaced;
  } steps[] = {
      {"create", [](FakePlatform& f) { f.fail_create = 1; }, EACCES, false},
      {"write", [](FakePlatform& f) { f.fail_write_at = 1; }, ENOSPC, false},
      {"flush", [](FakePlatform& f) { f.fail_flush = 1; }, EFBIG, false},
      {"sync", [](FakePlatform& f) { f.fail_sync = 1; }, EIO, false},
      {"rename", [](FakePlatform& f) { f.fail_replace = 1; }, EXDEV, false},
      {"directory sync", [](FakePlatform& f) { f.fail_directory_sync = 1; }, EINVAL, true},
  };
  const std::string target = PathOf("state.hive");
  for (const Step& step : steps) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(step.what) + (existed ? ", over an old file" : ", no file before"));
      std::error_code ignored;
      // The case before may have left a file here, old or new. The error_code overload keeps a
      // failed removal from throwing.
      fs::remove(target, ignored);
      if (existed) WriteBytes(target, "old bytes");
      ScopedFakePlatform fake;
      step.arm(*fake);
      // Cleared so that a value left by an earlier case cannot pass for this one's.
      errno = 0;
      EXPECT_EQ(Replace(target, "new bytes"), -1);
      EXPECT_EQ(errno, step.error);
      std::string old_state = existed ? "old bytes" : "<missing>";
      EXPECT_EQ(ReadBytes(target), step.replaced ? "new bytes" : old_state);
      std::set<std::string> names;
      // With no old file, a failed rename must leave the directory empty, while a failed directory
      // sync leaves the new file.
      if (existed || step.replaced) names.insert("state.hive");
      EXPECT_EQ(Names(), names);
    }
  }
}

// A writer that does not look at each write: a piece that did not go out is
// a hole that no later flush reports, and the commit must refuse it.
TEST_F(AtomicFileTest, AWriteThatFailedEarlierFailsTheCommit) {
  const std::string target = PathOf("target");
  WriteBytes(target, "old bytes");
  FaultPlatform fault(&RealPlatform());
  SetPlatform(&fault);
  AtomicFile atomic;
  ASSERT_TRUE(AtomicFileBegin(&atomic, target.c_str(), "wb"));
  fault.FailAt(kFaultWrite, 1, ENOSPC);
  Plat().FileWrite("first ", 6, atomic.file);
  Plat().FileWrite("second", 6, atomic.file);
  errno = 0;
  int committed = AtomicFileCommit(&atomic);
  int error = errno;
  SetPlatform(nullptr);
  EXPECT_EQ(committed, -1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(ReadBytes(target), "old bytes");
  EXPECT_EQ(Names(), std::set<std::string>{"target"});
}

TEST_F(AtomicFileTest, ATakenNameIsLeftAloneAndAnotherTried) {
  const std::string target = PathOf("target");
  const std::string taken = PathOf(".target.new-000000000000");
  WriteBytes(taken, "another run's");
  WriteBytes(target, "old bytes");
  {
    ScopedFakePlatform fake;
    // Each name takes 12 random bytes. The zeros spell the taken name, the next 12 another one, so
    // the second attempt succeeds.
    fake->random_bytes = std::string(12, '\0') + std::string(12, '\1');
    EXPECT_EQ(Replace(target, "new bytes"), 0);
  }
  EXPECT_EQ(ReadBytes(taken), "another run's");
  EXPECT_EQ(ReadBytes(target), "new bytes");
  EXPECT_EQ(Names(), (std::set<std::string>{"target", ".target.new-000000000000"}));

  // A name that is always taken ends the attempt, and what holds it stays
  // even when the caller aborts.
  ScopedFakePlatform fake;
  // Enough for 1000 attempts, each of which spells the taken name; bytes left over afterwards show
  // that Begin stopped before using them up.
  const std::string scripted(12 * 1000, '\0');
  fake->random_bytes = scripted;
  AtomicFile atomic;
  errno = 0;
  EXPECT_FALSE(AtomicFileBegin(&atomic, target.c_str(), "wb"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(atomic.file, nullptr);
  EXPECT_FALSE(fake->random_bytes.empty()) << "it gives up, not tries on while names come";
  AtomicFileAbort(&atomic);
  EXPECT_EQ(ReadBytes(taken), "another run's");
  EXPECT_EQ(ReadBytes(target), "new bytes");
}

#if !defined(_WIN32)
// A link planted at the temporary's name would send the new bytes wherever
// it points; it is treated as a taken name.
TEST_F(AtomicFileTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
  fs::create_directories(dir_ / "elsewhere");
  const std::string victim = PathOf("elsewhere/victim");
  struct Case {
    const char* what;
    // The dangling case matters by itself: an open that followed the link would create the victim,
    // which must stay missing.
    bool victim_exists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(victim, ignored);
    // Removes the link itself, not what it points to; create_symlink below would throw if the name
    // were still in use.
    fs::remove(PathOf(".target.new-000000000000"), ignored);
    if (c.victim_exists) WriteBytes(victim, "not yours");
    fs::create_symlink(victim, PathOf(".target.new-000000000000"));
    ScopedFakePlatform fake;
    // Scripts only the first name, the one the link holds. The retry draws past the end of the
    // script and must still find a free name.
    fake->random_bytes = std::string(12, '\0');
    EXPECT_EQ(Replace(PathOf("target"), "new bytes"), 0);
    EXPECT_EQ(ReadBytes(victim), c.victim_exists ? "not yours" : "<missing>");
    EXPECT_TRUE(fs::is_symlink(PathOf(".target.new-000000000000")));
    EXPECT_EQ(ReadBytes(PathOf("target")), "new bytes");
  }
}

TEST_F(AtomicFileTest, PermissionBitsAreAppliedWhateverTheUmask) {
  // Strips all group and other bits: a mode merely passed to open would turn 0644 into 0600, so
  // the exact match below needs the bits set explicitly.
  mode_t previous = umask(077);
  struct Case {
    unsigned permissions;
    bool given;
  } cases[] = {{0644, false}, {0755, true}, {0640, true}, {0444, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    AtomicFile atomic;
    std::string target = PathOf("target");
    // The case without an argument pins the default to 0644.
    bool begun = c.given ? AtomicFileBegin(&atomic, target.c_str(), "wb", c.permissions)
                         : AtomicFileBegin(&atomic, target.c_str(), "wb");
    ASSERT_TRUE(begun);
    ASSERT_EQ(Plat().FileWrite("x", 1, atomic.file), 1u);
    ASSERT_EQ(AtomicFileCommit(&atomic), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails too.
    EXPECT_EQ(st.st_mode & 07777, c.permissions);
  }
  umask(previous);
}
#endif

}  // namespace
