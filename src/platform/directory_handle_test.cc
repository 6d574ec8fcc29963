// Directories held open, through the real platform: names used relative to
// the held folder whatever happens to its path, a link never gone through,
// and a rename only of the file expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class DirectoryHandleTest : public testing::Test {
 protected:
  void TearDown() override {
    for (DirectoryHandle dir : open_) RealPlatform().DirClose(dir);
  }
  DirectoryHandle Open(DirectoryHandle parent, const std::string& name) {
    DirectoryHandle dir = RealPlatform().DirOpen(parent, name.c_str());
    if (dir) open_.push_back(dir);
    return dir;
  }
  std::string In(const std::string& name) { return (fs::path(scratch_.path()) / name).string(); }

  TempDir scratch_;
  std::vector<DirectoryHandle> open_;
};

TEST_F(DirectoryHandleTest, FilesAreMadeListedRenamedAndRemovedInTheFolderHeld) {
  fs::create_directories(In("a/b"));
  DirectoryHandle a = Open(nullptr, In("a"));
  ASSERT_NE(a, nullptr);
  DirectoryHandle b = Open(a, "b");
  ASSERT_NE(b, nullptr);
  FILE* file = RealPlatform().DirCreateFile(a, "f", "wb", 0640);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(RealPlatform().FileWrite("data", 4, file), 4u);
  EXPECT_EQ(RealPlatform().FileClose(file), 0);
  EXPECT_EQ(RealPlatform().DirCreateFile(a, "f", "wb", 0640), nullptr) << "made exclusively";
  EXPECT_EQ(errno, EEXIST);
  FileStatusInfo made;
  ASSERT_EQ(RealPlatform().DirStatus(a, "f", &made), 0);
  EXPECT_EQ(made.kind, kFileKindRegular);
  EXPECT_EQ(made.size, 4);
  FileStatusInfo self;
  ASSERT_EQ(RealPlatform().DirStatus(a, "", &self), 0);
  EXPECT_EQ(self.kind, kFileKindDirectory);
  std::vector<std::string> names;
  ASSERT_EQ(RealPlatform().DirList(a, &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f"}));

  // A rename of another file than expected is refused; of it, done.
  FileStatusInfo other = made;
  other.file_id ^= 1;
  EXPECT_EQ(RealPlatform().DirRename(a, "f", b, "g", &other), -1);
  EXPECT_EQ(errno, kErrnoNotTheFile);
  EXPECT_TRUE(Exists(In("a/f")));
  WriteBytes(In("a/b/g"), "old");
  ASSERT_EQ(RealPlatform().DirRename(a, "f", b, "g", &made), 0);
  EXPECT_EQ(ReadBytes(In("a/b/g")), "data") << "replaced";
  EXPECT_FALSE(Exists(In("a/f")));

  ASSERT_EQ(RealPlatform().DirMake(a, "c", 0700), 0);
  EXPECT_EQ(RealPlatform().DirMake(a, "c", 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(RealPlatform().DirRemove(b, "g", false), 0);
  EXPECT_EQ(RealPlatform().DirRemove(a, "c", true), 0);
  EXPECT_FALSE(Exists(In("a/b/g")));
  EXPECT_FALSE(Exists(In("a/c")));
  // Names are single components.
  for (const char* name : {"..", ".", "b/x", "b\\x", ""}) {
    EXPECT_EQ(RealPlatform().DirOpen(a, name), nullptr) << name;
    EXPECT_EQ(RealPlatform().DirRemove(a, name, false), -1) << name;
  }
  EXPECT_EQ(RealPlatform().DirOpen(nullptr, In("a/b/missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  WriteBytes(In("a/plain"), "x");
  EXPECT_EQ(RealPlatform().DirOpen(a, "plain"), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

// A name of the folder held and a whole path meet in one link or rename:
// another name of the same file, never made over what stands there; a file
// of the folder is read only when it is a plain one.
TEST_F(DirectoryHandleTest, LinksAndReadsMeetAPathAndTheFolderHeld) {
  fs::create_directories(In("a/sub"));
  WriteBytes(In("src"), "kept");
  DirectoryHandle a = Open(nullptr, In("a"));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(RealPlatform().DirLink(nullptr, In("src").c_str(), a, "k1"), 0);
  FileStatusInfo original, linked;
  ASSERT_EQ(RealPlatform().FileStatus(In("src").c_str(), &original), 0);
  ASSERT_EQ(RealPlatform().DirStatus(a, "k1", &linked), 0);
  EXPECT_EQ(linked.file_id, original.file_id);
  EXPECT_EQ(linked.volume, original.volume);
  EXPECT_EQ(RealPlatform().DirLink(nullptr, In("src").c_str(), a, "k1"), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(RealPlatform().DirLink(a, "k1", nullptr, In("back").c_str()), 0);
  EXPECT_EQ(ReadBytes(In("back")), "kept");

  FILE* file = RealPlatform().DirOpenFile(a, "k1");
  ASSERT_NE(file, nullptr);
  char text[8] = {0};
  EXPECT_EQ(RealPlatform().FileRead(text, sizeof text, file), 4u);
  RealPlatform().FileClose(file);
  EXPECT_EQ(std::string(text), "kept");
  EXPECT_EQ(RealPlatform().DirOpenFile(a, "sub"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(RealPlatform().DirOpenFile(a, "missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (const char* name : {"..", "sub/k1", ""}) {
    EXPECT_EQ(RealPlatform().DirOpenFile(a, name), nullptr) << name;
    EXPECT_EQ(RealPlatform().DirLink(a, name, a, "k2"), -1) << name;
  }

  WriteBytes(In("moving"), "moved");
  ASSERT_EQ(RealPlatform().DirRename(nullptr, In("moving").c_str(), a, "k3", nullptr), 0);
  EXPECT_EQ(ReadBytes(In("a/k3")), "moved");
  EXPECT_FALSE(Exists(In("moving")));
  ASSERT_EQ(RealPlatform().DirRename(a, "k3", nullptr, In("moving").c_str(), nullptr), 0);
  EXPECT_EQ(ReadBytes(In("moving")), "moved");
#ifndef _WIN32
  // A link in the folder is linked as itself and never opened.
  fs::create_symlink(In("src"), In("a/lnk"));
  EXPECT_EQ(RealPlatform().DirOpenFile(a, "lnk"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  ASSERT_EQ(RealPlatform().DirLink(a, "lnk", a, "lnk2"), 0);
  FileStatusInfo second;
  ASSERT_EQ(RealPlatform().DirStatus(a, "lnk2", &second), 0);
  EXPECT_EQ(second.kind, kFileKindLink);
#endif
}

#ifndef _WIN32
// POSIX: the folder moved away and a link put at its name changes nothing
// for the handle; a link is never opened as a folder.
TEST_F(DirectoryHandleTest, AFolderMovedAwayIsStillTheOneHeldAndALinkIsRefused) {
  fs::create_directories(In("held"));
  fs::create_directories(In("outside"));
  DirectoryHandle held = Open(nullptr, In("held"));
  ASSERT_NE(held, nullptr);
  fs::rename(In("held"), In("moved"));
  fs::create_symlink(In("outside"), In("held"));
  FILE* file = RealPlatform().DirCreateFile(held, "f", "wb", 0644);
  ASSERT_NE(file, nullptr);
  RealPlatform().FileClose(file);
  EXPECT_TRUE(Exists(In("moved/f")));
  EXPECT_FALSE(Exists(In("outside/f")));
  EXPECT_EQ(RealPlatform().DirOpen(nullptr, In("held").c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  DirectoryHandle root = Open(nullptr, scratch_.path());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(RealPlatform().DirOpen(root, "held"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  FileStatusInfo link;
  ASSERT_EQ(RealPlatform().DirStatus(root, "held", &link), 0);
  EXPECT_EQ(link.kind, kFileKindLink);
}
#endif

}  // namespace
