// --version of the programs, run as real processes: each shows the
// project's version (from the build's definition); the front end also shows
// that of the kelvane it would run, read from that program's file; kelvane
// itself has no option and takes --version for its spec file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/version.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with the given arguments (args[0] included), no input and
// the environment given (by default this one).
Outcome RunProgram(const char* program, const std::vector<std::string>& args, char** env = environ) {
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
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), env) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadBytes(out);
  outcome.err = ReadBytes(err);
  return outcome;
}

std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

TEST(VersionOptionTest, ArchiveShowsTheProjectsVersion) {
  Outcome outcome = RunProgram(KELVANE_ARCHIVE_BINARY, {"kelvane-archive", "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-archive " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, QueryShowsTheProjectsVersion) {
  Outcome outcome = RunProgram(KELVANE_QUERY_BINARY, {"kelvane-query", "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-query " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, RemoveShowsTheProjectsVersion) {
  Outcome outcome = RunProgram(KELVANE_REMOVE_BINARY, {"kelvane-remove", "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-remove " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, FrontEndShowsItsVersionAndThatOfTheKelvaneBesideIt) {
  Outcome outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION "\nkelvane-version " KELVANE_VERSION " (" +
                             RealPath(KELVANE_BINARY) + ")\n");
  EXPECT_EQ(outcome.err, "");
}

// The version comes from the program's file, not from the front end's own
// build; and nothing is run, although a spec file is given.
TEST(VersionOptionTest, FrontEndReadsTheVersionOfTheKelvaneGivenAndRunsNothing) {
  TempDir dir;
  std::string kelvane = dir / "other-kelvane";
  std::string started = dir / "started";
  WriteBytes(kelvane, "#!/bin/sh\n: >'" + started + "'\nexit 0\n# " KELVANE_VERSION_MARK_PREFIX "7.7.7-other" +
                          std::string(1, '\0') + "\n");
  chmod(kelvane.c_str(), 0755);
  WriteBytes(dir / "spec.hive", "Product\n.LongName=Example\n");
  Outcome outcome =
      RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", kelvane, "--version", dir / "spec.hive"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION "\nkelvane-version 7.7.7-other (" + kelvane + ")\n");
  EXPECT_FALSE(Exists(started)) << "the front end started the kelvane it was to show the version of";
}

TEST(VersionOptionTest, FrontEndSaysWhenTheKelvaneGivenCarriesNoVersion) {
  std::string helper = KELVANE_HELPER_DIR "/proc_exit";
  Outcome outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", helper, "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION "\nkelvane-version unknown (" + helper +
                             " carries no version)\n");
}

TEST(VersionOptionTest, FrontEndSaysWhenTheKelvaneGivenCannotBeRead) {
  Outcome outcome =
      RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", "/nonexistent/kelvane", "--version"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION
                         "\nkelvane-version unknown (cannot read /nonexistent/kelvane: No such file or directory)\n");
}

// A front end alone in its directory, and no kelvane on the PATH either.
TEST(VersionOptionTest, FrontEndSaysWhenItFindsNoKelvane) {
  TempDir dir;
  std::string frontend = dir / "kelvane-frontend";
  WriteBytes(frontend, ReadBytes(KELVANE_FRONTEND_BINARY));
  chmod(frontend.c_str(), 0755);
  std::string path = "PATH=" + dir.path();
  char* env[] = {path.data(), nullptr};
  Outcome outcome = RunProgram(frontend.c_str(), {"kelvane-frontend", "--version"}, env);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION
                         "\nkelvane-version unknown (cannot find kelvane beside kelvane-frontend; give --kelvane PATH)\n");
}

// Options are read in order: a wrong one before --version is still wrong.
TEST(VersionOptionTest, FrontEndRefusesAWrongOptionBeforeVersion) {
  Outcome outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--bogus", "--version"});
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "kelvane-frontend: unknown option --bogus\nTry 'kelvane-frontend --help'.\n");
}

// kelvane's one argument is its spec file, whatever it looks like.
TEST(VersionOptionTest, KelvaneTakesVersionForTheNameOfItsSpecFile) {
  Outcome outcome = RunProgram(KELVANE_BINARY, {"kelvane", "--version"});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error loading hive --version\n");
}

}  // namespace
