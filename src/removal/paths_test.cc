/*
 * Pins down which names and directories the path functions accept and the exact spelling they give
 * back. Most tests walk a table of inputs, with an empty or null expected value standing for a
 * refusal, and attach the input to a failure so that the row can be told. The last test covers the
 * platform helpers PathParents and PathJoined, whose order and separators the removal plan builds
 * on.
 */
#include "removal/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a manifest or an archive may name, and what must never be followed:
// everything that leads out of the directory it is taken below.
TEST(RemovalPathsTest, NamesBelowTheDirectoryAndTheOnesRefused) {
  // The accepted rows show that two dots are refused only as a whole part: "a..b" and "..a" are
  // ordinary names. A "." in the middle is dropped, but "lib\." is refused because nothing is left
  // there to name a file. The row with the NUL byte gives its length, since a plain literal would
  // end at "a".
  const struct {
    std::string text;
    std::string path;  // empty: refused
    std::string problem;
  } cases[] = {
      {"lib\\core.dat", "lib\\core.dat", ""},
      {"lib/core.dat", "lib\\core.dat", ""},
      {".\\lib\\.\\core.dat", "lib\\core.dat", ""},
      {"a..b\\c", "a..b\\c", ""},
      {"..a", "..a", ""},
      {"web\\index.html", "web\\index.html", ""},
      {"", "", "is empty"},
      {"\\etc\\passwd", "", "is an absolute path"},
      {"/etc/passwd", "", "is an absolute path"},
      {"\\\\server\\share\\x", "", "is an absolute path"},
      {"C:\\Windows\\x.dll", "", "names a drive"},
      {"C:x.dll", "", "names a drive"},
      {"..\\x", "", "has a .. path component"},
      {"lib\\..\\..\\x", "", "has a .. path component"},
      {"lib/../x", "", "has a .. path component"},
      {"lib\\..", "", "has a .. path component"},
      {"lib\\...\\x", "", "dots and blanks"},
      {"lib\\.. \\x", "", "dots and blanks"},
      {"lib\\\\x", "", "has an empty path component"},
      {"lib\\", "", "has an empty path component"},
      {"lib\\.", "", "does not name a file"},
      {std::string("a\0b", 3), "", "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand so that the refused rows can show that the output is not written on
    // failure.
    RemovalName name{"untouched", "untouched"};
    const char* problem = RemovalNameRead(c.text, &name);
    if (c.path.empty()) {
      ASSERT_NE(problem, nullptr);
      // The table may hold just a fragment, such as "dots and blanks", so the text is searched and
      // not compared whole.
      EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(name.path, "untouched");
    } else {
      EXPECT_EQ(problem, nullptr) << problem;
      EXPECT_EQ(name.path, c.path);
    }
  }
}

// Two spellings of one file compare the same by their keys; on Windows
// also two cases.
TEST(RemovalPathsTest, KeysCompareByTheHostsRuleForCase) {
  RemovalName a, b, c;
  // The names a and b differ only in separators and a leading "." part, so their keys agree on
  // every host. Only c differs in case, and its result depends on the platform.
  ASSERT_EQ(RemovalNameRead("Web/Index.html", &a), nullptr);
  ASSERT_EQ(RemovalNameRead(".\\Web\\Index.html", &b), nullptr);
  ASSERT_EQ(RemovalNameRead("web\\index.html", &c), nullptr);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.path, "Web\\Index.html") << "the path keeps its case";
#ifdef _WIN32
  EXPECT_EQ(a.key, c.key);
  EXPECT_TRUE(PathSame("C:\\Prod", "c:\\prod"));
#else
  EXPECT_NE(a.key, c.key);
  EXPECT_FALSE(PathSame("\\srv\\Prod", "\\srv\\prod"));
#endif
}

TEST(RemovalPathsTest, ComponentNamesThatAnArchiveNameCanCarry) {
  // A single dot and a blank inside a component name are fine; only two dots in a row are refused.
  for (const char* good : {"core", "web-ui", "a.b", "Core 2"}) EXPECT_EQ(RemovalComponentProblem(good), nullptr) << good;
  const struct {
    const char* name;
    const char* problem;
  } bad[] = {{"", "is empty"},
             {"..\\..\\etc\\x", "holds a backslash or a slash"},
             {"a/b", "holds a backslash or a slash"},
             {"C:x", "holds a colon"},
             {"x..y", "holds .."}};
  // The reasons are compared whole here, which also fixes the order of the checks: "..\..\etc\x"
  // holds both separators and "..", and the separator is reported.
  for (const auto& c : bad) {
    const char* problem = RemovalComponentProblem(c.name);
    ASSERT_NE(problem, nullptr) << c.name;
    EXPECT_STREQ(problem, c.problem) << c.name;
  }
}

TEST(RemovalPathsTest, DirectoriesAreMadeRegular) {
  // The roots are the edge cases: "/" and "C:/" keep their one separator at the end, while
  // "\srv\sample\" loses its own. The two separators that open a server path stay two.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/srv/sample", "\\srv\\sample"},         {"\\srv\\sample\\", "\\srv\\sample"},
      {"/srv//sample/./", "\\srv\\sample"},     {"/srv/x/../sample", "\\srv\\sample"},
      {"/../srv", "\\srv"},                     {"/", "\\"},
      {"C:\\Prod\\..\\Prod2", "C:\\Prod2"},     {"C:/", "C:\\"},
      {"\\\\server\\share\\p", "\\\\server\\share\\p"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovalDirNormal(c.in), c.out) << c.in;
}

// Only what lies truly below counts: not the directory itself, not a
// sibling whose name begins the same, not a path that climbs back out.
TEST(RemovalPathsTest, BelowTheDirectoryOnly) {
  const struct {
    const char* dir;
    const char* path;
    const char* relative;  // null: not below
  } cases[] = {
      {"\\srv\\p", "\\srv\\p\\.backups", ".backups"},
      {"\\srv\\p", "\\srv\\p\\a\\b", "a\\b"},
      {"C:\\", "C:\\x", "x"},
      {"\\srv\\p", "\\srv\\p", nullptr},
      {"\\srv\\p", "\\srv\\p2\\.backups", nullptr},
      // A sibling whose name runs on: the rest ("uction\\x") is a name of its own.
      {"\\srv\\prod", "\\srv\\production\\x", nullptr},
      {"C:\\app", "C:\\apple\\bin\\a.dll", nullptr},
      {"\\srv\\p", "\\srv\\p\\..\\q", nullptr},
      {"\\srv\\p", "\\etc", nullptr},
      {"\\srv\\p", "\\srv", nullptr},
      {"", "\\srv\\p", nullptr},
  };
  // The path "\srv\p\..\q" begins with the directory as text, yet is expected to fail because of
  // its ".." part. An empty directory has nothing below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.path);
    RemovalName relative;
    EXPECT_EQ(RemovalPathBelow(c.dir, c.path, &relative), c.relative != nullptr);
    if (c.relative) {
      EXPECT_EQ(relative.path, c.relative);
    }
  }
}

TEST(RemovalPathsTest, ParentsDeepestFirstAndJoins) {
  // The deepest parent comes first and the file itself is not among them; a bare file name has no
  // parents.
  EXPECT_EQ(PathParents("a\\b\\c.txt"), (std::vector<std::string>{"a\\b", "a"}));
  EXPECT_EQ(PathParents("c.txt"), std::vector<std::string>{});
  EXPECT_EQ(PathJoined("\\srv\\p", "lib\\a"), "\\srv\\p\\lib\\a");
  // A root already ends in a separator, so joining must not add a second one.
  EXPECT_EQ(PathJoined("C:\\", "lib\\a"), "C:\\lib\\a");
}

}  // namespace
