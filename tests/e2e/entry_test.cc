// The process entry, run as a real process: usage and load errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Runs kelvane with the given arguments (args[0] its name) and no input.
RunResult RunKelvane(const std::vector<std::string>& args) {
  // RunProgram starts KELVANE_BINARY whatever args[0] says, so a test may pass a made-up program
  // name and look for it in the output.
  return RunProgram(args, {.program = KELVANE_BINARY});
}

TEST(EntryTest, NoArgumentIsAUsageErrorNamingTheProgramAsInvoked) {
  RunResult outcome = RunKelvane({"my-kelvane"});
  EXPECT_EQ(outcome.code, 1);
  // The usage line must repeat args[0] as it was given, "my-kelvane" here, and not the path of the
  // binary that ran.
  EXPECT_EQ(outcome.err, "Incorrect Usage. Syntax: my-kelvane <patchhive>\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(EntryTest, MissingSpecFileGivesExitTwoWithoutLineNumber) {
  RunResult outcome = RunKelvane({"kelvane", "/nonexistent/patch.hive"});
  EXPECT_EQ(outcome.code, 2);
  // The line as it is, then why.
  EXPECT_EQ(outcome.err,
            "Error loading hive /nonexistent/patch.hive\nCannot open /nonexistent/patch.hive: No such file or directory\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(EntryTest, ASpecFileThatCannotBeOpenedGivesTheSystemsReason) {
  TempDir dir;
  WriteBytes(dir / "file", "a file where a folder would be\n");
  std::string path = dir / "file/spec.hive";
  // A regular file stands where the path needs a folder, so opening fails with ENOTDIR, not
  // ENOENT; a fixed reason text would pass the test above but fail here.
  RunResult outcome = RunKelvane({"kelvane", path});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.err, "Error loading hive " + path + "\nCannot open " + path + ": Not a directory\n");
}

TEST(EntryTest, DepthErrorNamesTheLine) {
  TempDir dir;
  std::string path = dir / "spec.hive";
  WriteBytes(path, "Product\n.LongName=Example\n....Deep=1\n");
  RunResult outcome = RunKelvane({"kelvane", path, "ignored-extra-argument"});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.err, std::string("Error loading hive ") + path + " (line 3)\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
