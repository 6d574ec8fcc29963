// A file's identity through the real platform: every way of changing what
// reading the path gives changes it, reading does not, and a stream open on
// the file has the identity of the path.
#if defined(_WIN32)
#include "windows/posix_compat.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "support/file_clock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

FileIdentity Identify(const std::string& path) {
  FileIdentity identity;
  EXPECT_EQ(RealPlatform().FileIdentify(path.c_str(), &identity), 0) << path;
  return identity;
}

TEST(FileIdentityTest, EveryChangeOfWhatThePathReadsChangesIt) {
  TempDir dir;
  std::string path = dir / "file", other = dir / "other", probe = dir / "probe";
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"rewritten with other bytes of the same size", [&] { WriteBytes(path, "Original"); }},
      {"appended to", [&] { WriteBytes(path, "original and more"); }},
      {"touched, its modification time put back",
       [&] {
         fs::file_time_type written = fs::last_write_time(path);
         fs::last_write_time(path, written);
       }},
      {"replaced by a copy with the same bytes and times",
       [&] {
         fs::copy_file(path, other, fs::copy_options::overwrite_existing);
         fs::last_write_time(other, fs::last_write_time(path));
         fs::rename(other, path);
       }},
#ifndef _WIN32
      {"its mode changed", [&] { fs::permissions(path, fs::perms::owner_read); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, "original");
    FileIdentity before = Identify(path);
    EXPECT_EQ(before.kind, kFileKindRegular);
    EXPECT_EQ(before.size, 8);
    EXPECT_NE(before.changed_ns, 0);
    EXPECT_EQ(Identify(path), before) << "looked at again";
    EXPECT_EQ(ReadBytes(path), "original");
    EXPECT_EQ(Identify(path), before) << "read";
    // A change is told apart by its time once the clock has moved on.
    PassTheFileClock({path}, probe);
    if (HasFailure()) return;
    c.change();
    EXPECT_NE(Identify(path), before);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(FileIdentityTest, AnOpenStreamHasThePathsIdentity) {
  TempDir dir;
  std::string path = dir / "file";
  WriteBytes(path, "contents");
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  FileIdentity open;
  EXPECT_EQ(RealPlatform().FileIdentifyOpen(file, &open), 0);
  EXPECT_EQ(open, Identify(path));
#ifndef _WIN32
  // The stream keeps the file it opened when another takes the name.
  WriteBytes(dir / "replacement", "other");
  fs::rename(dir / "replacement", path);
  FileIdentity still;
  EXPECT_EQ(RealPlatform().FileIdentifyOpen(file, &still), 0);
  EXPECT_EQ(still.file_id, open.file_id);
  EXPECT_EQ(still.size, 8);
  EXPECT_NE(Identify(path).file_id, open.file_id);
#endif
  fclose(file);

  FileIdentity missing;
  EXPECT_EQ(RealPlatform().FileIdentify((dir / "missing").c_str(), &missing), -1);
  EXPECT_EQ(errno, ENOENT);
  // What cannot be opened for reading has no identity to read.
  fs::create_directory(dir / "folder");
#ifdef _WIN32
  EXPECT_EQ(RealPlatform().FileIdentify((dir / "folder").c_str(), &missing), -1);
#else
  EXPECT_EQ(RealPlatform().FileIdentify((dir / "folder").c_str(), &missing), 0);
  EXPECT_EQ(missing.kind, kFileKindDirectory);
#endif
}

#ifndef _WIN32
TEST(FileIdentityTest, ALinkIsFollowedToWhatItLeadsTo) {
  TempDir dir;
  WriteBytes(dir / "target", "target");
  fs::create_symlink(dir / "target", dir / "link");
  FileIdentity through = Identify(dir / "link"), target = Identify(dir / "target");
  EXPECT_TRUE(through.link);
  EXPECT_FALSE(target.link);
  through.link = false;
  EXPECT_EQ(through, target);
}
#endif

}  // namespace
