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
#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs kelvane with the given arguments and no input.
Outcome RunKelvane(const std::vector<std::string>& args) {
  TempDir dir;
  std::string out = dir / "out", err = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  Outcome outcome;
  if (posix_spawn(&pid, KELVANE_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadBytes(out);
  outcome.err = ReadBytes(err);
  return outcome;
}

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
