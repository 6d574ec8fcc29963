/*
 * Tests how a patch's script lists are run: the order of the entries, the replacement of the
 * directory tokens, the choice of the working directory, and what is logged, shown and returned. A
 * fixture test writes entries into a fresh hive, calls RunScripts or RunDetectionScripts, and then
 * compares the captured log and dialogue. ScriptTokensTest puts a fake platform behind those
 * calls, so that commands and directories can be seen without starting a process; RealScriptsTest
 * starts a helper program and reads the record it leaves. ScriptNameAfter and SubstituteDirTokens
 * are tested on plain tables, without a hive.
 */
#include "patch/scripts.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/streams.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "platform/platform_fake.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The frame the dialogue puts around a text. The text keeps its own newline inside the quotes, so
// a message that ends in a newline has the closing "'>" on a line of its own.
std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>\n"; }

// A spec hive to fill with script lists, with the log and the dialogue
// captured.
class ScriptsTest : public ::testing::Test {
 protected:
  // The streams are redirected before the test body runs, so that what is logged or shown lands in
  // the temporary files. Nothing is written to in_, so a read from it meets the end of the file.
  void SetUp() override {
    ASSERT_EQ(HiveCreate(&spec_), 1);
    log_ = tmpfile();
    in_ = tmpfile();
    out_ = tmpfile();
    LogSetStream(log_);
    FrontEndSetStreams(in_, out_);
  }
  // Both modules get a null stream before the files are closed; otherwise they would be left with
  // a pointer to a closed FILE.
  void TearDown() override {
    LogSetStream(nullptr);
    FrontEndSetStreams(nullptr, nullptr);
    fclose(log_);
    fclose(in_);
    fclose(out_);
    HiveFree(spec_);
  }

  // Makes the list section for the component and kind, then stores the command under the entry's
  // name. Calls with the same component and kind add to one list. A failing ASSERT in here leaves
  // only this helper, not the test that called it.
  void AddScript(const char* component, const char* kind, const char* entry, const std::string& command) {
    HiveSection list = HiveMakeSection(spec_, nullptr, kSpecComponentScripts, component, kind);
    ASSERT_NE(list, nullptr);
    // The name goes through "%s" so that a percent sign in it is not read as a format.
    HiveSetChildString(spec_, list, command.c_str(), "%s", entry);
  }
  // Puts a section where a command is expected: an entry that has a name to sort by but no string
  // to run.
  void AddSection(const char* component, const char* kind, const char* entry) {
    HiveSection list = HiveMakeSection(spec_, nullptr, kSpecComponentScripts, component, kind);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(HiveMakeChildSection(spec_, list, "%s", entry), nullptr);
  }

  // Gives what was written since SetUp, not just the last call's share: a test that runs two lists
  // compares both in one string.
  std::string Log() { return ReadAll(log_); }
  std::string Dialogue() { return ReadAll(out_); }

  Hive spec_ = nullptr;
  FILE* log_ = nullptr;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Length decides first, so "10" comes after "9" and "ab" after "z". Names of equal length are
// compared byte by byte as signed values: "\x80" is -128 and stands before "a" (97), and "\xff" is
// -1 and comes after "\x80". Equal names give 0, so neither counts as the later one.
TEST(ScriptNameAfterTest, LongerNamesLaterThenSignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int after;
  } cases[] = {
      {"10", "9", 1},  {"9", "10", 0},     {"2", "1", 1},      {"1", "2", 0},  {"a", "B", 1},
      {"B", "a", 0},   {"a", "a", 0},      {"", "", 0},        {"ab", "z", 1}, {"z", "ab", 0},
      {"a", "", 1},    {"\x80", "a", 0},   {"a", "\x80", 1},   {"\xff", "\x80", 1},
      {"x1", "x0", 1}, {"x0", "x1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptNameAfter(c.a, c.b), c.after) << "[" << c.a << "] [" << c.b << "]";
}

// Gives the output 16 spare bytes of 'Z' behind the allowed size; one that has changed shows a
// write past the end. The result of SubstituteDirTokens is dropped here, so tests that need it
// call the function directly.
std::string Substitute(const std::string& command, const std::string& install, const std::string& support,
                       int size = 1024) {
  std::vector<char> out(static_cast<size_t>(size) + 16, 'Z');
  SubstituteDirTokens(command.c_str(), install.c_str(), support.c_str(), out.data(), size);
  for (size_t i = static_cast<size_t>(size); i < out.size(); ++i) EXPECT_EQ(out[i], 'Z') << "written past the size";
  return out.data();
}

// A token is matched exactly, case included, but needs no word boundary: in "$$INSTALLDIRR" the
// first dollar and the last R stay, which gives "$IR" for the directory "I". An empty directory
// just removes the token.
TEST(SubstituteDirTokensTest, ReplacesEveryTokenOnce) {
  struct Case {
    const char* command;
    const char* install;
    const char* support;
    const char* result;
  } cases[] = {
      {"cmd /c copy $SUPPORTDIR\\a.ini $INSTALLDIR", "C:\\Prod", "D:\\Patch", "cmd /c copy D:\\Patch\\a.ini C:\\Prod"},
      {"$INSTALLDIR;$INSTALLDIR;$SUPPORTDIR", "I", "S", "I;I;S"},
      {"$INSTALLDIR$SUPPORTDIR$INSTALLDIR", "I", "S", "ISI"},
      {"no tokens", "I", "S", "no tokens"},
      {"$INSTALLDI $SUPPORTDI", "I", "S", "$INSTALLDI $SUPPORTDI"},
      {"$installdir $SupportDir", "I", "S", "$installdir $SupportDir"},
      {"$$INSTALLDIRR", "I", "S", "$IR"},
      // What a replacement brings in is not replaced again.
      {"$INSTALLDIR\\a $SUPPORTDIR", "C:\\$SUPPORTDIR", "D:\\Patch", "C:\\$SUPPORTDIR\\a D:\\Patch"},
      {"$SUPPORTDIR $INSTALLDIR", "$SUPPORTDIR", "$INSTALLDIR", "$INSTALLDIR $SUPPORTDIR"},
      {"x $INSTALLDIR y", "", "S", "x  y"},
      {"", "I", "S", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Substitute(c.command, c.install, c.support), c.result) << c.command;
}

// The size of 1024 counts the terminating null. A replacement that does not fit is dropped whole,
// not cut: 1000 letters and a directory of 30 make 1030, so the token vanishes and "tail" moves up
// behind the letters. The one-letter support directory still fits there, as character 1001.
TEST(SubstituteDirTokensTest, StaysWithin1023Characters) {
  std::string a1000(1000, 'a');
  // The replacement would reach 1024: it is left out, the text after it kept.
  EXPECT_EQ(Substitute(a1000 + "$INSTALLDIR" + "tail", std::string(30, 'i'), "S"), a1000 + "tail");
  // Tokens in the kept text are still replaced where they fit.
  EXPECT_EQ(Substitute(a1000 + "$INSTALLDIR" + "$SUPPORTDIR!", std::string(30, 'i'), "S"), a1000 + "S!");
  // The text after the token would not fit behind the replacement: it goes.
  EXPECT_EQ(Substitute("$INSTALLDIR" + std::string(1000, 'k'), std::string(100, 'i'), "S"), std::string(100, 'i'));
  // Exactly 1023 characters fit.
  EXPECT_EQ(Substitute(std::string(1012, 'a') + "$INSTALLDIR", "12345678901", "S"),
            std::string(1012, 'a') + "12345678901");
  // One character more than the case above: 1012 + 12 = 1024 leaves no room for the null, so the
  // token goes and nothing takes its place.
  EXPECT_EQ(Substitute(std::string(1012, 'a') + "$INSTALLDIR", "123456789012", "S"), std::string(1012, 'a'));
  // A command longer than the output is cut first.
  std::string cut = Substitute(std::string(1500, 'c'), "I", "S");
  EXPECT_EQ(cut, std::string(1023, 'c'));
  // A smaller output is respected as well.
  EXPECT_EQ(Substitute("ab $INSTALLDIR cd", "C:\\Prod", "S", 12), "ab $INSTALL");  // no token left
  // With size 16 there is room for 15 characters. The directory here has 12, and " x" brings the
  // line to 14. The one in the next case has 15 and fills the room alone, so the text behind it is
  // dropped.
  EXPECT_EQ(Substitute("$INSTALLDIR x", "C:\\Prod\\Long", "S", 16), "C:\\Prod\\Long x");
  EXPECT_EQ(Substitute("$INSTALLDIR x", "C:\\Prod\\Longer1", "S", 16), "C:\\Prod\\Longer1");
  // Only the null fits, so the command is cut to nothing before a token could be found in it.
  EXPECT_EQ(Substitute("$INSTALLDIR", "C:\\Prod", "S", 1), "");
}

// A directory with a blank or a tab is quoted with the word it stands in, so
// that the child gets it as one argument; without one nothing changes.
TEST(SubstituteDirTokensTest, QuotesDirectoriesWithBlanks) {
  // The marks go around the whole word, so text attached to the token, such as "--dir=" or
  // "\conf", ends up inside them. A word that already stands in marks gets no second pair. A
  // backslash just before the closing mark is doubled, because a single one would escape the mark
  // when Windows splits the line into arguments.
  struct Case {
    const char* command;
    const char* install;
    const char* support;
    const char* result;
  } cases[] = {
      {"scripts\\pre.sh core $INSTALLDIR", "C:\\Program Files\\P", "D:\\Patch",
       "scripts\\pre.sh core \"C:\\Program Files\\P\""},
      {"$SUPPORTDIR\\tools\\reg.exe $INSTALLDIR\\conf", "C:\\Prod", "D:\\My Patch",
       "\"D:\\My Patch\\tools\\reg.exe\" C:\\Prod\\conf"},
      {"reg.exe \"$INSTALLDIR\\conf\" -q", "C:\\P Q", "S", "reg.exe \"C:\\P Q\\conf\" -q"},
      {"reg.exe --dir=$INSTALLDIR\\", "C:\\P\tQ", "S", "reg.exe \"--dir=C:\\P\tQ\\\\\""},
      {"cmd /c copy $SUPPORTDIR\\a.ini $INSTALLDIR", "C:\\Prod", "D:\\Patch", "cmd /c copy D:\\Patch\\a.ini C:\\Prod"},
  };
  for (const Case& c : cases) EXPECT_EQ(Substitute(c.command, c.install, c.support), c.result) << c.command;

  char out[1024];
  // The result is 0, for failure, when the directory itself holds a quotation mark, and likewise
  // when the word around the token has marks further in, as the next case shows.
  EXPECT_EQ(SubstituteDirTokens("x $INSTALLDIR", "C:\\a \"b", "S", out, sizeof out), 0);
  EXPECT_EQ(SubstituteDirTokens("x $INSTALLDIR\\\"y\"", "C:\\a b", "S", out, sizeof out), 0);
  // The marks must fit as well: a cut command line is not run.
  EXPECT_EQ(SubstituteDirTokens("$INSTALLDIR", "C:\\a b cd", "S", out, 12), 1);
  // The directory has 9 characters; two marks and the null make exactly 12. The next one has 10,
  // would need 13, and so gives 0.
  EXPECT_STREQ(out, "\"C:\\a b cd\"");
  EXPECT_EQ(SubstituteDirTokens("$INSTALLDIR", "C:\\a b cde", "S", out, 12), 0);
}

// The three directory-token examples, with the processes faked: the command
// and the directory that reach the platform, and kelvane's own current
// directory while the child starts.
class ScriptTokensTest : public ScriptsTest {
 protected:
  // One start as the platform saw it: work_dir is the directory handed over for the child, current
  // is kelvane's own at that moment. The tests expect the two to be the same during a start. The
  // defaulted comparison lets whole vectors be checked at once.
  struct Started {
    std::string command, work_dir, current;
    bool operator==(const Started&) const = default;
  };
  void SetUp() override {
    // The override hides the base version, which has to be called by hand; without it there would
    // be neither a hive nor captured streams.
    ScriptsTest::SetUp();
    // The current directory serves as the support directory: the tests below expect D:\Patch
    // wherever $SUPPORTDIR is replaced or chosen.
    fake_->current_directory = "D:\\Patch";
    fake_->on_start_and_wait = [this](const char* command, const char* work_dir, uint32_t* exit_code) {
      // A null directory is recorded as "(none)", since a std::string must not be built from a
      // null pointer.
      started_.push_back({command, work_dir ? work_dir : "(none)", fake_->current_directory});
      *exit_code = 0;
      return true;
    };
  }
  ScopedFakePlatform fake_;
  std::vector<Started> started_;
};

TEST_F(ScriptTokensTest, InstallDirPrefixChoosesTheInstallationDirectory) {
  // A token at the head of the command is not replaced but removed together with its backslash,
  // and its directory becomes the working directory: "bin\fix.cmd -q" is started in C:\Prod.
  AddScript("core", kScriptPreInstall, "1", "$INSTALLDIR\\bin\\fix.cmd -q");
  // Starts at 9 so that a 0 afterwards must have been written by the call.
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 1);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(Log(), "Executing PreInstall scripts.\nExecuting script bin\\fix.cmd -q in directory C:\\Prod.\n");
  EXPECT_EQ(started_, (std::vector<Started>{{"bin\\fix.cmd -q", "C:\\Prod", "C:\\Prod"}}));
  // During the start the current directory was C:\Prod; afterwards the old one has to be back.
  EXPECT_EQ(fake_->current_directory, "D:\\Patch");
  EXPECT_EQ(Dialogue(), "");
}

TEST_F(ScriptTokensTest, SupportDirPrefixChoosesTheSupportDirectory) {
  // The prefix outranks the directory the caller passes as fourth argument: that is C:\Prod, yet
  // the child runs in D:\Patch. The second token is not at the head, so it is replaced as text.
  AddScript("core", kScriptPostInstall, "1", "$SUPPORTDIR\\tools\\reg.exe $INSTALLDIR\\conf");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", "C:\\Prod", kScriptPostInstall, &exit_code), 1);
  EXPECT_EQ(Log(),
            "Executing PostInstall scripts.\n"
            "Executing script tools\\reg.exe C:\\Prod\\conf in directory D:\\Patch.\n");
  EXPECT_EQ(started_, (std::vector<Started>{{"tools\\reg.exe C:\\Prod\\conf", "D:\\Patch", "D:\\Patch"}}));
}

TEST_F(ScriptTokensTest, TokensInsideTheCommandAreReplacedAndChooseNoDirectory) {
  AddScript("core", kScriptPreInstall, "1", "cmd /c copy $SUPPORTDIR\\a.ini $INSTALLDIR");
  AddScript("core", kScriptPostInstall, "1", "cmd /c copy $SUPPORTDIR\\a.ini $INSTALLDIR");
  int exit_code = 9;
  // The fourth argument is the working directory for commands without a prefix, and null stands
  // for the current directory. The same command therefore runs in D:\Patch for the first list and
  // in C:\Prod for the second.
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 1);
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", "C:\\Prod", kScriptPostInstall, &exit_code), 1);
  EXPECT_EQ(Log(),
            "Executing PreInstall scripts.\n"
            "Executing script cmd /c copy D:\\Patch\\a.ini C:\\Prod in directory D:\\Patch.\n"
            "Executing PostInstall scripts.\n"
            "Executing script cmd /c copy D:\\Patch\\a.ini C:\\Prod in directory C:\\Prod.\n");
  EXPECT_EQ(started_, (std::vector<Started>{{"cmd /c copy D:\\Patch\\a.ini C:\\Prod", "D:\\Patch", "D:\\Patch"},
                                            {"cmd /c copy D:\\Patch\\a.ini C:\\Prod", "C:\\Prod", "C:\\Prod"}}));
}

TEST_F(ScriptTokensTest, BothPrefixesDropTheSupportDirectoryWins) {
  // Entry 1 loses $INSTALLDIR first and $SUPPORTDIR next, and the directory chosen last counts. In
  // entry 2 the installation token is not at the head when it is looked for, so it survives as an
  // ordinary token and becomes C:\Prod. The caller's E:\Work is used by neither.
  AddScript("core", kScriptPreInstall, "1", "$INSTALLDIR\\$SUPPORTDIR\\x.exe");
  AddScript("core", kScriptPreInstall, "2", "$SUPPORTDIR\\$INSTALLDIR\\y.exe");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", "E:\\Work", kScriptPreInstall, &exit_code), 1);
  // The second prefix is only looked for after the first one.
  EXPECT_EQ(started_, (std::vector<Started>{{"x.exe", "D:\\Patch", "D:\\Patch"},
                                            {"C:\\Prod\\y.exe", "D:\\Patch", "D:\\Patch"}}));
}

TEST_F(ScriptTokensTest, DirectoryWithABlankReachesTheChildAsOneWord) {
  // Only the word that holds the blank is quoted: "\conf" goes inside the marks, "-q" stays
  // outside and remains an argument of its own.
  AddScript("core", kScriptPostInstall, "1", "$SUPPORTDIR\\tools\\reg.exe $INSTALLDIR\\conf -q");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Program Files\\P", "C:\\Program Files\\P", kScriptPostInstall,
                       &exit_code),
            1);
  EXPECT_EQ(Log(),
            "Executing PostInstall scripts.\n"
            "Executing script tools\\reg.exe \"C:\\Program Files\\P\\conf\" -q in directory D:\\Patch.\n");
  EXPECT_EQ(started_,
            (std::vector<Started>{{"tools\\reg.exe \"C:\\Program Files\\P\\conf\" -q", "D:\\Patch", "D:\\Patch"}}));
}

// A command whose directory cannot be kept one word is not started; it
// fails as one that cannot be started, and the list goes on.
TEST_F(ScriptTokensTest, CommandThatCannotBeQuotedIsNotStarted) {
  AddScript("core", kScriptPreInstall, "1", "reg.exe $INSTALLDIR\\\"x y\"");
  AddScript("core", kScriptPreInstall, "2", "next.exe");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\P Q", nullptr, kScriptPreInstall, &exit_code), 0);
  // The return value above keeps the failure of entry 1, while exit_code belongs to the last
  // command, next.exe. The log line for entry 1 shows the command as written, with its token still
  // in place.
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(Log(),
            "Executing PreInstall scripts.\n"
            "Cannot put the directories into the script command reg.exe $INSTALLDIR\\\"x y\": a directory holds a "
            "quotation mark, or the word it stands in does.\n"
            "Executing script next.exe in directory D:\\Patch.\n");
  EXPECT_EQ(started_, (std::vector<Started>{{"next.exe", "D:\\Patch", "D:\\Patch"}}));
  EXPECT_EQ(Dialogue(), Message("Execution failed (1).\n"));
}

TEST_F(ScriptTokensTest, WithoutInstallationDirectoryCommandsRunAsWritten) {
  // Without an installation directory the token step is left out altogether: even $SUPPORTDIR
  // stays as written although its directory is known, and the prefix chooses no directory.
  AddScript("core", kScriptDetection, "1", "$INSTALLDIR\\check.exe $SUPPORTDIR");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", nullptr, nullptr, kScriptDetection, &exit_code), 1);
  EXPECT_EQ(Log(),
            "Executing Detection scripts.\n"
            "Executing script $INSTALLDIR\\check.exe $SUPPORTDIR in directory D:\\Patch.\n");
  EXPECT_EQ(started_, (std::vector<Started>{{"$INSTALLDIR\\check.exe $SUPPORTDIR", "D:\\Patch", "D:\\Patch"}}));
}

TEST_F(ScriptTokensTest, ExitCodeIsZeroBeforeEveryCommand) {
  AddScript("core", kScriptPreInstall, "1", "first");
  AddScript("core", kScriptPreInstall, "2", "second");
  AddScript("core", kScriptPreInstall, "3", "third");
  int exit_code = 9;
  std::vector<int> seen_before;
  const uint32_t codes[] = {0, 5, 0};
  // Takes the place of the handler from SetUp. Holding exit_code by reference, it can read the
  // caller's variable at the very moment a command starts.
  fake_->on_start_and_wait = [&](const char*, const char*, uint32_t* code) {
    seen_before.push_back(exit_code);
    *code = codes[seen_before.size() - 1];
    return true;
  };
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 0);
  // The third value is the telling one: the second command ended with 5, so the variable must have
  // been set back to 0 before the third one started.
  EXPECT_EQ(seen_before, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(Dialogue(), Message("Execution failed (5).\n"));
}

// Neither a missing kind nor an unknown component is a failure. The variable keeps its 42, so a
// caller cannot take exit_code for a result unless a command ran.
TEST_F(ScriptsTest, MissingListGivesOneWithoutOutput) {
  AddScript("core", kScriptPostInstall, "1", "never");
  int exit_code = 42;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 1);
  EXPECT_EQ(RunScripts(spec_, "other", "C:\\Prod", nullptr, kScriptPostInstall, &exit_code), 1);
  EXPECT_EQ(exit_code, 42);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Dialogue(), "");
}

TEST_F(ScriptsTest, ListsOfTheOtherArchitectureAreNotRun) {
  // Picks the architecture this build is not for. The path below is spelled out in full because
  // AddScript has no parameter for it.
  const char* other = strcmp(kArchSegment, "x64") == 0 ? "x86" : "x64";
  HiveSetString(spec_, nullptr, "never", "/Patch/Components/core/%s/%s/%s/1", kScriptPreInstall, kPlatformSegment,
                other);
  int exit_code = 42;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 1);
  EXPECT_EQ(Log(), "");
}

// The heading is logged as soon as the list exists, even without entries; with no command run,
// exit_code is left alone.
TEST_F(ScriptsTest, EmptyListLogsItsKindOnly) {
  HiveMakeSection(spec_, nullptr, kSpecComponentScripts, "core", kScriptPreInstall);
  int exit_code = 42;
  EXPECT_EQ(RunScripts(spec_, "core", "C:\\Prod", nullptr, kScriptPreInstall, &exit_code), 1);
  EXPECT_EQ(exit_code, 42);
  EXPECT_EQ(Log(), "Executing PreInstall scripts.\n");
}

// A spec without components is a failure here, unlike a missing script list, but it is only logged
// and not shown to the user.
TEST_F(ScriptsTest, RunDetectionScriptsWithoutComponents) {
  EXPECT_EQ(RunDetectionScripts(spec_), 0);
  EXPECT_EQ(Log(), "Missing from spec file: /Patch/Components\n");
  EXPECT_EQ(Dialogue(), "");
}

TEST_F(ScriptsTest, RunDetectionScriptsStopsAtTheFirstFailingComponent) {
  // ScriptsTest has no fake platform of its own, so a test that must not start real processes
  // brings one.
  ScopedFakePlatform fake;
  fake->current_directory = "D:\\Patch";
  std::vector<std::string> started;
  fake->on_start_and_wait = [&](const char* command, const char*, uint32_t* exit_code) {
    started.push_back(command);
    *exit_code = strcmp(command, "fail") == 0 ? 4 : 0;
    return true;
  };
  AddScript("first", kScriptDetection, "1", "fail");
  AddScript("first", kScriptDetection, "2", "after-fail");
  AddScript("second", kScriptDetection, "1", "second-check");
  EXPECT_EQ(RunDetectionScripts(spec_), 0);
  // The failing list runs to its end; the next component's list does not run.
  EXPECT_EQ(started, (std::vector<std::string>{"fail", "after-fail"}));
  EXPECT_EQ(Dialogue(), Message("Execution failed (4).\n"));
}

// Components are taken in the order they were made. One without scripts is passed over without a
// log line and does not count as a failure, and a list of another kind is left alone.
TEST_F(ScriptsTest, RunDetectionScriptsRunsEveryComponentInChildOrder) {
  ScopedFakePlatform fake;
  fake->current_directory = "D:\\Patch";
  std::vector<std::string> started;
  fake->on_start_and_wait = [&](const char* command, const char* work_dir, uint32_t* exit_code) {
    started.push_back(std::string(command) + " in " + work_dir);
    *exit_code = 0;
    return true;
  };
  AddScript("first", kScriptDetection, "1", "$INSTALLDIR\\probe.exe");
  AddScript("first", kScriptPreInstall, "1", "not-a-detection-script");
  HiveMakeSection(spec_, nullptr, kSpecComponent, "middle");  // no scripts at all
  AddScript("last", kScriptDetection, "1", "last-check");
  EXPECT_EQ(RunDetectionScripts(spec_), 1);
  // Detection runs without an installation directory, so $INSTALLDIR reaches the platform as
  // written.
  EXPECT_EQ(started, (std::vector<std::string>{"$INSTALLDIR\\probe.exe in D:\\Patch", "last-check in D:\\Patch"}));
  EXPECT_EQ(Log(),
            "Executing Detection scripts.\n"
            "Executing script $INSTALLDIR\\probe.exe in directory D:\\Patch.\n"
            "Executing Detection scripts.\n"
            "Executing script last-check in directory D:\\Patch.\n");
}

#ifndef _WIN32

// The same with real commands: proc_record notes where it ran and what it
// was given, and ends with the code it is told.
class RealScriptsTest : public ScriptsTest {
 protected:
  void SetUp() override {
    ScriptsTest::SetUp();
    dir_ = scratch_.path();
    record_ = dir_ + "/record";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // No fake is in place here, so the directory the test itself runs in is the support directory,
    // where commands without a prefix run.
    support_ = cwd;
  }

  // Builds the command line from the helper, the file it writes to, the code it is to end with and
  // the tag. Nothing is quoted, so a tag must not hold a blank.
  std::string Record(int code, const std::string& tag) {
    return std::string(KELVANE_HELPER_DIR) + "/proc_record " + record_ + " " + std::to_string(code) + " " + tag;
  }
  // The tags in the order the commands ran.
  std::string Order() {
    std::string order;
    // The tag is the last field of a line, behind the last tab. A line without a tab would be
    // taken whole, since npos + 1 is 0.
    std::istringstream in(ReadBytes(record_));
    std::string line;
    while (std::getline(in, line)) order += (order.empty() ? "" : " ") + line.substr(line.rfind('\t') + 1);
    return order;
  }
  // Commands add their lines to one shared file, so without this the tags of an earlier list would
  // stand before those of the next.
  void ClearRecord() { unlink(record_.c_str()); }

  TempDir scratch_;
  std::string dir_, record_, support_;
};

TEST_F(RealScriptsTest, EntriesRunInNameOrderWhateverTheChildOrder) {
  // The names double as tags, so the record shows the sorted order directly. In the fourth case
  // the one-letter names come first, then a2, then a10, because length decides before letters; B
  // (66) stands before a (97).
  struct Case {
    std::vector<const char*> names;  // in the order the entries are made
    const char* order;
  } cases[] = {
      {{"10", "2", "1"}, "1 2 10"},
      {{"10", "9"}, "9 10"},
      {{"a", "B"}, "B a"},
      {{"b", "a10", "c", "a2", "a", "B"}, "B a b c a2 a10"},
      {{"z", "\xe9"}, "\xe9 z"},  // a byte above 127 counts as negative
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one hive, so each gets a component of its own; otherwise the entries of
    // earlier cases would run again.
    std::string component = "c" + std::to_string(n++);
    for (const char* name : c.names) AddScript(component.c_str(), kScriptPreInstall, name, Record(0, name));
    ClearRecord();
    int exit_code = 9;
    EXPECT_EQ(RunScripts(spec_, component.c_str(), nullptr, nullptr, kScriptPreInstall, &exit_code), 1);
    EXPECT_EQ(Order(), c.order);
  }
  EXPECT_EQ(Dialogue(), "");
}

TEST_F(RealScriptsTest, AFailingCommandDoesNotStopTheList) {
  AddScript("core", kScriptPreInstall, "1", Record(0, "one"));
  AddScript("core", kScriptPreInstall, "2", Record(5, "two"));
  AddScript("core", kScriptPreInstall, "3", Record(0, "three"));
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", nullptr, nullptr, kScriptPreInstall, &exit_code), 0);
  EXPECT_EQ(Order(), "one two three");
  // The 0 is from the third command. The 5 in between shows only in the dialogue and in the return
  // value, so exit_code alone does not tell whether a list succeeded.
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(Dialogue(), Message("Execution failed (5).\n"));
  // The log names directories in their Windows form on this platform too, so the expected text is
  // converted.
  std::string in_support = " in directory " + WindowsPath(support_) + ".\n";
  EXPECT_EQ(Log(), "Executing PreInstall scripts.\n"
                   "Executing script " + Record(0, "one") + in_support +
                   "Executing script " + Record(5, "two") + in_support +
                   "Executing script " + Record(0, "three") + in_support);

  // When the last command fails, its code is what remains.
  AddScript("other", kScriptPreInstall, "1", Record(3, "a"));
  AddScript("other", kScriptPreInstall, "2", Record(6, "b"));
  EXPECT_EQ(RunScripts(spec_, "other", nullptr, nullptr, kScriptPreInstall, &exit_code), 0);
  EXPECT_EQ(exit_code, 6);
}

// A failed start counts as exit code 1 and gives the same message as a command that ran and ended
// with 1. The next entry still runs and sets exit_code back to 0.
TEST_F(RealScriptsTest, CommandThatCannotStartFailsWithOne) {
  AddScript("core", kScriptPreInstall, "1", "/nonexistent/tool.exe -x");
  AddScript("core", kScriptPreInstall, "2", Record(0, "after"));
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", nullptr, nullptr, kScriptPreInstall, &exit_code), 0);
  EXPECT_EQ(Dialogue(), Message("Execution failed (1).\n"));
  EXPECT_EQ(Order(), "after");
  EXPECT_EQ(exit_code, 0);
}

TEST_F(RealScriptsTest, InstallDirPrefixRunsTheProgramFromTheInstallationDirectory) {
  std::string install = dir_ + "/Prod";
  ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((install + "/bin").c_str(), 0755), 0);
  // The link makes the helper reachable as bin/fix below the installation directory, so the
  // relative name in the command works only if it is looked up from there.
  ASSERT_EQ(symlink((std::string(KELVANE_HELPER_DIR) + "/proc_record").c_str(), (install + "/bin/fix").c_str()), 0);
  AddScript("core", kScriptPreInstall, "1", "$INSTALLDIR\\bin\\fix " + record_ + " 0 $INSTALLDIR\\conf -q");
  int exit_code = 9;
  std::string windows_install = WindowsPath(install);
  EXPECT_EQ(RunScripts(spec_, "core", windows_install.c_str(), nullptr, kScriptPreInstall, &exit_code), 1);
  // The first field is the child's directory in native form. The argument keeps its backslashes:
  // the program name and the directory are converted for this platform, the arguments are not.
  EXPECT_EQ(ReadBytes(record_), install + "\t" + windows_install + "\\conf\t-q\n");
  EXPECT_EQ(Log(), "Executing PreInstall scripts.\nExecuting script bin\\fix " + record_ + " 0 " + windows_install +
                       "\\conf -q in directory " + windows_install + ".\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The process itself must be back where it began, or later runs would take another directory for
  // the support directory.
  EXPECT_EQ(cwd, support_);
}

TEST_F(RealScriptsTest, TokenAloneRunsNothingAndFails) {
  std::string install = WindowsPath(dir_);
  // A token counts as a prefix even with no backslash behind it. What is left is an empty command,
  // which is still logged, with nothing between the two blanks, and then fails like one that
  // cannot be started. In entry 3 both prefixes go and the support directory is the one named.
  AddScript("core", kScriptPreInstall, "1", "$INSTALLDIR");
  AddScript("core", kScriptPreInstall, "2", "$SUPPORTDIR");
  AddScript("core", kScriptPreInstall, "3", "$INSTALLDIR\\$SUPPORTDIR");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", install.c_str(), nullptr, kScriptPreInstall, &exit_code), 0);
  std::string support = WindowsPath(support_);
  EXPECT_EQ(Log(), "Executing PreInstall scripts.\n"
                   "Executing script  in directory " + install + ".\n"
                   "Executing script  in directory " + support + ".\n"
                   "Executing script  in directory " + support + ".\n");
  EXPECT_EQ(Dialogue(), Message("Execution failed (1).\n") + Message("Execution failed (1).\n") +
                            Message("Execution failed (1).\n"));
  EXPECT_EQ(exit_code, 1);
}

TEST_F(RealScriptsTest, SectionEntriesKeepTheirPlaceAndRunNothing) {
  AddScript("core", kScriptPreInstall, "1", Record(0, "one"));
  // A section does not end the list, for entry 3 still runs, and it is no failure either: the only
  // message is the one for code 7.
  AddSection("core", kScriptPreInstall, "2");
  AddScript("core", kScriptPreInstall, "3", Record(7, "three"));
  AddSection("core", kScriptPreInstall, "4");
  int exit_code = 9;
  EXPECT_EQ(RunScripts(spec_, "core", nullptr, nullptr, kScriptPreInstall, &exit_code), 0);
  EXPECT_EQ(Order(), "one three");
  // The section after the failure leaves the failing code in place.
  EXPECT_EQ(exit_code, 7);
  EXPECT_EQ(Dialogue(), Message("Execution failed (7).\n"));
}

#endif  // _WIN32

}  // namespace
