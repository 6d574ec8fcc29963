#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "hive/hive.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/hive_dump.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

class HiveLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HiveCreate(&hive_), 1);
    old_cwd_ = fs::current_path();
    // Includes are taken from the current directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    HiveFree(hive_);
    fs::current_path(old_cwd_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    WriteFile(path, text);
    return path;
  }
  int Load(const std::string& text) { return HiveLoad(hive_, Write("in.hive", text).c_str()); }

  Hive hive_ = nullptr;
  TempDir scratch_;
  fs::path dir_ = scratch_.path();
  fs::path old_cwd_;
};

TEST_F(HiveLoadTest, WorkedExample) {
  Write("extra.hive", "Fix=1\n");
  int result = Load(
      "Product\n"
      ".LongName = Example Server\n"
      ".Detection\n"
      ". . Windows\n"
      "...VersionMatch=\"7.1.*\"\n"
      "\n"
      "Patch\n"
      ".a\\=b=c\\d\n"
      ".#include extra.hive\n"
      "...x=1\n"
      "Never=read\n");
  EXPECT_EQ(result, 10);
  EXPECT_EQ(Dump(hive_),
            "/Product/\n"
            "/Product/LongName=Example Server\n"
            "/Product/Detection/\n"
            "/Product/Detection/Windows/\n"
            "/Product/Detection/Windows/VersionMatch=7.1.*\n"
            "/Patch/\n"
            "/Patch/a\\=b=c\\d\n"
            "/Patch/Fix=1\n");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Product/Detection/Windows/VersionMatch"), "7.1.*");
}

struct LoadCase {
  const char* what;
  const char* text;
  int result;
  const char* dump;
};

TEST_F(HiveLoadTest, ReadingRules) {
  const LoadCase cases[] = {
      {"empty file", "", 0, ""},
      {"first line deeper than 0", ".A\nB\n", 1, ""},
      {"three bare dots after depth 0", "A\n...\nB\n", 2, "/A/\n"},
      {"bare dot at the right depth is empty", "A\n.\n.b=1\n", 0, "/A/\n/A/b=1\n"},
      {"empty lines keep the depth", "A\n.B\n\n..c=1\n=x\n..d=2\n", 0, "/A/\n/A/B/\n/A/B/c=1\n/A/B/d=2\n"},
      {"values do not open depth", "A\n.v=1\n..w=2\n", 3, "/A/\n/A/v=1\n"},
      {"going back up", "A\n.B\n..C\nD\n.e=1\n", 0, "/A/\n/A/B/\n/A/B/C/\n/D/\n/D/e=1\n"},
      {"blanks between dots", "A\n.\t B\n. \t.c=1\n", 0, "/A/\n/A/B/\n/A/B/c=1\n"},
      {"blank before the first dot", " .A\n", 0, "/.A/\n"},
      {"blank before dots and then a value", "\t..x=1\n", 0, "/..x=1\n"},
      {"CR LF like LF", "A\r\n.b=1\r\n.c\r\n", 0, "/A/\n/A/b=1\n/A/c/\n"},
      {"lone CR stays", "a=1\r \n", 0, "/a=1\r \n"},
      {"no line end at the end", "A\n.b=1", 0, "/A/\n/A/b=1\n"},
      {"trailing blanks", "Sec \t\n.v \t= x  \n", 0, "/Sec \t/\n/Sec \t/v=x  \n"},
      {"blanks after =", "v=\t  x\n", 0, "/v=x\n"},
      {"more = in the value", "v=a=b\n", 0, "/v=a=b\n"},
      {"taken =", "a\\=b=c\n", 0, "/a\\=b=c\n"},
      {"taken backslash", "x\\\\=y\n", 0, "/x\\\\=y\n"},
      {"final backslash", "x\\\n", 0, "/x\\/\n"},
      {"empty value", "v=\n", 0, "/v=\n"},
      {"quotes removed", "a=\"x\"\nb=\"x\nc=x\"\nd=\"\ne=\"\"\nf= \"x y\" \n", 0,
       "/a=x\n/e=\n/d=\n/c=x\"\n/b=x\n/f=x y\" \n"},
      {"# is not a comment", "# note\n.x=1\n", 0, "/# note/\n/# note/x=1\n"},
      {"percent is plain", "100%s=5%d\n", 0, "/100%s=5%d\n"},
      {"value replaced", "v=1\nv=2\n", 0, "/v=2\n"},
      {"value on a section has no effect", "S\n.a=1\nS=2\n", 0, "/S/\n/S/a=1\n"},
      {"section reopened keeps children", "S\n.a=1\nT\nS\n.b=2\n", 0, "/S/\n/S/a=1\n/S/b=2\n/T/\n"},
      {"slash is part of the name", "a/b=1\nc\\/d=2\n", 0, "/a/b=1\n/c\\/d=2\n"},
      // A section line whose name is a value opens nothing: what is nested
      // under it is dropped, never put into some other section.
      {"section blocked by a value", "v=1\nS\nv\n.child=2\n.sub\n..deeper=3\n.#include in.hive\nw=4\n", 0,
       "/v=1\n/w=4\n/S/\n"},
      {"blocked section still sets the depth", "v=1\nv\n.x=1\n..y=2\n", 4, "/v=1\n"},
  };
  for (const LoadCase& c : cases) {
    HiveFree(hive_);
    ASSERT_EQ(HiveCreate(&hive_), 1);
    EXPECT_EQ(Load(c.text), c.result) << c.what;
    EXPECT_EQ(Dump(hive_), c.dump) << c.what;
  }
}

TEST_F(HiveLoadTest, EscapedAndPlainSlashNames) {
  ASSERT_EQ(Load("a\\/b=1\na/b=2\nS/T\n"), 0);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "a\\/b"), "1");
  EXPECT_EQ(HiveGetString(hive_, nullptr, "a/b"), nullptr);
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "S/T"), nullptr);
  EXPECT_NE(HiveFindChildSection(hive_, nullptr, "S/T"), nullptr);
}

TEST_F(HiveLoadTest, LongLinesAreReadInPieces) {
  // 1500 characters: a piece of 1022, then one of 478, each a line.
  std::string line = std::string(1022, 'a') + std::string(478, 'b');
  EXPECT_EQ(Load("A\n" + line + "\n...x\n"), 4);
  // Names are cut at 255 characters.
  EXPECT_EQ(Dump(hive_), "/A/\n/" + std::string(255, 'b') + "/\n/" + std::string(255, 'a') + "/\n");

  // Exactly 1022 characters and the line feed: the line feed is a line.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  std::string value_line = "v=" + std::string(1020, 'x');
  EXPECT_EQ(Load("A\n" + value_line + "\n...x\n"), 4);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "v"), std::string(1020, 'x').c_str());

  // The second piece of a cut line can itself be an entry.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  EXPECT_EQ(Load("n=" + std::string(1020, 'x') + "m=2\n"), 0);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "m"), "2");

  // A value line with a name beyond 255 characters: the name is cut.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  EXPECT_EQ(Load(std::string(300, 'k') + "=v\n"), 0);
  EXPECT_EQ(Dump(hive_), "/" + std::string(255, 'k') + "=v\n");
}

// The pieces of a file several times the size of one read: wherever a read
// ends (in a line, right after a line feed, inside a piece cut at 1022
// characters), every piece is the one that the rule gives. The expected
// entries come from a plain model of the rule.
TEST_F(HiveLoadTest, PiecesDoNotDependOnWhereReadsEnd) {
  const size_t lengths[] = {5, 1021, 1022, 1023, 1024, 2044, 2045, 1500, 60, 3100, 1, 700};
  for (size_t offset : {0, 1, 511, 1021, 4000}) {
    std::string text = "prefix=" + std::string(offset, 'o') + "\n";
    for (int i = 0; text.size() < 300 * 1024; ++i) {
      std::string line = "v" + std::to_string(i) + "=";
      size_t length = lengths[i % (sizeof lengths / sizeof lengths[0])];
      char fill = static_cast<char>('a' + i % 26);
      // Some long lines carry a second entry in the piece after the limit.
      if (i % 5 == 0 && length > 1100) {
        line += std::string(1022 - line.size(), fill) + "w" + std::to_string(i) + "=" + fill;
      }
      if (line.size() < length) line += std::string(length - line.size(), fill);
      text += line + (i % 3 == 0 ? "\r\n" : "\n");
    }
    text += "last=1";  // no line feed at the end

    std::map<std::string, std::string> values;
    std::set<std::string> sections;
    for (size_t at = 0; at < text.size();) {
      size_t feed = text.find('\n', at);
      size_t end = feed == std::string::npos ? text.size() : feed + 1;
      if (end - at > 1022) end = at + 1022;
      std::string piece = text.substr(at, end - at);
      at = end;
      if (!piece.empty() && piece.back() == '\n') piece.pop_back();
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
      size_t equals = piece.find('=');
      if (piece.empty() || equals == 0) continue;  // no name: ignored
      if (equals == std::string::npos)
        sections.insert(piece.substr(0, 255));
      else
        values[piece.substr(0, equals).substr(0, 255)] = piece.substr(equals + 1);
    }

    HiveFree(hive_);
    ASSERT_EQ(HiveCreate(&hive_), 1);
    ASSERT_EQ(Load(text), 0) << offset;
    for (const auto& [name, value] : values) {
      const char* got = HiveGetString(hive_, nullptr, "%s", name.c_str());
      ASSERT_NE(got, nullptr) << offset << " " << name;
      ASSERT_EQ(got, value) << offset << " " << name;
    }
    for (const std::string& name : sections)
      ASSERT_NE(HiveFindChildSection(hive_, nullptr, "%s", name.c_str()), nullptr) << offset << " " << name;
    size_t children = 0;
    HiveIter iter;
    HiveIterBegin(&iter, hive_);
    while (HiveIterNext(&iter)) ++children;
    HiveIterEnd(&iter);
    EXPECT_EQ(children, values.size() + sections.size()) << offset;
  }
}

TEST_F(HiveLoadTest, NulEndsTheLineItIsIn) {
  EXPECT_EQ(Load(std::string("a=1\0junk=2\nb=2\n", 16)), 0);
  EXPECT_EQ(Dump(hive_), "/a=1\n/b=2\n");
}

TEST_F(HiveLoadTest, SectionsOpenUpToDepth126) {
  std::string text;
  for (int depth = 0; depth <= 126; ++depth) text += std::string(depth, '.') + "S\n";
  std::string deep_value = text + std::string(127, '.') + "v=1\n";
  EXPECT_EQ(Load(deep_value), 0);
  std::string path;
  for (int depth = 0; depth <= 126; ++depth) path += "S/";
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%sv", path.c_str()), "1");

  // A section at depth 127 has no parent slot for its children: a depth error.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  EXPECT_EQ(Load(text + std::string(127, '.') + "T\n" + std::string(128, '.') + "w=1\n"), 128);
  EXPECT_EQ(HiveGetString(hive_, nullptr, "%sv", path.c_str()), nullptr);
  EXPECT_NE(HiveFindSection(hive_, nullptr, "%s", path.substr(0, path.size() - 1).c_str()), nullptr);
}

TEST_F(HiveLoadTest, IncludedSectionsCountTowardTheDepthLimit) {
  // An include at depth 100 puts the included file's depth 0 at 100: its
  // sections may go 26 levels deeper, and the one beyond ends that file
  // (unreported, as a depth error in an include is) while the includer
  // goes on.
  std::string outer, inner;
  for (int depth = 0; depth < 100; ++depth) outer += std::string(depth, '.') + "S\n";
  outer += std::string(100, '.') + "#include inner.hive\n" + std::string(100, '.') + "after=1\n";
  for (int depth = 0; depth <= 26; ++depth) inner += std::string(depth, '.') + "T\n";
  inner += std::string(27, '.') + "v=1\n" + std::string(27, '.') + "Deeper\n" + "not=read\n";
  Write("inner.hive", inner);
  EXPECT_EQ(Load(outer), 0);

  std::string path;
  for (int depth = 0; depth < 100; ++depth) path += "S/";
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%safter", path.c_str()), "1");
  EXPECT_EQ(HiveGetString(hive_, nullptr, "%snot", path.c_str()), nullptr);
  for (int depth = 0; depth <= 26; ++depth) path += "T/";
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%sv", path.c_str()), "1");
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "%sDeeper", path.c_str()), nullptr);

  // What was read saves to a file that reads back whole.
  std::string saved = (dir_ / "saved.hive").string();
  ASSERT_EQ(HiveSave(hive_, saved.c_str()), 0);
  Hive again;
  ASSERT_EQ(HiveCreate(&again), 1);
  EXPECT_EQ(HiveLoad(again, saved.c_str()), 0);
  EXPECT_STREQ(HiveGetString(again, nullptr, "%sv", path.c_str()), "1");
  HiveFree(again);
}

TEST_F(HiveLoadTest, IncludesReadIntoTheParentWithTheirOwnCounts) {
  // The included file counts its own lines and depths from 0; its depth
  // error is not reported and what it gave before stays.
  Write("inc.hive", "Fix=1\nSub\n...bad=1\nnot=read\n");
  Write("sub/other.hive", "Other=2\n");
  EXPECT_EQ(Load("A\n.#include inc.hive\n.after=1\n"
                 "B\n.#includesub/other.hive\n"
                 ".#include missing.hive\n"
                 ".#include\n"
                 ".still=3\n"
                 "#include sub/other.hive\n"
                 "C\n.#include inc.hive\n..d=1\n"),
            12);
  EXPECT_EQ(Dump(hive_),
            "/A/\n/A/Fix=1\n/A/after=1\n/A/Sub/\n"
            "/C/\n/C/Fix=1\n/C/Sub/\n"
            "/Other=2\n"
            "/B/\n/B/Other=2\n/B/still=3\n");
}

TEST_F(HiveLoadTest, IncludePathsUseBackslashAsSeparator) {
  Write("sub/other.hive", "Other=2\n");
  EXPECT_EQ(Load("#include sub\\other.hive\n"), 0);
  EXPECT_EQ(Dump(hive_), "/Other=2\n");
}

TEST_F(HiveLoadTest, SelfIncludesEnd) {
  // Directly, twice per file, so a plain depth bound alone would read it
  // 2^16 times.
  Write("self.hive", "S\n.#include self.hive\n.#include self.hive\n.v=1\n");
  EXPECT_EQ(HiveLoad(hive_, "self.hive"), 0);
  EXPECT_EQ(Dump(hive_), "/S/\n/S/v=1\n");

  // Through another file, and spelled differently from the outermost: the
  // cycle ends at the first spelling met again.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  Write("ping.hive", "P\n.#include ./pong.hive\n");
  Write("pong.hive", "Q\n.#include ./ping.hive\n");
  EXPECT_EQ(HiveLoad(hive_, "ping.hive"), 0);
  EXPECT_EQ(Dump(hive_), "/P/\n/P/Q/\n/P/Q/P/\n");
}

TEST_F(HiveLoadTest, IncludesNestSixteenLevels) {
  for (int i = 0; i < 20; ++i)
    Write("f" + std::to_string(i) + ".hive",
          "v" + std::to_string(i) + "=1\n#include f" + std::to_string(i + 1) + ".hive\n");
  EXPECT_EQ(HiveLoad(hive_, "f0.hive"), 0);
  for (int i = 0; i <= 16; ++i) EXPECT_STREQ(HiveGetString(hive_, nullptr, "v%d", i), "1") << i;
  EXPECT_EQ(HiveGetString(hive_, nullptr, "v17"), nullptr);
}

// A manifest that the product's own account may write must not make a
// reader take in another file: include lines are counted, never followed,
// and are no entries themselves. Everything else reads as with HiveLoad,
// line numbers of a depth error included.
TEST_F(HiveLoadTest, WithoutIncludesNothingElseIsRead) {
  Write("secret.hive", "Secret=1\nS\n.x=2\n");
  const std::string text = "A\n.#include secret.hive\n.after=1\n#include secret.hive\nB\n.#include missing\n.v=2\n";
  int skipped = -1;
  EXPECT_EQ(HiveLoadWithoutIncludes(hive_, Write("in.hive", text).c_str(), &skipped), 0);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(Dump(hive_), "/A/\n/A/after=1\n/B/\n/B/v=2\n");

  const std::string damaged = "A\n.#include secret.hive\n..deep=1\n";
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  int with_includes = Load(damaged);
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  EXPECT_EQ(HiveLoadWithoutIncludes(hive_, Write("in.hive", damaged).c_str(), &skipped), with_includes);
  EXPECT_EQ(with_includes, 3);
  EXPECT_EQ(skipped, 1);

  EXPECT_EQ(HiveLoadWithoutIncludes(hive_, Write("plain.hive", "P=1\n").c_str(), &skipped), 0);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(HiveLoadWithoutIncludes(hive_, (dir_ / "missing.hive").string().c_str(), &skipped), -1);
  EXPECT_EQ(skipped, 0);
}

TEST_F(HiveLoadTest, OneReadingOpensAtMost256IncludedFiles) {
  std::string text;
  for (int i = 1; i <= 300; ++i) {
    Write("x" + std::to_string(i) + ".hive", "x" + std::to_string(i) + "=1\n");
    text += "#include x" + std::to_string(i) + ".hive\n";
  }
  EXPECT_EQ(Load(text + "after=1\n"), 0);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "x256"), "1");
  EXPECT_EQ(HiveGetString(hive_, nullptr, "x257"), nullptr);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "after"), "1");
}

// Counts the files opened.
class OpenCountingPlatform : public FakePlatform {
 public:
  int opens = 0;
  FILE* FileOpen(const char* path, const char* mode) override {
    ++opens;
    return FakePlatform::FileOpen(path, mode);
  }
};

TEST_F(HiveLoadTest, SpellingsOfOneFileDoNotMultiplyTheReads) {
  // Each spelling of the file is new to the chain, so every reading of it
  // included it again under each spelling not yet in the chain: 16 lines
  // made some 10^13 readings.
  std::string text = "S=1\n";
  for (int slashes = 1; slashes <= 16; ++slashes) text += "#include ." + std::string(slashes, '/') + "self.hive\n";
  Write("self.hive", text);
  OpenCountingPlatform platform;
  SetPlatform(&platform);
  int result = HiveLoad(hive_, "self.hive");
  SetPlatform(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(platform.opens, 1 + 256);
  EXPECT_EQ(Dump(hive_), "/S=1\n");
}

TEST_F(HiveLoadTest, LoadMergesIntoExistingContent) {
  HiveSetString(hive_, nullptr, "old", "/Product/Version");
  HiveSetString(hive_, nullptr, "kept", "/Product/LongName");
  EXPECT_EQ(Load("Product\n.Version=new\n.Extra\n"), 0);
  EXPECT_EQ(Dump(hive_), "/Product/\n/Product/Version=new\n/Product/Extra/\n/Product/LongName=kept\n");
}

TEST_F(HiveLoadTest, UnopenableFileLeavesHiveUnchanged) {
  HiveSetString(hive_, nullptr, "1", "/x");
  EXPECT_EQ(HiveLoad(hive_, "does-not-exist.hive"), -1);
  std::string path = Write("denied.hive", "y=2\n");
  {
    ScopedFakePlatform fake;
    fake->fail_open.insert(path);
    EXPECT_EQ(HiveLoad(hive_, path.c_str()), -1);
  }
  EXPECT_EQ(Dump(hive_), "/x=1\n");
  EXPECT_EQ(HiveLoad(nullptr, path.c_str()), -1);
}

#if !defined(_WIN32)
TEST_F(HiveLoadTest, ReadErrorIsNotTakenForTheEnd) {
  // A directory opens for reading on POSIX but cannot be read: reporting
  // that as a complete load would let a caller save an empty hive over it.
  fs::create_directories(dir_ / "adir");
  EXPECT_EQ(HiveLoad(hive_, (dir_ / "adir").c_str()), 1);
  EXPECT_EQ(Dump(hive_), "");
}

TEST_F(HiveLoadTest, NullPathReadsStandardInput) {
  std::string path = Write("stdin.hive", "A\n.b=1\n");
  int saved = dup(0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  clearerr(stdin);
  int result = HiveLoad(hive_, nullptr);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Dump(hive_), "/A/\n/A/b=1\n");
}
#endif

// A sample with every construct of the format: cut at every length, and
// with single bytes changed, it loads or fails cleanly.
const char kSample[] =
    "Product\r\n"
    ".LongName = Example Server\n"
    ".Detection\n"
    ". . Windows\n"
    "...VersionMatch=\"7.1.*\"\n"
    "...RegKey=SOFTWARE\\Example\\InstallDir\n"
    "\n"
    "Patch\n"
    ".Name=\"\n"
    ".a\\=b=c\\d\n"
    ".#include extra.hive\n"
    ".Components\n"
    "..core\n"
    "...Revision=7\n"
    "...Files\n"
    "....Win32\n"
    ".....x64\n"
    "......bin\\server.dll=\n"
    "v=1\n"
    "v\n"
    ".dropped=1\n"
    "# note  \n"
    "...x=1\n";

// The line at which the nesting rule of docs/hive-format.md stops a reading
// of text, or 0: a line deeper than one level below the last section line.
// What follows a NUL in a line is not read; includes count on their own; no
// line is long enough to be read in pieces.
int NestingErrorLine(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  int last_section_depth = -1;
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t feed = text.find('\n', at);
    size_t next = feed == std::string::npos ? text.size() : feed + 1;
    std::string line = text.substr(at, next - at);
    at = next;
    ++number;
    line = line.substr(0, line.find('\0'));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    size_t p = 0;
    int depth = 0;
    if (p < line.size() && line[p] == '.')
      for (; p < line.size() && (line[p] == '.' || blank(line[p])); ++p) depth += line[p] == '.';
    if (depth > last_section_depth + 1) return number;
    while (p < line.size() && blank(line[p])) ++p;
    std::string entry = line.substr(p);
    bool value = false;
    for (size_t i = 0; i < entry.size(); ++i) {
      if (entry[i] == '\\') ++i;
      else if (entry[i] == '=') {
        value = true;
        break;
      }
    }
    if (value || entry.empty() || entry.rfind("#include", 0) == 0) continue;
    last_section_depth = depth;
  }
  return 0;
}

TEST_F(HiveLoadTest, CutAndDamagedSamplesLoadOrFailCleanly) {
  Write("extra.hive", "Fix=1\nSub\n.In=\"q\"\n");
  const std::string sample = kSample;
  int lines = 0;
  for (char c : sample) lines += c == '\n';
  // Of the sample, only its last line ("...x=1", under the depth-0 section
  // "# note  ") breaks the nesting rule, and a cut one does from its second
  // dot on.
  const size_t last_line = sample.rfind('\n', sample.size() - 2) + 1;
  for (size_t length = 0; length <= sample.size(); ++length) {
    Hive hive;
    ASSERT_EQ(HiveCreate(&hive), 1);
    int result = HiveLoad(hive, Write("cut.hive", sample.substr(0, length)).c_str());
    EXPECT_EQ(result, length >= last_line + 2 ? lines : 0) << length;
    HiveFree(hive);
  }
  const char replacements[] = {'.', '=', '\\', '"', '\n', '\0'};
  for (size_t at = 0; at < sample.size(); ++at) {
    for (char r : replacements) {
      std::string damaged = sample;
      damaged[at] = r;
      Hive hive;
      ASSERT_EQ(HiveCreate(&hive), 1);
      int result = HiveLoad(hive, Write("damaged.hive", damaged).c_str());
      EXPECT_EQ(result, NestingErrorLine(damaged)) << at << " " << static_cast<int>(r);
      HiveFree(hive);
    }
  }
  // The whole sample: the depth error in its last line.
  EXPECT_EQ(HiveLoad(hive_, Write("whole.hive", sample).c_str()), lines);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Patch/Sub/In"), "q");
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 0, "/Patch/Components/core/Revision"), 7);
  // The backslash takes the 's': the file name is one path component.
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Patch/Components/core/Files/Win32/x64/%s", "bin\\server.dll"), "");
  EXPECT_NE(HiveFindChildSection(hive_, nullptr, "# note  "), nullptr);
}

}  // namespace
