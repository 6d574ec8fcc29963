/*
 * Checks the name rules on two levels. The table tests feed single names to one Problem function
 * each and compare the exact phrase, or null for a usable name. The NamesCheckRun tests use a
 * whole spec and compare everything sent to the front end and logged, so they also fix the order
 * of the reports and that the check goes on after a refusal. The phrases are spelled out here
 * again, so a change of wording in the code must be made here as well.
 */
#include "patch/names.h"

#include <gtest/gtest.h>

#include <string>

#include "support/patch_fixtures.h"

namespace {

using patch_testing::Capture;
using patch_testing::Message;
using patch_testing::TestHive;

struct Case {
  std::string name;
  const char* problem;  // null: the name can be used
};

// EXPECT_STREQ takes two null pointers as equal and null as different from any text, so usable and
// refused names need no separate paths. The name is printed in brackets so that blanks or line
// ends at its edges show up in a failure.
void ExpectProblems(const char* (*check)(const char*), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const char* problem = check(c.name.c_str());
    EXPECT_STREQ(problem, c.problem) << "[" << c.name << "]";
  }
}

TEST(NamesTest, HiveNamesThatTheManifestCannotHold) {
  // The usable names mark the edges of the rules: a dot or # counts only at the start, so SP 1.2
  // #3 passes, and the length limit lies between 255 and 256 characters. A line end is refused
  // wherever it stands, and a lone carriage return is one.
  ExpectProblems(NamesHiveNameProblem, {
                                           {"SP1", nullptr},
                                           {"SP 1.2 #3", nullptr},
                                           {std::string(255, 'x'), nullptr},
                                           {"SP=1", "holds an equals sign"},
                                           {"=", "holds an equals sign"},
                                           {"SP1\nBase", "holds a line end"},
                                           {"SP1\r", "holds a line end"},
                                           {".SP1", "begins with a dot"},
                                           {"#include /etc/x.hive", "begins with #"},
                                           {"#1", "begins with #"},
                                           {std::string(256, 'x'), "is longer than 255 characters"},
                                       });
}

TEST(NamesTest, ComponentNamesStayOneFileAndOneSection) {
  const char* tags = "holds an apostrophe, which the front end's tags cannot carry";
  // A single dot is fine, as in core-2.x. The name with both backslashes and double dots gets the
  // separator phrase because that test comes first; the names .. and a..b have no separator and so
  // reach the second test.
  ExpectProblems(NamesComponentProblem, {
                                            {"core", nullptr},
                                            {"core-2.x", nullptr},
                                            {"x\\..\\..\\outside\\evil", "holds a backslash or a slash"},
                                            {"a/b", "holds a backslash or a slash"},
                                            {"a\\b", "holds a backslash or a slash"},
                                            {"..", "holds .."},
                                            {"a..b", "holds .."},
                                            {"it's", tags},
                                        });
}

TEST(NamesTest, DestinationsMayBeAbsoluteButNotClimb) {
  const char* tags = "holds an apostrophe, which the front end's tags cannot carry";
  // Dots are refused only as a whole component, so ..x, a..b and c.. pass inside one path. The
  // refused ones put the component alone, first, in the middle and last, with either kind of
  // slash. The last name holds no such component; its apostrophes would end the quoted attribute
  // early.
  ExpectProblems(NamesDestinationProblem, {
                                              {"lib\\core.dat", nullptr},
                                              {"C:\\Windows\\System32\\x.dll", nullptr},
                                              {"\\etc\\x.conf", nullptr},
                                              {"lib\\..x\\a..b\\c..", nullptr},
                                              {"..", "has a .. path component"},
                                              {"..\\x", "has a .. path component"},
                                              {"lib\\..\\..\\x", "has a .. path component"},
                                              {"lib/../x", "has a .. path component"},
                                              {"lib\\..", "has a .. path component"},
                                              {"lib\\x' dest='\\tmp\\outside\\inj.txt", tags},
                                          });
}

TEST(NamesTest, InstallationDirectories) {
  const char* tags = "holds an apostrophe, which the front end's tags cannot carry";
  // Blanks and a tab are accepted, since just the quotation mark, the line end and the apostrophe
  // are looked for.
  ExpectProblems(NamesInstallDirProblem, {
                                             {"C:\\Program Files\\Example Server", nullptr},
                                             {"\\srv\\my\tproduct", nullptr},
                                             {"C:\\a\"b", "holds a quotation mark"},
                                             {"\\srv\\a\nb", "holds a line end"},
                                             {"\\srv\\o'neil", tags},
                                         });
}

// Usable throughout: core.dat has an empty value and so takes its own name as destination, and
// a.conf goes to an absolute path, which the destination rules allow.
const char kSpec[] =
    "Product\n"
    ".Manifest=.manifest.hive\n"
    "Patch\n"
    ".Components\n"
    "..core\n"
    "...Revision=2\n"
    "...Requires\n"
    "....base=1\n"
    "...Files\n"
    "....Win32\n"
    ".....x64\n"
    "......lib\\core.dat=\n"
    "......conf\\a.conf=C:\\Windows\\a.conf\n";

TEST(NamesCheckRunTest, ValidRunSaysNothing) {
  TestHive spec(kSpec);
  Capture capture;
  // A usable name leaves no trace: Check returns before it formats or logs anything.
  EXPECT_EQ(NamesCheckRun(spec, "SP1", "C:\\Program Files\\Example Server"), 1);
  EXPECT_EQ(capture.Out(), "");
  EXPECT_EQ(capture.Log(), "");
}

// Every refused name is named, to the front end and in the log, and the
// check goes on to the end so that one run shows them all.
TEST(NamesCheckRunTest, NamesEachRefusedEntry) {
  // The first component is refused by name, so the climbing destination in its file list must not
  // be reported. core is accepted, and its requirement and files are looked at one by one.
  // BackupDir stands first in the spec but is reported last, as the tagged values are checked
  // after the components.
  TestHive spec(
      "Product\n"
      ".BackupDir=it's\n"
      "Patch\n"
      ".Components\n"
      "..x\\..\\evil\n"
      "...Files\n"
      "....Win32\n"
      ".....x64\n"
      "......never\\looked\\at=..\\..\\x\n"
      "..core\n"
      "...Requires\n"
      "....a/b=1\n"
      "...Files\n"
      "....Win32\n"
      ".....x64\n"
      "......lib\\ok.dat=\n"
      "......lib\\a.dat=..\\..\\outside\\a.dat\n"
      "......o'k.dat=lib\\b.dat\n");
  Capture capture;
  // The patch name and the directory are refused as well, yet the components are still checked.
  EXPECT_EQ(NamesCheckRun(spec, "SP=1", "C:\\a\"b"), 0);
  std::string lines[] = {
      "The patch name SP=1 cannot be used: it holds an equals sign.\n",
      "The installation directory C:\\a\"b cannot be used: it holds a quotation mark.\n",
      "The component name x\\..\\evil cannot be used: it holds a backslash or a slash.\n",
      "The required component a/b of component core cannot be used: it holds a backslash or a slash.\n",
      // in the store's order of the file list
      "The file o'k.dat of component core cannot be used: it holds an apostrophe, which the front end's tags "
      "cannot carry.\n",
      "The destination ..\\..\\outside\\a.dat of file lib\\a.dat in component core cannot be used: it has a .. "
      "path component.\n",
      "The spec file value /Product/BackupDir=it's cannot be used: it holds an apostrophe, which the front end's "
      "tags cannot carry.\n",
  };
  // Each refusal is expected twice, in the same order: wrapped in a message tag for the front end,
  // and as a plain line in the log.
  std::string out, log;
  for (const std::string& line : lines) {
    out += Message(line);
    log += line;
  }
  EXPECT_EQ(capture.Out(), out);
  EXPECT_EQ(capture.Log(), log);
}

}  // namespace
