/*
 * Checks HiveSave by the text it writes, by what HiveLoad makes of that text, and by what is left
 * on disk after failures injected through a fake platform. The fixture holds one live hive and a
 * scratch directory: a test fills the hive, saves it there, then compares the file's text, a dump
 * of the reloaded hive or the names in the directory. The writer escapes nothing, so several round
 * trips expect a hive that differs from the one saved. The last tests cover path forms, standard
 * output and files cut short.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

class HiveSaveTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HiveCreate(&hive_), 1);
  }
  void TearDown() override { HiveFree(hive_); }

  std::string PathOf(const std::string& name) { return (dir_ / name).string(); }
  // What a directory holds, so that a temporary left behind shows.
  std::set<std::string> Names(const std::string& sub = "") {
    std::set<std::string> names;
    // Not recursive, and only file names are kept. With an empty sub the path is dir_ itself.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / sub))
      names.insert(entry.path().filename().string());
    return names;
  }
  // Saves, then reads the file into a fresh hive that replaces the current one.
  int SaveAndReload(std::string* text = nullptr) {
    // The old hive is freed on the way, so section handles taken before this call are dead
    // afterwards; go on from the new hive_. The result is HiveLoad's, while a failed save is
    // reported here.
    std::string path = PathOf("round.hive");
    EXPECT_EQ(HiveSave(hive_, path.c_str()), 0);
    if (text) *text = ReadFile(path);
    HiveFree(hive_);
    EXPECT_EQ(HiveCreate(&hive_), 1);
    return HiveLoad(hive_, path.c_str());
  }
  std::string SavedText() {
    // Leaves saved.hive in the scratch directory, where Names() would list it.
    std::string path = PathOf("saved.hive");
    EXPECT_EQ(HiveSave(hive_, path.c_str()), 0);
    return ReadFile(path);
  }

  Hive hive_ = nullptr;
  TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
};

TEST_F(HiveSaveTest, WritesTheFixedForm) {
  HiveSetString(hive_, nullptr, "Example Server", "/Product/LongName");
  HiveSetString(hive_, nullptr, "7.1.*", "/Product/Detection/Windows/VersionMatch");
  HiveSetString(hive_, nullptr, "Fix 3", "/Patch/Name");
  // Children of the root have depth 0 and no dots; each level below adds one, so VersionMatch,
  // three sections down, gets three.
  EXPECT_EQ(SavedText(),
            "Product\n"
            ".LongName=Example Server\n"
            ".Detection\n"
            "..Windows\n"
            "...VersionMatch=7.1.*\n"
            "Patch\n"
            ".Name=Fix 3\n");
}

TEST_F(HiveSaveTest, EmptyThings) {
  // A hive without nodes still yields a file, of zero bytes.
  EXPECT_EQ(SavedText(), "");
  HiveSetString(hive_, nullptr, "text", "/A/B/C");
  EXPECT_EQ(SavedText(), "A\n.B\n..C=text\n");

  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  HiveMakeSection(hive_, nullptr, "/Empty");
  HiveSetString(hive_, nullptr, "", "/Blank");
  std::string text;
  EXPECT_EQ(SaveAndReload(&text), 0);
  // Only the '=' tells an empty value from an empty section: "Blank=" loads as a value, "Empty" as
  // a section.
  EXPECT_EQ(text, "Empty\nBlank=\n");
  EXPECT_EQ(Dump(hive_), "/Empty/\n/Blank=\n");
}

struct RoundTripCase {
  const char* what;
  std::function<void(Hive)> build;
  // 0 when the load reached the end; in the other cases here, the number of the line it stopped
  // at.
  int load_result;
  std::string dump;  // after reading the saved file
};

TEST_F(HiveSaveTest, WriteThenRead) {
  const RoundTripCase cases[] = {
      {"names and texts kept exactly",
       [](Hive h) {
         // The name keeps its backslash, which on loading stops the first '=' from ending the
         // name; the second one does.
         HiveSetString(h, nullptr, "C:\\Program Files\\x", "/Sec  /a\\=b");
         HiveSetChildString(h, nullptr, "say \"hi\"  ", "100%%/x");
         // A leading '#' alone is part of the name. Only a line starting with #include, as in a
         // later case, makes no node.
         HiveSetChildString(h, nullptr, "x=y", "#note");
       },
       0, "/Sec  /\n/Sec  /a\\=b=C:\\Program Files\\x\n/100%/x=say \"hi\"  \n/#note=x=y\n"},
      {"leading blanks of a text", [](Hive h) { HiveSetString(h, nullptr, " \t x", "/v"); }, 0, "/v=x\n"},
      {"leading quotation mark",
       [](Hive h) {
         // The leading mark is dropped on loading whether or not a closing one follows, so both
         // values come back as x.
         HiveSetString(h, nullptr, "\"x\"", "/a");
         HiveSetString(h, nullptr, "\"x", "/b");
       },
       0, "/a=x\n/b=x\n"},
      {"carriage return at the end", [](Hive h) { HiveSetString(h, nullptr, "x\r", "/v"); }, 0, "/v=x\n"},
      {"line feed inside", [](Hive h) { HiveSetString(h, nullptr, "a\nb=c", "/v"); }, 0, "/v=a\n/b=c\n"},
      {"value name with trailing blanks", [](Hive h) { HiveSetString(h, nullptr, "x", "/v \t"); }, 0, "/v=x\n"},
      {"value name with =", [](Hive h) { HiveSetChildString(h, nullptr, "c", "a=b"); }, 0, "/a=b=c\n"},
      {"section name with =", [](Hive h) { HiveSetString(h, HiveMakeChildSection(h, nullptr, "a=b"), "1", "x"); },
       2, "/a=b\n"},
      {"name starting with a dot", [](Hive h) { HiveSetChildString(h, nullptr, "1", ".v"); }, 1, ""},
      {"name starting with a blank", [](Hive h) { HiveSetChildString(h, nullptr, "1", " v"); }, 0, "/v=1\n"},
      {"name starting with #include",
       [](Hive h) { HiveSetChildString(h, nullptr, "1", "#include nowhere.hive"); }, 0, ""},
      {"empty name", [](Hive h) { HiveSetString(h, nullptr, "1", "/S/"); }, 0, "/S/\n"},
      {"empty-named section", [](Hive h) { HiveSetString(h, nullptr, "1", "/S//x"); }, 3, "/S/\n"},
      {"line longer than 1022",
       [](Hive h) { HiveSetString(h, nullptr, (std::string(1020, 'x') + "tail").c_str(), "/v"); }, 0,
       "/v=" + std::string(1020, 'x') + "\n/tail/\n"},
  };
  for (const RoundTripCase& c : cases) {
    // Each case needs a hive of its own, since the reload of the case before left its nodes in
    // hive_.
    HiveFree(hive_);
    ASSERT_EQ(HiveCreate(&hive_), 1);
    c.build(hive_);
    EXPECT_EQ(SaveAndReload(), c.load_result) << c.what;
    EXPECT_EQ(Dump(hive_), c.dump) << c.what;
  }
}

TEST_F(HiveSaveTest, ChildOrderAlternatesAcrossLoadAndSave) {
  for (const char* name : {"A", "B", "C"}) HiveSetString(hive_, nullptr, "1", "/S/%s", name);
  std::string text;
  // Iteration gives the first child, then the next ones newest first. A, B, C is therefore written
  // as A, C, B; loading adds them in that order, and the next save gives A, B, C again.
  for (const char* expected : {"S\n.A=1\n.C=1\n.B=1\n", "S\n.A=1\n.B=1\n.C=1\n", "S\n.A=1\n.C=1\n.B=1\n"}) {
    EXPECT_EQ(SaveAndReload(&text), 0);
    EXPECT_EQ(text, expected);
  }

  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  // Six children reach a third block: A alone, B to E reversed, then F. The swap happens inside
  // the middle block, so A and F keep their places in all three saves.
  for (const char* name : {"A", "B", "C", "D", "E", "F"}) HiveSetChildString(hive_, nullptr, "", "%s", name);
  EXPECT_EQ(SaveAndReload(&text), 0);
  EXPECT_EQ(text, "A=\nE=\nD=\nC=\nB=\nF=\n");
  EXPECT_EQ(SaveAndReload(&text), 0);
  EXPECT_EQ(text, "A=\nB=\nC=\nD=\nE=\nF=\n");
  EXPECT_EQ(SaveAndReload(&text), 0);
  EXPECT_EQ(text, "A=\nE=\nD=\nC=\nB=\nF=\n");

  // Two children keep their order.
  HiveFree(hive_);
  ASSERT_EQ(HiveCreate(&hive_), 1);
  HiveSetString(hive_, nullptr, "1", "/X");
  HiveSetString(hive_, nullptr, "2", "/Y");
  EXPECT_EQ(SaveAndReload(&text), 0);
  EXPECT_EQ(SaveAndReload(&text), 0);
  EXPECT_EQ(text, "X=1\nY=2\n");
}

// Must stay well above the writer's 32 KB buffer. The 1200 revisions take 55 bytes each, and with
// the component lines the text comes to about 74 KB, so the buffer is flushed three times. With a
// smaller hive the failure set for the second write would never happen.
void BuildLargeHive(Hive hive) {
  for (int c = 0; c < 400; ++c)
    for (int r = 1; r <= 3; ++r) {
      HiveSetInt(hive, nullptr, 1, "/Components/comp%d/Revisions/%d/RefCount", c, r);
      HiveSetString(hive, nullptr, "bin\\x.dll", "/Components/comp%d/Revisions/%d/Files/bin\\x.dll", c, r);
    }
}

TEST_F(HiveSaveTest, FailedSaveKeepsThePreviousFile) {
  const std::string path = PathOf("manifest.hive");
  BuildLargeHive(hive_);

  struct Failure {
    const char* what;
    std::function<void(FakePlatform&)> arm;
  } failures[] = {
      {"first write", [](FakePlatform& f) { f.fail_write_at = 1; }},
      {"a later write", [](FakePlatform& f) { f.fail_write_at = 2; }},
      {"flush", [](FakePlatform& f) { f.fail_flush = 1; }},
      {"sync", [](FakePlatform& f) { f.fail_sync = 1; }},
      {"creation of the temporary file", [](FakePlatform& f) { f.fail_create = 1; }},
      {"rename over the old file", [](FakePlatform& f) { f.fail_replace = 1; }},
  };
  for (const Failure& failure : failures) {
    // The old file is put back for each failure, and the fake lives for one round only, so no
    // switch carries over to the next.
    WriteFile(path, "Old\n.kept=1\n");
    ScopedFakePlatform fake;
    failure.arm(*fake);
    EXPECT_EQ(HiveSave(hive_, path.c_str()), -1) << failure.what;
    EXPECT_EQ(ReadFile(path), "Old\n.kept=1\n") << failure.what;
    // Any second name here would be a temporary file that the failed save did not remove.
    EXPECT_EQ(Names(), std::set<std::string>{"manifest.hive"}) << failure.what;
  }

  // The new file in place is not enough while its name may still be lost.
  {
    ScopedFakePlatform fake;
    fake->fail_directory_sync = 1;
    // The text is not compared this time: the directory is synced after the replacement, so -1
    // here does not promise the old contents.
    EXPECT_EQ(HiveSave(hive_, path.c_str()), -1);
    EXPECT_EQ(Names(), std::set<std::string>{"manifest.hive"});
  }

  // The same save succeeds without a failure, in several writes.
  WriteFile(path, "Old\n.kept=1\n");
  ScopedFakePlatform fake;
  EXPECT_EQ(HiveSave(hive_, path.c_str()), 0);
  EXPECT_GT(fake->writes, 1);
  // Exactly one directory is synced, the one that holds the file.
  EXPECT_EQ(fake->directory_syncs, std::vector<std::string>{dir_.string()});
  EXPECT_EQ(Names(), std::set<std::string>{"manifest.hive"});
  Hive back;
  ASSERT_EQ(HiveCreate(&back), 1);
  EXPECT_EQ(HiveLoad(back, path.c_str()), 0);
  // This value belongs to the last component and revision built, so a file missing a buffer in
  // between or at the end would be noticed.
  EXPECT_EQ(HiveGetInt(back, nullptr, 0, "/Components/comp399/Revisions/3/RefCount"), 1);
  HiveFree(back);
}

TEST_F(HiveSaveTest, UnwritablePlaceGivesMinusOne) {
  HiveSetString(hive_, nullptr, "1", "/v");
  // Here the save fails at the start, when the temporary file cannot be created beside a path
  // whose directory does not exist.
  EXPECT_EQ(HiveSave(hive_, PathOf("no/such/dir/x.hive").c_str()), -1);

  // The temporary file is written but cannot take the place of a directory.
  fs::create_directories(dir_ / "taken" / "inside");
  EXPECT_EQ(HiveSave(hive_, PathOf("taken").c_str()), -1);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(Names(), std::set<std::string>{"taken"});
}

#if !defined(_WIN32)
TEST_F(HiveSaveTest, BackslashIsADirectorySeparator) {
  fs::create_directories(dir_ / "sub");
  HiveSetString(hive_, nullptr, "1", "/v");
  // Elsewhere than on Windows a backslash is an ordinary character in a file name; taken
  // literally, this path would not put x.hive into sub.
  std::string path = dir_.string() + "\\sub\\x.hive";
  EXPECT_EQ(HiveSave(hive_, path.c_str()), 0);
  EXPECT_EQ(ReadFile((dir_ / "sub" / "x.hive").string()), "v=1\n");
  EXPECT_EQ(Names("sub"), std::set<std::string>{"x.hive"});
}

TEST_F(HiveSaveTest, NullPathWritesStandardOutputAndLeavesItOpen) {
  HiveSetString(hive_, nullptr, "Fix 3", "/Patch/Name");
  std::string path = PathOf("stdout.txt");
  // Empties the stdio buffer first, so that earlier test output does not end up in the file.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  int result = HiveSave(hive_, nullptr);
  // Fails if HiveSave closed stdout. The results are kept in locals and checked only after
  // descriptor 1 is restored, so that failure messages reach the real output.
  int still_open = fputs("after\n", stdout);
  // Must come before the descriptor is switched back, or the buffered text would go to the real
  // output.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(result, 0);
  EXPECT_GE(still_open, 0);
  EXPECT_EQ(ReadFile(path), "Patch\n.Name=Fix 3\nafter\n");
}
#endif

// A saved file cut anywhere is still in the fixed form: it loads to the end.
TEST_F(HiveSaveTest, SavedFileCutAtEveryLengthLoads) {
  HiveSetString(hive_, nullptr, "Example Server", "/Product/LongName");
  HiveSetString(hive_, nullptr, "SOFTWARE\\Example", "/Product/Detection/Windows/RegKey");
  HiveSetInt(hive_, nullptr, 7, "/Components/core/CurrentRevision");
  HiveSetInt(hive_, nullptr, 2, "/Components/core/Revisions/7/RefCount");
  HiveSetString(hive_, nullptr, "bin\\server.dll", "/Components/core/Revisions/7/Files/bin\\server.dll");
  HiveMakeSection(hive_, nullptr, "/Patches/Base/Uses");
  HiveSetInt(hive_, nullptr, 7, "/Patches/Fix 3/Uses/core");
  const std::string text = SavedText();
  const std::string cut_path = PathOf("cut.hive");
  // Runs from the empty file to the whole text, both included. A cut inside a name simply gives a
  // shorter one, "Prod" for "Product", so a result of 0 from HiveLoad does not show that a file is
  // complete.
  for (size_t length = 0; length <= text.size(); ++length) {
    WriteFile(cut_path, text.substr(0, length));
    Hive hive;
    ASSERT_EQ(HiveCreate(&hive), 1);
    EXPECT_EQ(HiveLoad(hive, cut_path.c_str()), 0) << length;
    HiveFree(hive);
  }
  EXPECT_EQ(SaveAndReload(), 0);
  // The backslash in the name comes through save and load unchanged, and the lookup has to spell
  // it the same way.
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Components/core/Revisions/7/Files/%s", "bin\\server.dll"),
               "bin\\server.dll");
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 0, "/Components/core/Revisions/7/RefCount"), 2);
  // A section without children has a line of its own, so it survives too.
  EXPECT_NE(HiveFindSection(hive_, nullptr, "/Patches/Base/Uses"), nullptr);
}

}  // namespace
