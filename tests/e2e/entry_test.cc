// The process entry, run as a real process: usage and load errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Runs kelvane with the given arguments and no input.
Outcome RunKelvane(const std::vector<std::string>& args) { return RunProgram(KELVANE_BINARY, args); }

TEST(EntryTest, NoArgumentIsAUsageErrorNamingTheProgramAsInvoked) {
  Outcome outcome = RunKelvane({"my-kelvane"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Incorrect Usage. Syntax: my-kelvane <patchhive>\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(EntryTest, MissingSpecFileGivesExitTwoWithoutLineNumber) {
  Outcome outcome = RunKelvane({"kelvane", "/nonexistent/patch.hive"});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.err, "Error loading hive /nonexistent/patch.hive\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(EntryTest, DepthErrorNamesTheLine) {
  TempDir dir;
  std::string path = dir / "spec.hive";
  WriteBytes(path, "Product\n.LongName=Example\n....Deep=1\n");
  Outcome outcome = RunKelvane({"kelvane", path, "ignored-extra-argument"});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.err, std::string("Error loading hive ") + path + " (line 3)\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
