/*
 * Checks how RunProcess prepares, starts and cleans up around a child process. The first tests use
 * a fake platform that records its calls, which shows the order of directory switches and the
 * exact command line passed on. The others, left out on Windows, start small helper programs; one
 * of them writes its directory and arguments to a record file that the test reads back. Since the
 * current directory, PATH and standard output belong to the whole process, tests that change them
 * put them back.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_fake.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"
#endif

namespace {

// --- the sequence around the child, with the fake ---

struct Recorded {
  std::string command;
  std::string work_dir;
};

TEST(RunProcessTest, SwitchesToTheWorkingDirectoryAndBackWhetherOrNotTheChildStarted) {
  for (bool starts : {true, false}) {
    ScopedFakePlatform fake;
    fake->current_directory = "C:\\kelvane";
    std::string directory_seen_by_start;
    fake->on_start_and_wait = [&](const char*, const char*, uint32_t* exit_code) {
      // Taken inside the start call, because RunProcess has switched back by the time it returns.
      directory_seen_by_start = fake->current_directory;
      *exit_code = 3;
      return starts;
    };
    // The fake sets exit code 3 in both rounds, but a child that did not start gives 1 whatever
    // that value holds.
    EXPECT_EQ(RunProcess("fix.cmd -q", "C:\\Prod", 1), starts ? 3 : 1);
    EXPECT_EQ(directory_seen_by_start, "C:\\Prod");
    EXPECT_EQ(fake->current_directory, "C:\\kelvane");
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetCurrentDirectory C:\\Prod",
                                                     "StartAndWait fix.cmd -q in C:\\Prod",
                                                     "SetCurrentDirectory C:\\kelvane"}));
  }
}

TEST(RunProcessTest, WithoutWorkingDirectoryTheCurrentOneIsLeftAlone) {
  ScopedFakePlatform fake;
  fake->current_directory = "C:\\kelvane";
  fake->on_start_and_wait = [](const char*, const char*, uint32_t* exit_code) {
    *exit_code = 0;
    return true;
  };
  EXPECT_EQ(RunProcess("tool", nullptr, 1), 0);
  // With no working directory RunProcess neither saves nor switches, so the start is the only call
  // recorded.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"StartAndWait tool in (none)"});
}

TEST(RunProcessTest, UnsavableCurrentDirectoryIsNotLeft) {
  ScopedFakePlatform fake;
  // At 1103 characters the path cannot be saved, and without a saved path RunProcess makes no
  // switch, as it could not undo it.
  fake->current_directory = "C:\\" + std::string(1100, 'd');  // beyond the 1024-byte buffer
  std::string before = fake->current_directory;
  fake->on_start_and_wait = [](const char*, const char*, uint32_t* exit_code) {
    *exit_code = 0;
    return true;
  };
  EXPECT_EQ(RunProcess("tool", "C:\\Prod", 1), 0);
  // The child still gets its directory; kelvane stays where it was.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"StartAndWait tool in C:\\Prod"});
  EXPECT_EQ(fake->current_directory, before);
}

TEST(RunProcessTest, CommandLineIsCutAt1023Characters) {
  ScopedFakePlatform fake;
  std::string started;
  fake->on_start_and_wait = [&](const char* command_line, const char*, uint32_t* exit_code) {
    started = command_line;
    *exit_code = 0;
    return true;
  };
  std::string long_line = "tool " + std::string(1500, 'a');
  RunProcess(long_line.c_str(), nullptr, 1);
  // Of the 1505 characters, the first 1023 are passed on and the rest is dropped without an error.
  EXPECT_EQ(started, long_line.substr(0, 1023));

  // This is the longest line that survives whole: 5 + 1018 characters, with the last byte of the
  // buffer left for the terminator.
  std::string exact = "tool " + std::string(1018, 'b');  // 1023 characters
  RunProcess(exact.c_str(), nullptr, 1);
  EXPECT_EQ(started, exact);
}

#ifndef _WIN32

// --- real child processes ---

std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Empty fields are kept, so "d", two tabs and "x" give three fields. Without that an empty
// argument would vanish from a record.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Gives each test a scratch directory with a "work" directory inside and the path of a record
// file. The starting directory is remembered because a test may change it, and TearDown goes back
// there even when the test failed halfway.
class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    record_ = dir_ + "/record";
    ASSERT_EQ(mkdir((dir_ + "/work").c_str(), 0755), 0);
    start_dir_ = CurrentDirectory();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(start_dir_.c_str()), 0);
  }

  std::string Helper(const char* name) { return std::string(KELVANE_HELPER_DIR) + "/" + name; }
  // "proc_record RECORD CODE" with the arguments appended.
  std::string Record(int code, const std::string& args = "") {
    std::string line = Helper("proc_record") + " " + record_ + " " + std::to_string(code);
    return args.empty() ? line : line + " " + args;
  }
  // The lines of the record, each split into the directory and the arguments.
  std::vector<std::vector<std::string>> Records() {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(ReadBytes(record_));
    std::string line;
    while (std::getline(in, line)) lines.push_back(SplitTabs(line));
    return lines;
  }

  TempDir scratch_;
  std::string dir_, record_, start_dir_;
};

TEST_F(RealProcessTest, ExitCodeOfTheChild) {
  EXPECT_EQ(RunProcess((Helper("proc_exit") + " 0").c_str(), nullptr, 1), 0);
  EXPECT_EQ(RunProcess((Helper("proc_exit") + " 3").c_str(), nullptr, 1), 3);
  EXPECT_EQ(RunProcess((Helper("proc_exit") + " 255").c_str(), nullptr, 1), 255);
}

TEST_F(RealProcessTest, ChildEndedBySignalIsNotASuccess) {
  // A child killed by a signal has no exit code, so 128 plus the signal number is given: 134 for
  // SIGABRT where that is 6.
  EXPECT_EQ(RunProcess((Helper("proc_exit") + " abort").c_str(), nullptr, 1), 128 + SIGABRT);
}

TEST_F(RealProcessTest, ProgramThatCannotBeStartedGivesOne) {
  // Five ways to fail before anything runs: a missing path, a name not on PATH, an empty line, a
  // line of blanks, and a directory in place of a program.
  EXPECT_EQ(RunProcess("/nonexistent/program 0", nullptr, 1), 1);
  EXPECT_EQ(RunProcess("kelvane-no-such-program-anywhere", nullptr, 1), 1);
  EXPECT_EQ(RunProcess("", nullptr, 1), 1);
  EXPECT_EQ(RunProcess("   ", nullptr, 1), 1);
  EXPECT_EQ(RunProcess(dir_.c_str(), nullptr, 1), 1);  // a directory
}

TEST_F(RealProcessTest, ChildRunsInTheWorkingDirectoryAndKelvaneReturns) {
  std::string work = dir_ + "/work";
  EXPECT_EQ(RunProcess(Record(0).c_str(), WindowsPath(work).c_str(), 1), 0);
  EXPECT_EQ(CurrentDirectory(), start_dir_);
  ASSERT_EQ(Records().size(), 1u);
  // The first field of a record is the directory the child ran in.
  EXPECT_EQ(Records()[0][0], work);

  // Not started: the directory comes back all the same.
  EXPECT_EQ(RunProcess("/nonexistent/program", WindowsPath(work).c_str(), 1), 1);
  EXPECT_EQ(CurrentDirectory(), start_dir_);

  // A working directory that does not exist: nothing runs.
  EXPECT_EQ(RunProcess(Record(0).c_str(), WindowsPath(dir_ + "/missing").c_str(), 1), 1);
  EXPECT_EQ(CurrentDirectory(), start_dir_);
  // Still one record: the child was not started in kelvane's own directory as a fallback.
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(RealProcessTest, WithoutWorkingDirectoryTheChildRunsInKelvanesDirectory) {
  ASSERT_EQ(chdir((dir_ + "/work").c_str()), 0);
  EXPECT_EQ(RunProcess(Record(0).c_str(), nullptr, 1), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0][0], dir_ + "/work");
}

TEST_F(RealProcessTest, QuotedArgumentsArriveWhole) {
  // Without the C++ escapes the arguments read "a b" c "d \"e\"" "" C:\x\y. Quotes group words, \"
  // is a literal quote, and an empty pair still counts as an argument.
  EXPECT_EQ(RunProcess(Record(0, "\"a b\" c \"d \\\"e\\\"\" \"\" C:\\x\\y").c_str(), nullptr, 1), 0);
  ASSERT_EQ(Records().size(), 1u);
  // Arguments are not rewritten as paths: their backslashes stay.
  EXPECT_EQ(Records()[0], (std::vector<std::string>{CurrentDirectory(), "a b", "c", "d \"e\"", "", "C:\\x\\y"}));
}

TEST_F(RealProcessTest, NoShellInterpretsTheCommand) {
  EXPECT_EQ(RunProcess(Record(0, "a;b $HOME >out | `id` *").c_str(), WindowsPath(dir_).c_str(), 1), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0], (std::vector<std::string>{dir_, "a;b", "$HOME", ">out", "|", "`id`", "*"}));
  struct stat st;
  // With a redirection, the file would have appeared here, in the child's working directory.
  EXPECT_NE(stat((dir_ + "/out").c_str(), &st), 0);

  // An executable text file without an interpreter line is not handed to a shell.
  std::string script = dir_ + "/script";
  WriteBytes(script, "exit 7\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // A shell running the script would have given 7; the 1 means it was not started.
  EXPECT_EQ(RunProcess(script.c_str(), nullptr, 1), 1);
}

TEST_F(RealProcessTest, CommandLineIsCutAt1023Characters) {
  std::string prefix = Record(0) + " ";
  std::string line = prefix + std::string(2000, 'x');
  EXPECT_EQ(RunProcess(line.c_str(), nullptr, 1), 0);
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_EQ(Records()[0].size(), 2u);
  // The argument gets what the prefix leaves of the 1023 characters: after a prefix of 100 it
  // would be 923 long.
  EXPECT_EQ(Records()[0][1], std::string(1023 - prefix.size(), 'x'));
}

TEST_F(RealProcessTest, ProgramAndDirectoryAreMappedAsPaths) {
  std::string program = WindowsPath(Helper("proc_record"));
  std::string line = program + " " + record_ + " 0 sub\\dir";
  EXPECT_EQ(RunProcess(line.c_str(), WindowsPath(dir_ + "/work").c_str(), 1), 0);
  ASSERT_EQ(Records().size(), 1u);
  // Backslashes were turned into slashes in the program and the working directory, but not in the
  // argument.
  EXPECT_EQ(Records()[0], (std::vector<std::string>{dir_ + "/work", "sub\\dir"}));
}

TEST_F(RealProcessTest, RelativeProgramIsFoundFromTheWorkingDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/work/bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Helper("proc_exit").c_str(), (dir_ + "/work/bin/tool").c_str()), 0);
  // The relative name exists only under work, so it is found because RunProcess switches the
  // parent's directory before the start.
  EXPECT_EQ(RunProcess("bin\\tool 4", WindowsPath(dir_ + "/work").c_str(), 1), 4);
  EXPECT_EQ(RunProcess("bin\\tool 4", nullptr, 1), 1);  // not from here
}

TEST_F(RealProcessTest, NameWithoutSeparatorIsLookedUpOnPath) {
  const char* old_path = getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // The lookup has to get past a directory that does not exist and one where the name is itself a
  // directory before it reaches the real helper.
  setenv("PATH", ("/nonexistent:" + dir_ + ":" + std::string(KELVANE_HELPER_DIR)).c_str(), 1);
  // A directory of the name on PATH is passed over.
  ASSERT_EQ(mkdir((dir_ + "/proc_exit").c_str(), 0755), 0);
  int result = RunProcess("proc_exit 6", nullptr, 1);
  // PATH is put back before the result is checked, and one that was unset is removed again rather
  // than left empty.
  if (old_path) setenv("PATH", saved.c_str(), 1);
  else unsetenv("PATH");
  EXPECT_EQ(result, 6);
}

TEST_F(RealProcessTest, ChildWritesToKelvanesStandardOutput) {
  std::string captured = dir_ + "/stdout";
  // Text still buffered would otherwise be written to the capture file once descriptor 1 points
  // there.
  fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  // The child inherits descriptor 1, so redirecting it here captures the child's output without
  // RunProcess taking part.
  dup2(file, 1);
  close(file);
  int result = RunProcess((Helper("proc_print") + " hello \"to the front end\"").c_str(), nullptr, 1);
  fflush(stdout);
  // The original output returns before the checks, so that a failure message does not end up in
  // the captured file.
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadBytes(captured), "hello\nto the front end\n");
}

#endif  // _WIN32

}  // namespace
