// The help of every tool, as an administrator asks for it: --help, -h and
// Windows' /? give the same text and exit code; after "--" a /? is a word
// like any other. kelvane has none: its one argument is the spec file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "support/run_program.h"

namespace {

struct Program {
  const char* name;
  const char* binary;
};

const Program kPrograms[] = {
    {"kelvane-frontend", KELVANE_FRONTEND_BINARY},
    {"kelvane-query", KELVANE_QUERY_BINARY},
    {"kelvane-archive", KELVANE_ARCHIVE_BINARY},
    {"kelvane-remove", KELVANE_REMOVE_BINARY},
    {"kelvane-fleet-report", KELVANE_FLEET_REPORT},
};

RunResult RunTool(const Program& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.name};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.program = program.binary;
  return RunProgram(argv, options);
}

TEST(HelpOptionTest, EverySpellingShowsTheSameHelp) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    RunResult help = RunTool(program, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program.name + " ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    for (const char* spelling : {"-h", "/?"}) {
      RunResult other = RunTool(program, {spelling});
      EXPECT_EQ(other.code, 0) << spelling;
      EXPECT_EQ(other.out, help.out) << spelling;
      EXPECT_EQ(other.err, "") << spelling;
    }
  }
}

// Where the help stands among other arguments, the tools that take options
// anywhere still show it; a /? after "--" is an operand.
TEST(HelpOptionTest, AmongOtherArgumentsAndAfterTheEndOfOptions) {
  const Program& query = kPrograms[1];
  const Program& remove = kPrograms[3];
  EXPECT_EQ(RunTool(query, {"--json", "/?"}).out, RunTool(query, {"--help"}).out);
  EXPECT_EQ(RunTool(remove, {"--dry-run", "/?"}).out, RunTool(remove, {"--help"}).out);

  RunResult word = RunTool(query, {"--", "/?"});
  EXPECT_EQ(word.code, kExitUndone) << word.out << word.err;
  EXPECT_EQ(word.out, "");
  EXPECT_NE(word.err.find("kelvane-query: "), std::string::npos) << word.err;
}

// A front end hands kelvane a path, whatever it looks like: a help option is
// a spec file that cannot be loaded, as any other missing file.
TEST(HelpOptionTest, KelvaneReadsAHelpOptionAsItsSpecFile) {
  const Program kelvane = {"kelvane", KELVANE_BINARY};
  for (const char* spelling : {"--help", "-h", "/?"}) {
    SCOPED_TRACE(spelling);
    RunResult run = RunTool(kelvane, {spelling});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(std::string("Error loading hive ") + spelling + "\n", 0), 0u) << run.err;
  }
}

}  // namespace
