// The journal's file calls of the POSIX platform: what they refuse, and
// that no link at the name is followed.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new directory with one entry of every sort the calls must tell apart: a
// regular file, a link to a file, a link to nothing, a directory that is not empty, and a FIFO.
// Tests add further entries themselves where they need them.
class PosixFileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(Path("file"), "contents");
    WriteBytes(Path("target"), "target");
    fs::create_symlink(Path("target"), Path("link"));
    // Nothing creates "nowhere", so a test can also detect a write that went through the link by
    // looking for it.
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    fs::create_directories(Path("dir/sub"));
    mkfifo(Path("fifo").c_str(), 0644);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  Platform& p = RealPlatform();
  // Must stay declared before dir_, whose initializer takes its path; members are initialized in
  // order of declaration.
  TempDir scratch_;
  fs::path dir_ = scratch_.path();
};

TEST_F(PosixFileSystemTest, StatusTellsWhatStandsAtTheNameItself) {
  struct Case {
    const char* name;
    uint32_t kind;
  };
  for (const Case& c : {Case{"file", kFileKindRegular}, Case{"dir", kFileKindDirectory}, Case{"link", kFileKindLink},
                        Case{"dangling", kFileKindLink}, Case{"fifo", kFileKindOther}}) {
    SCOPED_TRACE(c.name);
    FileStatusInfo info;
    ASSERT_EQ(p.FileStatus(Path(c.name).c_str(), &info), 0);
    EXPECT_EQ(info.kind, c.kind);
  }
  FileStatusInfo info;
  // chmod is not subject to the umask, so the expected mode is exact whatever mask the tests run
  // under.
  chmod(Path("file").c_str(), 0640);
  ASSERT_EQ(p.FileStatus(Path("file").c_str(), &info), 0);
  EXPECT_EQ(info.mode, 0640u);
  // "contents" has 8 bytes.
  EXPECT_EQ(info.size, 8);
  EXPECT_EQ(p.FileStatus(Path("missing").c_str(), &info), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Followed, a link is what it leads to; one that leads nowhere is nothing.
TEST_F(PosixFileSystemTest, KindFollowingLinksIsTheTargets) {
  // With this link both followed kinds are covered. "file/below" uses a regular file as a
  // directory, which stat reports as ENOTDIR and not ENOENT; both must come out as missing.
  fs::create_symlink(Path("dir"), Path("dir_link"));
  struct Case {
    const char* name;
    PathKind kind;
  } cases[] = {
      {"file", kPathFile},     {"link", kPathFile},       {"dir", kPathDirectory}, {"dir_link", kPathDirectory},
      {"fifo", kPathOther},    {"dangling", kPathMissing}, {"missing", kPathMissing}, {"file/below", kPathMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(p.PathKindFollow(Path(c.name).c_str()), c.kind) << c.name;
}

// What the system would start: a regular file with an execute bit, also
// through a link; everything else says why not.
TEST_F(PosixFileSystemTest, ProgramCheckTellsWhyAFileCannotBeStarted) {
  // The two scripts differ only in their mode, so the execute bits alone decide between runnable
  // and not executable.
  WriteMode(Path("tool"), "#!/bin/sh\n", 0755);
  WriteMode(Path("plain"), "#!/bin/sh\n", 0644);
  fs::create_symlink(Path("tool"), Path("tool_link"));
  struct Case {
    const char* name;
    ProgramState state;
  } cases[] = {
      {"tool", kProgramRunnable},         {"tool_link", kProgramRunnable}, {"plain", kProgramNotExecutable},
      {"dir", kProgramNotAFile},          {"fifo", kProgramNotAFile},      {"missing", kProgramMissing},
      {"dangling", kProgramMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(p.ProgramCheck(Path(c.name).c_str()), c.state) << c.name;
}

// The running program's own file, whole; a buffer too small for it gives
// no cut name.
TEST_F(PosixFileSystemTest, ProgramPathNamesTheRunningProgram) {
  char path[4096];
  ASSERT_TRUE(p.ProgramPath(path, sizeof path));
  // This holds only while the test binary is called kelvane_tests; a renamed binary fails here.
  EXPECT_EQ(fs::path(path).filename(), "kelvane_tests");
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
  // Eight bytes leave room for 7 from readlink, fewer than the file name alone needs, so the
  // result fills the room and is refused.
  char small[8];
  EXPECT_FALSE(p.ProgramPath(small, sizeof small));
}

// Exclusive creation must fail on links too, whether or not they lead anywhere, and the mode asked
// for must survive a strict umask.
TEST_F(PosixFileSystemTest, CreateNewRefusesEveryNameThatIsThereAndSetsTheModeExactly) {
  for (const char* name : {"file", "link", "dangling", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.FileCreateExclusive(Path(name).c_str(), "wb", 0644), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  // The refused calls asked for "wb": had a link been followed, the target would now be empty, or
  // "nowhere" would exist.
  EXPECT_EQ(ReadBytes(Path("target")), "target");
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  // Under this mask a plain open with 0755 would give 0700, so finding 0755 below shows that the
  // mask did not count. The old mask is restored before the assertion, because a failed ASSERT
  // leaves the test at once and the mask belongs to the whole process.
  mode_t old_mask = umask(077);
  FILE* file = p.FileCreateExclusive(Path("new").c_str(), "wb", 0755);
  umask(old_mask);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(p.FileWrite("x", 1, file), 1u);
  EXPECT_EQ(p.FileClose(file), 0);
  FileStatusInfo info;
  ASSERT_EQ(p.FileStatus(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.mode, 0755u);
  EXPECT_EQ(ReadBytes(Path("new")), "x");
}

TEST_F(PosixFileSystemTest, OpenNoFollowReadsOnlyARegularFile) {
  FILE* file = p.FileOpenNoFollow(Path("file").c_str());
  ASSERT_NE(file, nullptr);
  // Zeroed and larger than the 8 bytes read, so the buffer is a terminated string for the
  // comparison.
  char buffer[16] = {0};
  EXPECT_EQ(p.FileRead(buffer, sizeof buffer, file), 8u);
  EXPECT_EQ(std::string(buffer), "contents");
  p.FileClose(file);
  // The errors come from two stages: links and the missing name fail in open itself, while the
  // FIFO and the directory open and are then refused by type.
  struct Case {
    const char* name;
    int error;
  };
  // The FIFO would block an open that waited for a writer.
  for (const Case& c : {Case{"link", ELOOP}, Case{"dangling", ELOOP}, Case{"fifo", EINVAL}, Case{"dir", EINVAL},
                        Case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.FileOpenNoFollow(Path(c.name).c_str()), nullptr);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(PosixFileSystemTest, LinkMakesASecondNameAndNeverReplaces) {
  ASSERT_EQ(p.FileLink(Path("file").c_str(), Path("second").c_str()), 0);
  FileStatusInfo first, second;
  ASSERT_EQ(p.FileStatus(Path("file").c_str(), &first), 0);
  ASSERT_EQ(p.FileStatus(Path("second").c_str(), &second), 0);
  // The same device and inode under both names is what proves a second link and not a copy.
  EXPECT_EQ(first.volume, second.volume);
  EXPECT_EQ(first.file_id, second.file_id);

  // The new name is never followed either, so even the dangling link counts as taken.
  for (const char* name : {"target", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.FileLink(Path("file").c_str(), Path(name).c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadBytes(Path("target")), "target");

  // A link is linked itself, not its target.
  ASSERT_EQ(p.FileLink(Path("link").c_str(), Path("link2").c_str()), 0);
  ASSERT_EQ(p.FileStatus(Path("link2").c_str(), &second), 0);
  EXPECT_EQ(second.kind, kFileKindLink);
}

TEST_F(PosixFileSystemTest, DirectoryRemoveTakesOnlyAnEmptyDirectory) {
  // "dir" still holds "sub". POSIX allows either error for a directory that is not empty, hence
  // the two accepted values.
  EXPECT_EQ(p.DirectoryRemove(Path("dir").c_str()), -1);
  EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST);
  // rmdir does not follow a link at the end of the path, so the empty directory behind it must
  // survive, though it could be removed by its own name.
  fs::create_directory_symlink(Path("dir/sub"), Path("dirlink"));
  EXPECT_EQ(p.DirectoryRemove(Path("dirlink").c_str()), -1);
  EXPECT_TRUE(fs::is_directory(Path("dir/sub")));
  EXPECT_EQ(p.DirectoryRemove(Path("dir/sub").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("dir/sub")));
  EXPECT_EQ(p.DirectoryRemove(Path("dir/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixFileSystemTest, ListAndSyncs) {
  std::vector<std::string> names;
  ASSERT_EQ(p.DirectoryList(dir_.string().c_str(), &names), 0);
  // The order of a directory listing is unspecified, so the names are sorted before comparing. The
  // exact list also shows that "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "dir", "fifo", "file", "link", "target"}));
  EXPECT_EQ(p.DirectoryList(Path("missing").c_str(), &names), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(p.DirectorySync(dir_.string().c_str()), 0);
  EXPECT_EQ(p.FileSyncPath(Path("file").c_str()), 0);
  EXPECT_EQ(p.FileSystemSync(dir_.string().c_str()), 0);
  std::string missing = Path("missing");
  // For a name that is not there, each sync must pass on the error of its open instead of
  // reporting success.
  EXPECT_EQ(p.DirectorySync(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p.FileSyncPath(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p.FileSystemSync(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // A regular file could be synced, but not as a directory.
  EXPECT_EQ(p.DirectorySync(Path("file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace

#endif
