/*
 * Checks how the product's directory is found in the registry and how its version is read and
 * compared. Up to the last section the tests work against a fake platform: a test plants registry
 * values, version strings or a command callback, builds a spec that names them, calls the
 * detection function and compares its result. Most also compare the captured log text, so a change
 * to a message's wording fails here. The log grows over a whole test, which is why loops note its
 * old content and look only at what was added. The last section, left out on Windows, starts real
 * helper programs instead.
 */
#include "product/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "layout/layout.h"
#include "platform/platform_fake.h"
#include "support/product_fixtures.h"

using product_testing::Captured;
using product_testing::Spec;

namespace {

// The prefix is compared with its case and includes the separator. What follows splits at its last
// backslash: SOFTWARE\Example\InstallDir means the value InstallDir of the key SOFTWARE\Example.
const char kPrefix[] = "HKEY_LOCAL_MACHINE\\";

// Counts recorded calls by how their text begins, so a test can give the function name alone and
// ignore the arguments. A call shorter than the prefix simply compares unequal.
int Count(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Every key opened was closed, and the root never was.
void ExpectKeysClosed(FakePlatform& fake) {
  EXPECT_EQ(fake.open_registry_keys, 0);
  EXPECT_EQ(Count(fake.calls, "RegistryClose of the root"), 0);
}

// The detected directory is not part of this fixture: DetectInstallDir stores it in a buffer that
// outlives the call, even the test. A test that expects an empty result proves more when it has
// filled the buffer first.
class RegistryTest : public ::testing::Test {
 protected:
  // Returns a copy, so a result stays valid when the next call refills the shared buffer.
  std::string Detect(const std::string& reg_key) {
    Spec spec({{kSpecRegKey, reg_key}});
    DetectInstallDir(spec.get());
    return DetectedInstallDir();
  }

  ScopedFakePlatform fake_;
  Captured captured_;
};

// One backslash is cut, not a run of them: a value ending in two keeps one. A value that is
// nothing but a backslash stays whole, because cutting it would leave the empty string that means
// nothing was found.
TEST_F(RegistryTest, DetectInstallDirRemovesOneTrailingBackslash) {
  struct Case {
    const char* value;
    const char* detected;
  } cases[] = {
      {"C:\\Prod\\", "C:\\Prod"},
      {"C:\\Prod\\\\", "C:\\Prod\\"},
      {"\\", "\\"},
      {"C:\\Prod", "C:\\Prod"},
      {"", ""},
  };
  for (const Case& c : cases) {
    fake_->SetRegistryString("SOFTWARE\\Example", "InstallDir", c.value);
    EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\InstallDir"), c.detected) << c.value;
  }
  // Holds for the empty value too: reading an empty string succeeds, so it logs no failure,
  // although the buffer then looks the same as after one.
  EXPECT_EQ(captured_.Log(), "");
  ExpectKeysClosed(*fake_);
}

TEST_F(RegistryTest, DetectInstallDirWithoutRegKeyLeavesTheBufferEmptyAndSaysNothing) {
  fake_->SetRegistryString("SOFTWARE\\Example", "InstallDir", "C:\\Prod");
  // Fills the buffer first, so that the empty string below shows an old result being cleared.
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\InstallDir"), "C:\\Prod");
  Spec empty({});
  DetectInstallDir(empty.get());
  EXPECT_STREQ(DetectedInstallDir(), "");
  EXPECT_EQ(captured_.Log(), "");
}

// "C:\Prod" has 7 characters, and the terminator makes 8. The key and value names are written in
// another case than they were stored in, and are still found; only the HKEY_LOCAL_MACHINE prefix
// has to match exactly.
TEST_F(RegistryTest, ReadRegistryStringGivesTheSizeWithTheTerminator) {
  fake_->SetRegistryString("SOFTWARE\\Example", "InstallDir", "C:\\Prod");
  char out[256];
  EXPECT_EQ(ReadRegistryString("HKEY_LOCAL_MACHINE\\software\\EXAMPLE\\installdir", out, sizeof out), 8);
  EXPECT_STREQ(out, "C:\\Prod");
  ExpectKeysClosed(*fake_);
}

// The path ends in a backslash, so the part after the last one is empty, and an empty value name
// is the key's default value.
TEST_F(RegistryTest, AnEmptyValueNameReadsTheDefaultValue) {
  fake_->SetRegistryString("SOFTWARE\\Example", "", "C:\\Default");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\"), "C:\\Default");
  ExpectKeysClosed(*fake_);
}

// The buffer takes 256 bytes: 255 characters and the terminator fit, 256 characters would need
// 257. A value that is too long is a logged failure with an empty result and is not cut, since a
// shortened path would name another directory.
TEST_F(RegistryTest, ValueMustFitTheBufferWithItsTerminator) {
  fake_->SetRegistryString("SOFTWARE\\Example", "Fits", std::string(255, 'a'));
  fake_->SetRegistryString("SOFTWARE\\Example", "TooLong", std::string(256, 'a'));
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\Fits"), std::string(255, 'a'));
  EXPECT_EQ(captured_.Log(), "");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\TooLong"), "");
  EXPECT_EQ(captured_.Log(), "Failed to get registry value: HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\TooLong\n");
  ExpectKeysClosed(*fake_);
}

TEST_F(RegistryTest, FailuresAreLoggedWithThePathAndLeaveTheBufferEmpty) {
  fake_->SetRegistryString("SOFTWARE\\Example", "InstallDir", "C:\\Prod");
  // Both values exist but have a type other than REG_SZ, so the read must fail and not hand out
  // their raw content.
  fake_->SetRegistryString("SOFTWARE\\Example", "Expand", "%ProgramFiles%\\Prod", kRegExpandSz);
  fake_->SetRegistryString("SOFTWARE\\Example", "Number", "1234", kRegDword);
  // A decoy for the path with a single component: if that component served as key path and value
  // name at once, C:\Top would be found.
  fake_->SetRegistryString("InstallDir", "InstallDir", "C:\\Top");
  // The false makes a key that is listed but refuses to open, so the value stored below it must
  // stay out of reach.
  fake_->AddRegistryKey("SOFTWARE\\Locked", false);
  fake_->SetRegistryString("SOFTWARE\\Locked", "InstallDir", "C:\\Locked");
  // In the last case the part after the prefix has 17 + 250 + 11 = 278 characters, over the limit
  // of 255.
  const std::string cases[] = {
      "hkey_local_machine\\SOFTWARE\\Example\\InstallDir",  // the prefix in other case
      "HKEY_CURRENT_USER\\SOFTWARE\\Example\\InstallDir",
      "HKEY_LOCAL_MACHINE\\InstallDir",   // nothing after the prefix but a value name
      "HKEY_LOCAL_MACHINE\\\\InstallDir",  // an empty key path is the root itself
      "HKEY_LOCAL_MACHINE\\",
      "HKEY_LOCAL_MACHINE",
      "",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing\\InstallDir",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Missing",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Expand",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Number",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Locked\\InstallDir",
      // More than 255 characters after the prefix.
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\" + std::string(250, 'x') + "\\InstallDir",
  };
  for (const std::string& reg_key : cases) {
    fake_->SetRegistryString("SOFTWARE\\Example", "InstallDir", "C:\\Prod");
    Detect(std::string(kPrefix) + "SOFTWARE\\Example\\InstallDir");  // fills the buffer
    // Stops the test if the buffer was not filled, because the check for an empty result would
    // then pass without showing anything.
    ASSERT_STREQ(DetectedInstallDir(), "C:\\Prod");
    std::string before = captured_.Log();
    EXPECT_EQ(Detect(reg_key), "") << reg_key;
    // Comparing the whole added text also proves that a failure logs exactly one line, with the
    // path as the spec gave it.
    EXPECT_EQ(captured_.Log().substr(before.size()), "Failed to get registry value: " + reg_key + "\n");
  }
  ExpectKeysClosed(*fake_);
}

TEST_F(RegistryTest, WildcardTakesTheFirstSubkeyThatOpens) {
  fake_->AddRegistryKey("SOFTWARE\\Example\\Locked", false);
  fake_->SetRegistryString("SOFTWARE\\Example\\Locked", "Path", "C:\\Locked");
  fake_->SetRegistryString("SOFTWARE\\Example\\7.0", "Path", "C:\\Prod70");
  fake_->SetRegistryString("SOFTWARE\\Example\\7.1", "Path", "C:\\Prod71");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\*\\Path"), "C:\\Prod70");
  // The 13 characters compared are "RegistryOpen " with its blank; the rest of the call is the key
  // path. The expected list shows the whole search: the key before the '*', then Locked, which
  // refuses, then 7.0, which opens. 7.1 is not tried.
  std::vector<std::string> opens;
  for (const std::string& call : fake_->calls)
    if (call.compare(0, 13, "RegistryOpen ") == 0) opens.push_back(call.substr(13));
  EXPECT_EQ(opens, (std::vector<std::string>{"SOFTWARE\\Example", "SOFTWARE\\Example\\Locked",
                                              "SOFTWARE\\Example\\7.0"}));
  ExpectKeysClosed(*fake_);
}

TEST_F(RegistryTest, WildcardIsNotASearchForThePathBehindIt) {
  // The first subkey that opens is taken even when the rest of the path is
  // only found below a later one.
  fake_->AddRegistryKey("SOFTWARE\\Vendor\\Alpha");
  fake_->SetRegistryString("SOFTWARE\\Vendor\\Beta\\Server", "Path", "C:\\Beta");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Vendor\\*\\Server\\Path"), "");
  EXPECT_NE(captured_.Log().find("Failed to get registry value"), std::string::npos);
  ExpectKeysClosed(*fake_);
}

// When no subkey opens, the '*' drops out of the path: the search stays at SOFTWARE\Example, and
// Path is read from there. That is a successful result, not a failure.
TEST_F(RegistryTest, WildcardWithoutAnOpenableSubkeyStaysAtItsPrefix) {
  fake_->AddRegistryKey("SOFTWARE\\Example\\Locked", false);
  fake_->SetRegistryString("SOFTWARE\\Example", "Path", "C:\\Prefix");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\*\\Path"), "C:\\Prefix");
  ExpectKeysClosed(*fake_);
}

TEST_F(RegistryTest, WildcardsAtTheStartAndTwiceInARow) {
  fake_->SetRegistryString("SOFTWARE\\Vendor\\Product", "Path", "C:\\Nested");
  // A leading '*' opens the root once more and enumerates it.
  EXPECT_EQ(Detect(std::string(kPrefix) + "*\\Vendor\\Product\\Path"), "C:\\Nested");
  // The first '*' becomes Vendor and the second Product. The keys opened on the way must be closed
  // as the search goes deeper, which the check below confirms.
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\*\\*\\Path"), "C:\\Nested");
  ExpectKeysClosed(*fake_);
}

// The first path fails before its '*' is reached. The second gets as far as 7.0 and fails at
// Missing between the two wildcards, with a key already open that has to be closed on the way out.
TEST_F(RegistryTest, WildcardWhosePrefixCannotBeOpenedFails) {
  fake_->SetRegistryString("SOFTWARE\\Example\\7.0", "Path", "C:\\Prod70");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Missing\\*\\Path"), "");
  EXPECT_EQ(Detect(std::string(kPrefix) + "SOFTWARE\\Example\\*\\Missing\\*\\Path"), "");
  ExpectKeysClosed(*fake_);
}

// The root stands both for an empty path and for a failure, so a caller cannot tell them apart;
// ReadRegistryString reports an empty key path as a failure too. In the third path the '*' finds
// no subkey and stays at Example, where Deeper does not exist.
TEST_F(RegistryTest, OpenRegistryKeyPathGivesTheRootWhenNothingOpens) {
  fake_->AddRegistryKey("SOFTWARE\\Example");
  EXPECT_EQ(OpenRegistryKeyPath(kRegistryLocalMachine, ""), kRegistryLocalMachine);
  EXPECT_EQ(OpenRegistryKeyPath(kRegistryLocalMachine, "SOFTWARE\\Nothing"), kRegistryLocalMachine);
  EXPECT_EQ(OpenRegistryKeyPath(kRegistryLocalMachine, "SOFTWARE\\Example\\*\\Deeper"), kRegistryLocalMachine);
  ExpectKeysClosed(*fake_);
  // Example has no subkeys, so the '*' leaves the search at Example itself. The result is still a
  // key other than the root, the one key left open, and the caller has to close it.
  RegistryKey key = OpenRegistryKeyPath(kRegistryLocalMachine, "SOFTWARE\\Example\\*");
  EXPECT_NE(key, kRegistryLocalMachine);
  EXPECT_EQ(fake_->open_registry_keys, 1);
  fake_->RegistryClose(key);
  ExpectKeysClosed(*fake_);
}

// The text is not trimmed beforehand; its white space is skipped only once the pattern is used up.
// That is why "7.1\n" matches "7.1*": after 7.1 the '*' takes the line feed as its one character,
// while plain "7.1" leaves it nothing.
TEST(VersionMatchesTest, Examples) {
  struct Case {
    const char* text;
    const char* pattern;
    int match;
  } cases[] = {
      {"7.1.0.3", "7.1.0.?", 1},
      {"7.1.0.3", "7.1.*", 1},
      {"7.1.0.3", "7.1.0.3", 1},
      {"7.1.0.3\r\n", "7.1.0.3", 1},
      {"7.1", "7.1*", 0},  // '*' needs at least one character
      {"7.1\n", "7.1*", 1},
      {"7.1.0 beta", "7.1.0", 0},
      {"7.1.0 beta", "7.1.0*", 1},
      {"7.2.0", "7.1.*", 0},
      {"7.1.0", "7.1.0 ", 0},  // white space counts at the end of the pattern
      {"7.1.*", "7.1.*", 1},
      {"", "", 1},
      {"", "*", 0},
      {"7", "", 0},
      {"7.1.0", "7.*.0", 0},  // a '*' before the end is an ordinary character
      {"7.*.0", "7.*.0", 1},
      {"7.1.0", "7.1.0.3", 0},
      {"V7.1", "v7.1", 0},  // case counts
      {"7.1.0 \t\r\n", "7.1.0", 1},
      {"7.1.0?", "7.1.0?", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VersionMatches(c.text, c.pattern), c.match) << '"' << c.text << "\" against \"" << c.pattern << '"';
}

class VersionTest : public ::testing::Test {
 protected:
  ScopedFakePlatform fake_;
  Captured captured_;
};

// A spec that cannot settle the question passes with 1, so a caller sees a warning and no refusal.
// The first case has a VersionMatch as well, which shows that two sources conflict even when a
// pattern is there.
TEST_F(VersionTest, WarningsPassTheCheckWithoutLookingAtTheProduct) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> values;
    const char* warning;
  } cases[] = {
      {{{kSpecVersionFile, "bin\\server.exe"}, {kSpecVersionCommand, "bin\\tool.exe -v"}, {kSpecVersionMatch, "7.1.*"}},
       "Warning: Can't detect product version because the patch spec contains both VersionFile and "
       "VersionCommand.\n"},
      {{{kSpecVersionMatch, "7.1.*"}},
       "Warning: Can't detect product version because the patch spec is missing either VersionFile or "
       "VersionCommand.\n"},
      {{{kSpecVersionFile, "bin\\server.exe"}},
       "Warning: Can't detect product version because the patch spec is missing VersionMatch.\n"},
      {{{kSpecVersionCommand, "bin\\tool.exe -v"}},
       "Warning: Can't detect product version because the patch spec is missing VersionMatch.\n"},
  };
  for (const Case& c : cases) {
    std::string before = captured_.Log();
    Spec spec(c.values);
    EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 1);
    EXPECT_EQ(captured_.Log().substr(before.size()), c.warning);
  }
  // Counted after the loop, so this covers the four specs together: the decision falls before a
  // file or a command is touched.
  EXPECT_EQ(Count(fake_->calls, "VersionInfoSize"), 0);
  EXPECT_EQ(Count(fake_->calls, "CommandFirstLine"), 0);
}

TEST_F(VersionTest, VersionFileIsJoinedToTheDirectoryAndMatched) {
  fake_->version_strings["C:\\Prod\\bin\\server.exe"]["ProductVersion"] = "7.1.0.3";
  // The spec writes a forward slash but the fake knows the file under backslashes, so the lookup
  // succeeds only if the joined path was converted.
  Spec spec({{kSpecVersionFile, "bin/server.exe"}, {kSpecVersionMatch, "7.1.*"}});
  EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 1);
  EXPECT_EQ(captured_.Log(),
            "Checking ProductVersion resource of EXE file: C:\\Prod\\bin\\server.exe\n"
            "Checking for version: 7.1.*\n"
            "Got product version : 7.1.0.3\n");
  Spec other({{kSpecVersionFile, "bin/server.exe"}, {kSpecVersionMatch, "7.2.*"}});
  EXPECT_EQ(VerifyProductVersion(other.get(), "C:\\Prod"), 0);
}

// Four ways to have no version: no such file, an empty string, a different string only, and a
// string without a translation to find it by. The pattern '*' accepts one character or more, so a
// 0 here comes from the reading and not from the comparison.
TEST_F(VersionTest, VersionFileWithoutTheStringFailsAfterTheCheckingLines) {
  fake_->version_strings["C:\\Prod\\empty.exe"]["ProductVersion"] = "";
  fake_->version_strings["C:\\Prod\\other.exe"]["FileVersion"] = "7.1.0.3";
  fake_->version_strings["C:\\Prod\\untranslated.exe"]["ProductVersion"] = "7.1.0.3";
  fake_->version_translations["C:\\Prod\\untranslated.exe"] = {};
  for (const char* file : {"missing.exe", "empty.exe", "other.exe", "untranslated.exe"}) {
    std::string before = captured_.Log();
    Spec spec({{kSpecVersionFile, file}, {kSpecVersionMatch, "*"}});
    EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 0) << file;
    EXPECT_EQ(captured_.Log().substr(before.size()), std::string("Checking ProductVersion resource of EXE file: C:\\Prod\\") +
                                                         file + "\nChecking for version: *\n");
  }
}

TEST_F(VersionTest, ReadVersionResourceStringUsesTheFirstTranslation) {
  fake_->version_strings["C:\\a.exe"]["ProductVersion"] = "7.1.0.3";
  // An entry is two words, a language and a code page, so these four words are two translations.
  fake_->version_translations["C:\\a.exe"] = {0x0407, 0x04e4, 0x0409, 0x04b0};
  char out[128];
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", "ProductVersion", out, sizeof out), 1);
  EXPECT_STREQ(out, "7.1.0.3");
  // Only the first translation is looked at.
  fake_->version_translations["C:\\a.exe"] = {0x0409, 0x04e4, 0x0407, 0x04e4};
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", "ProductVersion", out, sizeof out), 1);
  fake_->version_translations["C:\\a.exe"] = {0x0409};  // shorter than one entry
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", "ProductVersion", out, sizeof out), 0);
}

// A long string is cut and still counts as found, unlike a registry value: 200 characters become
// 127 in a buffer of 128, and 3 in a buffer of 4. A name of 80 characters is cut to 63 before the
// lookup and so finds the entry stored under 63.
TEST_F(VersionTest, ReadVersionResourceStringCutsToTheBufferAndTheNameTo63) {
  fake_->version_strings["C:\\a.exe"]["ProductVersion"] = std::string(200, '7');
  fake_->version_strings["C:\\a.exe"][std::string(63, 'N')] = "cut name";
  char out[128];
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", "ProductVersion", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), std::string(127, '7'));
  char small[4];
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", "ProductVersion", small, sizeof small), 1);
  EXPECT_STREQ(small, "777");
  EXPECT_EQ(ReadVersionResourceString("C:\\a.exe", std::string(80, 'N').c_str(), out, sizeof out), 1);
  EXPECT_STREQ(out, "cut name");
}

TEST_F(VersionTest, VersionCommandRunsTheJoinedCommandLine) {
  std::string command_line;
  int size = 0;
  // Plays the command: it returns 1 for a line read, 0 for no line, with the reason in the last
  // argument, and -1 when the command could not start.
  fake_->on_command_first_line = [&](const char* command, char* line, int line_size, int*) {
    command_line = command;
    size = line_size;
    snprintf(line, static_cast<size_t>(line_size), "7.1.0.3\r\n");
    return 1;
  };
  Spec spec({{kSpecVersionCommand, "bin/tool.exe -v"}, {kSpecVersionMatch, "7.1.0.?"}});
  EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 1);
  EXPECT_EQ(command_line, "C:\\Prod\\bin\\tool.exe -v");
  EXPECT_EQ(size, 128);
  // The log shows the line as it was read, with its own line end, followed by the message's line
  // feed. The comparison ignores that line end, so the '?' takes the 3.
  EXPECT_EQ(captured_.Log(),
            "Checking ProductVersion from output of: C:\\Prod\\bin\\tool.exe -v\n"
            "Checking for version: 7.1.0.?\n"
            "Program reported itself as: 7.1.0.3\r\n\n");
  Spec other({{kSpecVersionCommand, "bin/tool.exe -v"}, {kSpecVersionMatch, "7.2.*"}});
  EXPECT_EQ(VerifyProductVersion(other.get(), "C:\\Prod"), 0);
}

// The directory starts the program's word: with a blank or a tab that word
// is quoted, so that the program inside the directory runs.
TEST_F(VersionTest, DirectoryWithABlankIsQuotedWithTheProgram) {
  std::vector<std::string> command_lines;
  fake_->on_command_first_line = [&](const char* command, char* line, int line_size, int*) {
    command_lines.push_back(command);
    snprintf(line, static_cast<size_t>(line_size), "7.1.0.3\n");
    return 1;
  };
  // Quotes go around the program's word only, and the arguments stay outside. The third command
  // has a full path of its own: the directory is not put in front, so its blank calls for no
  // quotes.
  struct Case {
    const char* dir;
    const char* command;
    std::string command_line;
  } cases[] = {
      {"C:\\Program Files\\P", "bin/tool.exe --version", "\"C:\\Program Files\\P\\bin\\tool.exe\" --version"},
      {"C:\\P\tQ", "tool.exe", "\"C:\\P\tQ\\tool.exe\""},
      {"C:\\Program Files\\P", "C:\\Tools\\tool.exe -v", "C:\\Tools\\tool.exe -v"},
      {"C:\\Prod", "bin\\tool.exe -v", "C:\\Prod\\bin\\tool.exe -v"},
  };
  for (const Case& c : cases) {
    Spec spec({{kSpecVersionCommand, c.command}, {kSpecVersionMatch, "7.1.*"}});
    command_lines.clear();
    std::string before = captured_.Log();
    EXPECT_EQ(VerifyProductVersion(spec.get(), c.dir), 1) << c.command;
    // Comparing the whole list also shows that the command ran exactly once.
    EXPECT_EQ(command_lines, std::vector<std::string>{c.command_line}) << c.command;
    EXPECT_EQ(captured_.Log().substr(before.size(), std::string::npos),
              "Checking ProductVersion from output of: " + c.command_line +
                  "\nChecking for version: 7.1.*\nProgram reported itself as: 7.1.0.3\n\n");
  }
}

// The blank in the directory calls for quotes, but the program's word already holds one, which
// would end the quoted part too early. The check refuses with 0 before it logs its usual lines or
// starts a command; this is not one of the warnings that pass.
TEST_F(VersionTest, VersionCommandThatCannotKeepTheDirectoryOneWordIsNotRun) {
  Spec spec({{kSpecVersionCommand, "bin\\tool\".exe"}, {kSpecVersionMatch, "*"}});
  EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Program Files\\P"), 0);
  EXPECT_EQ(Count(fake_->calls, "CommandFirstLine"), 0);
  EXPECT_EQ(captured_.Log(),
            "Cannot put the installation directory into the version command bin\\tool\".exe: the word it stands in "
            "holds a quotation mark.\n");
}

TEST_F(VersionTest, VersionCommandThatCannotStartOrPrintsNothing) {
  // A command that cannot start adds no line of its own here; one that starts but gives no line
  // adds the error number, as the second half shows.
  fake_->on_command_first_line = [](const char*, char*, int, int*) { return -1; };
  Spec spec({{kSpecVersionCommand, "tool.exe"}, {kSpecVersionMatch, "*"}});
  EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 0);
  EXPECT_EQ(captured_.Log(),
            "Checking ProductVersion from output of: C:\\Prod\\tool.exe\n"
            "Checking for version: *\n");
  fake_->on_command_first_line = [](const char*, char*, int, int* error) {
    *error = 5;
    return 0;
  };
  std::string before = captured_.Log();
  EXPECT_EQ(VerifyProductVersion(spec.get(), "C:\\Prod"), 0);
  EXPECT_EQ(captured_.Log().substr(before.size()),
            "Checking ProductVersion from output of: C:\\Prod\\tool.exe\n"
            "Checking for version: *\n"
            "fgets failed while executing version (errno = 5)\n");
}

}  // namespace

#ifndef _WIN32

#include <filesystem>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

// The version command through the real platform: started directly, its
// first line read through a pipe.
class VersionCommandTest : public ::testing::Test {
 protected:
  int Verify(const char* dir, const char* command, const char* match) {
    Spec spec({{kSpecVersionCommand, command}, {kSpecVersionMatch, match}});
    return VerifyProductVersion(spec.get(), dir);
  }
  // Must stay before temp_: members are initialized in the order of their declaration, and temp_
  // takes its path from this one.
  TempDir scratch_;
  std::string temp_ = scratch_.path();
  Captured captured_;
};

// The helper prints its version and then its arguments in brackets, so the pattern checks what was
// passed as well; brackets are ordinary characters to VersionMatches. The logged command line has
// a backslash before the program even on this platform.
TEST_F(VersionCommandTest, PrintsItsVersion) {
  EXPECT_EQ(Verify(KELVANE_HELPER_DIR, "product_version -v", "7.1.0.3 [-v]"), 1);
  EXPECT_EQ(captured_.Log(), std::string("Checking ProductVersion from output of: ") + KELVANE_HELPER_DIR +
                                 "\\product_version -v\nChecking for version: 7.1.0.3 [-v]\n"
                                 "Program reported itself as: 7.1.0.3 [-v]\n\n");
  EXPECT_EQ(Verify(KELVANE_HELPER_DIR, "product_version", "7.2.*"), 0);
}

TEST_F(VersionCommandTest, ShellCharactersInTheDirectoryAndArgumentsRunAsWritten) {
  // Through a shell this directory name would end the command at ';' and run
  // the touch commands; started directly it is only a name.
  const std::string dir = temp_ + "/odd;touch${IFS}pwned1;$(touch${IFS}pwned2)`touch${IFS}pwned3`&|<>'x";
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(KELVANE_HELPER_DIR "/product_version", dir + "/product_version");
  // The output shows the splitting: the arguments part only at the blank, giving
  // $(touch${IFS}pwned4) and ;x|y unchanged.
  EXPECT_EQ(Verify(dir.c_str(), "product_version $(touch${IFS}pwned4) ;x|y", "7.1.0.3 [$(touch${IFS}pwned4)] [;x|y]"), 1)
      << captured_.Log();
  // A touch with a relative name writes to the working directory; the temporary directory is
  // checked as well.
  for (const char* marker : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
    EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
    EXPECT_FALSE(std::filesystem::exists(temp_ + "/" + marker)) << marker;
  }
}

TEST_F(VersionCommandTest, DirectoryWithABlankRunsTheProgramInside) {
  const std::string dir = temp_ + "/my product";
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::copy_file(KELVANE_HELPER_DIR "/product_version", dir + "/bin/product_version");
  // What the unquoted line would start instead: the directory's first half.
  std::filesystem::copy_file(KELVANE_HELPER_DIR "/product_version", temp_ + "/my");
  // The exact pattern tells the two programs apart: "my", started by mistake, would get the rest
  // of the path as an additional argument and print it in brackets before [--version].
  EXPECT_EQ(Verify(dir.c_str(), "bin\\product_version --version", "7.1.0.3 [--version]"), 1) << captured_.Log();
}

TEST_F(VersionCommandTest, PrintsNothingOrCannotStart) {
  // The leading slash makes this a full path, so the directory is not put in front. The program
  // ends without output, and the end of its output is no error, hence errno 0.
  EXPECT_EQ(Verify(temp_.c_str(), "/bin/true", "*"), 0);
  EXPECT_EQ(captured_.Log(),
            "Checking ProductVersion from output of: \\bin\\true\nChecking for version: *\n"
            "fgets failed while executing version (errno = 0)\n");
  std::string before = captured_.Log();
  EXPECT_EQ(Verify(temp_.c_str(), "missing-program -v", "*"), 0);
  EXPECT_EQ(captured_.Log().substr(before.size()),
            "Checking ProductVersion from output of: " + temp_ + "\\missing-program -v\nChecking for version: *\n");
}

}  // namespace

#endif
