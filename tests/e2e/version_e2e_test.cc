// --version of the programs, run as real processes: each shows the
// project's version (from the build's definition); the front end also shows
// that of the kelvane it would run, read from that program's file; kelvane
// itself has no option and takes --version for its spec file.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/version.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Runs the program with the given arguments (args[0] its name) and no input.
RunResult RunProgram(const char* program, const std::vector<std::string>& args, RunOptions options = {}) {
  options.program = program;
  return RunProgram(args, options);
}

std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

TEST(VersionOptionTest, ArchiveShowsTheProjectsVersion) {
  RunResult outcome = RunProgram(KELVANE_ARCHIVE_BINARY, {"kelvane-archive", "--version"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-archive " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, QueryShowsTheProjectsVersion) {
  RunResult outcome = RunProgram(KELVANE_QUERY_BINARY, {"kelvane-query", "--version"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-query " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

// A Python program: its version is filled in when the build configures it.
TEST(VersionOptionTest, FleetReportShowsTheProjectsVersion) {
  RunResult outcome = RunProgram(KELVANE_FLEET_REPORT, {"kelvane-fleet-report", "--version"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-fleet-report " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, RemoveShowsTheProjectsVersion) {
  RunResult outcome = RunProgram(KELVANE_REMOVE_BINARY, {"kelvane-remove", "--version"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-remove " KELVANE_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VersionOptionTest, FrontEndShowsItsVersionAndThatOfTheKelvaneBesideIt) {
  RunResult outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--version"});
  EXPECT_EQ(outcome.code, 0);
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
  RunResult outcome =
      RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", kelvane, "--version", dir / "spec.hive"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION "\nkelvane-version 7.7.7-other (" + kelvane + ")\n");
  EXPECT_FALSE(Exists(started)) << "the front end started the kelvane it was to show the version of";
}

TEST(VersionOptionTest, FrontEndSaysWhenTheKelvaneGivenCarriesNoVersion) {
  std::string helper = KELVANE_HELPER_DIR "/proc_exit";
  RunResult outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", helper, "--version"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION "\nkelvane-version unknown (" + helper +
                             " carries no version)\n");
}

TEST(VersionOptionTest, FrontEndSaysWhenTheKelvaneGivenCannotBeRead) {
  RunResult outcome =
      RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--kelvane", "/nonexistent/kelvane", "--version"});
  EXPECT_EQ(outcome.code, 0);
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
  RunResult outcome =
      RunProgram(frontend.c_str(), {"kelvane-frontend", "--version"}, {.env = {path}, .clean_env = true});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "kelvane-frontend " KELVANE_VERSION
                         "\nkelvane-version unknown (cannot find kelvane beside kelvane-frontend; give --kelvane PATH)\n");
}

// Options are read in order: a wrong one before --version is still wrong.
TEST(VersionOptionTest, FrontEndRefusesAWrongOptionBeforeVersion) {
  RunResult outcome = RunProgram(KELVANE_FRONTEND_BINARY, {"kelvane-frontend", "--bogus", "--version"});
  EXPECT_EQ(outcome.code, kExitUsage);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "kelvane-frontend: unknown option --bogus\nTry 'kelvane-frontend --help'.\n");
}

// kelvane's one argument is its spec file, whatever it looks like.
TEST(VersionOptionTest, KelvaneTakesVersionForTheNameOfItsSpecFile) {
  RunResult outcome = RunProgram(KELVANE_BINARY, {"kelvane", "--version"});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error loading hive --version\nCannot open --version: No such file or directory\n");
}

}  // namespace
