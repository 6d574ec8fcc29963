#include "platform/path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// The character before the colon need not be a letter, so "1:\x" and "::\" count as absolute,
// while "C;\x" fails for want of the colon.
TEST(PathIsAbsoluteTest, SeparatorOrDriveWithRootIsAbsolute) {
  struct Case {
    const char* path;
    int absolute;
  } cases[] = {
      {"\\x", 1},   {"/x", 1},    {"\\\\server\\share", 1}, {"\\", 1},  {"C:\\x", 1},
      {"C:/x", 1},  {"1:\\x", 1}, {"C:\\", 1},              {"C:", 0},  {"C:x", 0},
      {"x", 0},     {"", 0},      {"C", 0},                 {"x\\", 0}, {".\\x", 0},
      {"::\\", 1},  {"C;\\x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PathIsAbsolute(c.path), c.absolute) << "path: " << c.path;
}

// The returned length must equal the length of the text, so a cut result may not report its uncut
// size. A capacity above 512 would overrun the local buffer.
std::string Join(const char* base, const char* relative, unsigned capacity = 256) {
  char out[512];
  unsigned length = PathJoin(base, relative, out, capacity);
  EXPECT_EQ(length, strlen(out)) << base << " + " << relative;
  return out;
}

// A base that ends in either kind of separator gets no second one: "C:\prod/" keeps its slash and
// gives "C:\prod/a".
TEST(PathJoinTest, JoinsWithExactlyOneSeparator) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"C:\\prod", "bin/a.dll", "C:\\prod\\bin\\a.dll"},
      {"C:\\prod\\", "bin/a.dll", "C:\\prod\\bin\\a.dll"},
      {"C:\\prod/", "a", "C:\\prod/a"},
      // The base keeps its own separators; only the relative part is converted.
      {"C:/prod", "a/b", "C:/prod\\a\\b"},
      {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
      {"..\\up", "a", "..\\up\\a"},
      {".hidden", "a", ".hidden\\a"},
      // A drive-relative path is not absolute, so the base stays.
      {"C:\\p", "D:x", "C:\\p\\D:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

// Pairs are dropped repeatedly, so ".\./prod" loses two of them and "./." shrinks to ".", which
// then counts as no base. ".." stays, because its first dot is not followed by a separator.
TEST(PathJoinTest, DotBasesContributeNothing) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {".", "a/b", "a\\b"},          {"./", "a/b", "a\\b"},         {".\\", "a/b", "a\\b"},
      {"", "a/b", "a\\b"},           {"./prod", "a", "prod\\a"},    {".\\./prod", "a", "prod\\a"},
      {"./.", "a", "a"},             {"..", "a", "..\\a"},          {"./", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

// "." and the empty text differ: "." takes the trailing separator off the base, the empty text
// leaves or adds one. ".\" becomes empty once its pair is dropped, hence "C:\prod\".
TEST(PathJoinTest, DotAndEmptyRelativePaths) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"C:\\prod\\", ".", "C:\\prod"},
      {"C:\\prod", ".", "C:\\prod"},
      {"C:\\prod", "./.", "C:\\prod"},
      {"C:\\prod", ".\\", "C:\\prod\\"},
      {"", ".", "."},
      {".", ".", "."},
      {"C:\\prod", "", "C:\\prod\\"},
      {"C:\\prod/", "", "C:\\prod/"},
      {"", "", ""},
      {"C:\\p", "./a", "C:\\p\\a"},
      {"C:\\p", ".\\./a/b", "C:\\p\\a\\b"},
      {"C:\\p", "..\\a", "C:\\p\\..\\a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

// Leaving out the base does not skip the conversion of slashes: "D:/z" still comes out as "D:\z".
TEST(PathJoinTest, AbsoluteRelativePathIgnoresTheBase) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"C:\\prod", "\\x\\y", "\\x\\y"},
      {"C:\\prod", "D:/z", "D:\\z"},
      {"C:\\prod", "//srv/s", "\\\\srv\\s"},
      {"", "/a", "\\a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

TEST(PathJoinTest, CutsAtCapacityLessOneAndWritesNoFurther) {
  char out[64];
  // A known filler makes a write past the capacity visible.
  memset(out, 'Z', sizeof out);
  // 8 characters of base and separator, then 12 of relative path: 15 fit.
  EXPECT_EQ(PathJoin("C:\\prod", "abcdefghijkl", out, 16), 15u);
  EXPECT_STREQ(out, "C:\\prod\\abcdefg");
  // With a capacity of 16 the terminator sits at index 15, so index 16 is the first byte that must
  // stay untouched.
  for (size_t i = 16; i < sizeof out; ++i) ASSERT_EQ(out[i], 'Z') << "byte " << i;

  // The relative part that fits exactly is not cut.
  EXPECT_EQ(PathJoin("C:\\prod", "abcdefg", out, 16), 15u);
  EXPECT_STREQ(out, "C:\\prod\\abcdefg");

  // A base longer than the room is cut too, and no separator follows it.
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(PathJoin("C:\\a-long-base", "x", out, 6), 5u);
  EXPECT_STREQ(out, "C:\\a-");
  EXPECT_EQ(out[6], 'Z');

  std::string base = "C:\\" + std::string(300, 'b');
  char big[256];
  // The base has 303 characters, so 255 of them fill the buffer and nothing of "file" gets in.
  EXPECT_EQ(PathJoin(base.c_str(), "file", big, sizeof big), 255u);
  EXPECT_EQ(std::string(big), base.substr(0, 255));
}

// Capacity 0 must leave the buffer alone, whereas capacity 1 has room for the terminator and gives
// an empty string.
TEST(PathJoinTest, TinyCapacities) {
  char out[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(PathJoin("C:\\prod", "a", out, 0), 0u);
  EXPECT_EQ(out[0], 'Z');  // no room even for the terminator
  EXPECT_EQ(PathJoin("C:\\prod", "a", out, 1), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(out[1], 'Z');
}

// A directory tree for the fake: a directory can be made when its parent
// (the text before its last separator) exists.
struct FakeTree {
  // Paths are compared as plain text, so "C:/a" and "C:\a" are two different entries.
  std::set<std::string> existing;
  std::set<std::string> denied;

  bool Create(const char* path, uint32_t* error) {
    std::string dir(path);
    // Denial is looked up first, so a path in both sets is denied rather than reported as
    // existing.
    if (denied.count(dir)) {
      *error = kErrorAccessDenied;
      return false;
    }
    if (existing.count(dir)) {
      *error = kErrorAlreadyExists;
      return false;
    }
    size_t cut = dir.find_last_of("\\/");
    std::string parent = cut == std::string::npos ? "" : dir.substr(0, cut);
    // An empty parent counts as present, which lets "a", "\a" and the lone "\" be made. For
    // "\\srv" the parent is "\", so that one has to be made first.
    if (!parent.empty() && !existing.count(parent)) {
      *error = kErrorPathNotFound;
      return false;
    }
    // Remembering the new directory is what lets the next, longer prefix succeed during a walk.
    existing.insert(dir);
    *error = 0;
    return true;
  }
};

// In the first row "C:\a\b" fails because "C:\a" is missing, so the walk makes "C:\a" and then
// "C:\a\b" again. Where the first attempt succeeds or finds the directory there, it is the only
// one.
TEST(MakeDirsTest, TriesTheWholeDirectoryThenWalksFromTheLeft) {
  struct Case {
    const char* path;
    std::set<std::string> existing;
    std::set<std::string> denied;
    int result;
    std::vector<std::string> tried;
  } cases[] = {
      {"C:\\a\\b\\file.txt", {"C:"}, {}, 1, {"C:\\a\\b", "C:\\a", "C:\\a\\b"}},
      {"C:\\a\\b\\file.txt", {"C:", "C:\\a"}, {}, 1, {"C:\\a\\b"}},
      {"C:\\a\\b\\file.txt", {"C:", "C:\\a", "C:\\a\\b"}, {}, 1, {"C:\\a\\b"}},
      {"C:\\a\\b\\", {"C:", "C:\\a"}, {}, 1, {"C:\\a\\b"}},
      {"C:/a/b/f", {"C:"}, {}, 1, {"C:/a/b", "C:/a", "C:/a/b"}},
      {"\\a\\b\\c.txt", {}, {}, 1, {"\\a\\b", "\\a", "\\a\\b"}},
      {"a\\b\\c", {}, {}, 1, {"a\\b", "a", "a\\b"}},
      // The walk starts at position 1, so the second backslash of a UNC path
      // cuts a prefix of one backslash.
      {"\\\\srv\\share\\d\\f", {}, {}, 1,
       {"\\\\srv\\share\\d", "\\", "\\\\srv", "\\\\srv\\share", "\\\\srv\\share\\d"}},
      // A failure other than "exists" ends the walk at once.
      {"C:\\a\\b\\c\\f", {"C:"}, {"C:\\a"}, 0, {"C:\\a\\b\\c", "C:\\a"}},
      {"C:\\a\\b\\c\\f", {"C:"}, {"C:\\a\\b"}, 0, {"C:\\a\\b\\c", "C:\\a", "C:\\a\\b"}},
      // A directory that is only the drive leaves nothing to walk.
      {"C:\\file.txt", {}, {"C:"}, 1, {"C:"}},
      // Nothing after position 0 to make.
      {"file.txt", {}, {}, 1, {}},
      {"\\file.txt", {}, {}, 1, {}},
      {"", {}, {}, 1, {}},
  };
  for (const Case& c : cases) {
    ScopedFakePlatform fake;
    FakeTree tree{c.existing, c.denied};
    // The hook refers to this row's tree, so it must not be called after the row ends.
    fake->on_create_directory = [&tree](const char* path, uint32_t* error) { return tree.Create(path, error); };
    EXPECT_EQ(MakeDirs(c.path), c.result) << c.path;
    std::vector<std::string> tried;
    // Log entries carry the operation's name before the path; cutting it off leaves the bare paths
    // that the table lists.
    for (const std::string& call : fake->calls) tried.push_back(call.substr(strlen("CreateDirectory ")));
    EXPECT_EQ(tried, c.tried) << c.path;
  }
}

TEST(MakeDirsTest, ScriptedResultsFromTheFake) {
  ScopedFakePlatform fake;
  fake->directories_are_fake = true;
  fake->create_directory_results["C:\\a"] = kErrorAlreadyExists;
  // The full directory fails first, which leads on to the walk; "C:\a" then exists and is passed
  // over.
  fake->create_directory_results["C:\\a\\b\\c"] = kErrorPathNotFound;
  EXPECT_EQ(MakeDirs("C:\\a\\b\\c\\d.txt"), 0);  // C:\a\b is unlisted and fails
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"CreateDirectory C:\\a\\b\\c", "CreateDirectory C:\\a",
                                                   "CreateDirectory C:\\a\\b"}));
}

TEST(MakeDirsTest, WorksOnTheFirst1023CharactersOnly) {
  ScopedFakePlatform fake;
  fake->directories_are_fake = true;
  fake->create_directory_results["C:\\d"] = 0;
  // Without the cut the directory to make would be the 1100-character one.
  std::string path = "C:\\d\\" + std::string(1100, 'x') + "\\file.txt";
  // The first 1023 characters end inside the run of x, so the last separator left is the one after
  // "C:\d".
  EXPECT_EQ(MakeDirs(path.c_str()), 1);
  EXPECT_EQ(fake->calls, std::vector<std::string>{"CreateDirectory C:\\d"});

  // Both the log and the scripted results are emptied, so the second half cannot pass on leftovers
  // of the first.
  fake->calls.clear();
  fake->create_directory_results.clear();
  // The separator that follows is character 1023, the last one kept, so the whole directory name
  // survives the cut.
  std::string dir = "C:\\" + std::string(1019, 'y');  // 1022 characters
  fake->create_directory_results[dir] = 0;
  std::string at_limit = dir + "\\tail-beyond-the-limit";
  EXPECT_EQ(MakeDirs(at_limit.c_str()), 1);
  EXPECT_EQ(fake->calls, std::vector<std::string>{"CreateDirectory " + dir});
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeDirsTest, RealFileSystem) {
  TempDir scratch;
  std::string root = scratch.path();
  std::string windows_root = WindowsPath(root);

  // No fake is installed here, so the real platform does the work. The call takes the Windows
  // spelling of the root, the checks below its host spelling.
  EXPECT_EQ(MakeDirs((windows_root + "\\a\\b\\c\\file.txt").c_str()), 1);
  EXPECT_TRUE(IsDirectory(root + "/a/b/c"));
  struct stat st;
  EXPECT_NE(stat((root + "/a/b/c/file.txt").c_str(), &st), 0);  // only the directories
  EXPECT_EQ(MakeDirs((windows_root + "\\a\\b\\c\\other.txt").c_str()), 1);  // all there already

  // A prefix that is an ordinary file counts as existing.
  WriteBytes(root + "/plain", "");
  EXPECT_EQ(MakeDirs((windows_root + "\\plain\\x.txt").c_str()), 1);
  // Below it nothing can be made.
  EXPECT_EQ(MakeDirs((windows_root + "\\plain\\sub\\x.txt").c_str()), 0);

  EXPECT_TRUE(RealPlatform().RemoveTree(windows_root.c_str()));
}

TEST(PathInSystemDirTest, JoinsTheNameOntoTheSystemDirectory) {
  ScopedFakePlatform fake;
  fake->system_directory = "C:\\Windows\\system32";
  char out[256];
  PathInSystemDir("orvpatches.hive", out, sizeof out);
  EXPECT_STREQ(out, "C:\\Windows\\system32\\orvpatches.hive");

  char small[12];
  PathInSystemDir("orvpatches.hive", small, sizeof small);
  // Eleven characters and the terminator fill the 12 bytes, so the cut falls just after the second
  // backslash.
  EXPECT_STREQ(small, "C:\\Windows\\");
}

TEST(PathInSystemDirTest, UndeterminedSystemDirectoryGivesAnEmptyPath) {
  ScopedFakePlatform fake;
  fake->system_directory = std::string(300, 'd');  // does not fit the 256-byte buffer
  // The old text shows that the output is really emptied and not merely left as it was.
  char out[256] = "stale";
  PathInSystemDir("orvpatches.hive", out, sizeof out);
  EXPECT_STREQ(out, "");
}

// --- Paths as strings ---

TEST(PathStringTest, SplitJoinAndSpell) {
  EXPECT_EQ(PathSplit("a\\\\b/c\\"), (std::vector<std::string>{"a", "", "b", "c", ""}));
  EXPECT_EQ(PathSplit(""), std::vector<std::string>{""});
  EXPECT_EQ(PathSplit("\\x"), (std::vector<std::string>{"", "x"}));

  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } joins[] = {
      {"\\srv\\p", "lib\\a", "\\srv\\p\\lib\\a"},
      {"C:\\", "lib\\a", "C:\\lib\\a"},
      {"/srv/p/", "a", "/srv/p/a"},
      {"", "a", "a"},
  };
  for (const auto& c : joins) EXPECT_EQ(PathJoined(c.dir, c.name), c.joined) << c.dir;
  const std::string sep(1, kHostPathSeparator);
  EXPECT_EQ(PathHostJoined("d", "n"), "d" + sep + "n");
  EXPECT_EQ(PathHostJoined(sep, "n"), sep + sep + "n");

  EXPECT_EQ(PathToHost("a\\b/c"), "a" + sep + "b" + sep + "c");
  EXPECT_EQ(PathToWindows("/srv/p\\x"), "\\srv\\p\\x");
}

TEST(PathStringTest, ParentsStopAtARoot) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"\\srv\\p\\x", "\\srv\\p"}, {"/srv/p", "/srv"}, {"a\\b", "a"},   {"x", ""},
      {"\\x", ""},                 {"C:\\x", ""},      {"C:\\a\\b", "C:\\a"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathParent(c.path), c.parent) << c.path;
  EXPECT_EQ(PathParents("a\\b\\c.txt"), (std::vector<std::string>{"a\\b", "a"}));
  EXPECT_EQ(PathParents("a/b"), std::vector<std::string>{"a"});
  EXPECT_EQ(PathParents("c.txt"), std::vector<std::string>{});
}

// One case rule on every path the tools compare: the host's.
TEST(PathStringTest, TheCaseRuleIsTheHosts) {
#ifdef _WIN32
  const bool folds = true;
#else
  const bool folds = false;
#endif
  EXPECT_TRUE(PathSame("C:\\Prod\\x", "C:\\Prod\\x"));
  EXPECT_EQ(PathSame("C:\\Prod\\x", "c:\\prod\\X"), folds);
  EXPECT_EQ(PathCaseKey("C:\\Prod"), folds ? "c:\\prod" : "C:\\Prod");
  // Only ASCII letters fold: a byte above 127 is the same byte in any case.
  EXPECT_FALSE(PathSame("\xC4", "\xE4"));
}

// Only what lies truly below counts: not the directory itself, not a
// sibling whose name begins the same, in either spelling.
TEST(PathStringTest, BelowTheDirectoryOnly) {
#ifdef _WIN32
  const char* folded = "lib";
#else
  const char* folded = nullptr;
#endif
  const struct {
    const char* dir;
    const char* path;
    const char* rest;  // null: not below
  } cases[] = {
      {"\\srv\\p", "\\srv\\p\\lib\\a", "lib\\a"},
      {"\\srv\\p\\\\", "\\srv\\p\\lib", "lib"},
      {"/srv/p", "/srv/p/lib", "lib"},
      {"\\srv\\p", "\\srv\\p/lib", "lib"},
      {"C:\\", "C:\\x", "x"},
      {"\\", "\\x", "x"},
      {"\\srv\\p", "\\srv\\p\\\\x", "\\x"},  // the rest is the caller's to read
      {"\\srv\\p", "\\srv\\p", nullptr},
      {"\\srv\\p", "\\srv\\p\\", nullptr},
      {"\\srv\\prod", "\\srv\\production\\x", nullptr},
      {"C:\\app", "C:\\apple\\bin\\a.dll", nullptr},
      {"\\srv\\p", "\\srv", nullptr},
      {"", "\\srv\\p", nullptr},
      {"C:\\Prod", "c:\\prod\\lib", folded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.path);
    std::string rest = "untouched";
    EXPECT_EQ(PathBelow(c.dir, c.path, &rest), c.rest != nullptr);
    EXPECT_EQ(rest, c.rest ? c.rest : "untouched");
  }
}

TEST(PathStringTest, MakeDirsOnTheRealFileSystem) {
  TempDir scratch;
  const std::string root = scratch.path();
  EXPECT_TRUE(PathMakeParents(root + "/a/b/c/file.txt"));
  EXPECT_TRUE(IsDirectory(root + "/a/b/c"));
  EXPECT_FALSE(IsDirectory(root + "/a/b/c/file.txt"));
  EXPECT_TRUE(PathMakeDirs(WindowsPath(root) + "\\a\\b\\d"));  // kelvane's spelling, partly there
  EXPECT_TRUE(IsDirectory(root + "/a/b/d"));
  EXPECT_TRUE(PathMakeDirs(root + "/a"));
  EXPECT_TRUE(PathMakeParents("file.txt"));  // nothing above it to make

  // A file in the way is said so, at once and below it alike.
  WriteBytes(root + "/plain", "");
  errno = 0;
  EXPECT_FALSE(PathMakeDirs(root + "/plain"));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(PathMakeParents(root + "/plain/sub/x.txt"));
  EXPECT_EQ(errno, ENOTDIR);

  // The seam's CreateDirectory gives its code and sets errno, on every host.
  uint32_t code = 0;
  errno = 0;
  EXPECT_FALSE(Plat().CreateDirectory((root + "/missing/sub").c_str(), &code));
  EXPECT_EQ(code, kErrorPathNotFound);
  EXPECT_EQ(errno, ENOENT);
}

// The platform says why a folder could not be made, in errno, whatever
// the platform: here a scripted refusal of the fake's.
TEST(PathStringTest, MakeDirsGivesThePlatformsErrno) {
  TempDir scratch;
  const std::string dir = scratch.path() + "/denied";
  ScopedFakePlatform fake;
  fake->create_directory_results[dir] = kErrorAccessDenied;
  errno = 0;
  EXPECT_FALSE(PathMakeDirs(dir + "/sub"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(fake->calls, std::vector<std::string>{"CreateDirectory " + dir});
  EXPECT_FALSE(IsDirectory(dir));
}

}  // namespace
