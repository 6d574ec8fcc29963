// The POSIX stand-ins for CreateProcessA and _popen, with real children.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Starts real helper programs from KELVANE_HELPER_DIR through the platform's process calls and
// checks what comes back: success or failure, the exit code, the first line of output. Some
// children also leave a record in the scratch directory, which a test may read only once the child
// has ended. StartAndWait waits for that itself; after StartDetached the test has to call waitpid.
std::string Helper(const char* name) { return std::string(KELVANE_HELPER_DIR) + "/" + name; }

class PosixProcessTest : public ::testing::Test {
 protected:
  TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.path();
};

TEST_F(PosixProcessTest, StartAndWaitRunsTheChildInTheGivenDirectory) {
  std::string record = dir_ + "/record";
  uint32_t exit_code = 99;
  std::string line = Helper("proc_record") + " " + record + " 5 x";
  ASSERT_TRUE(RealPlatform().StartAndWait(line.c_str(), WindowsPath(dir_).c_str(), true, &exit_code));
  EXPECT_EQ(exit_code, 5u);
  EXPECT_EQ(ReadBytes(record), dir_ + "\tx\n");

  // The child changes directory before the program runs, and posix_spawn reports a failure there
  // as it does a missing program.
  EXPECT_FALSE(RealPlatform().StartAndWait(line.c_str(), (dir_ + "/missing").c_str(), true, &exit_code));
  EXPECT_FALSE(RealPlatform().StartAndWait("/nonexistent/program", nullptr, true, &exit_code));
}

TEST_F(PosixProcessTest, DetachedChildHasNoneOfKelvanesStreamsOrDescriptors) {
  // A descriptor that a child would inherit if nothing closed it.
  int inheritable = open((dir_ + "/open-file").c_str(), O_WRONLY | O_CREAT, 0644);
  // Descriptors 0 to 2 become /dev/null in the child; the closing of inherited ones starts at 3.
  ASSERT_GE(inheritable, 3);
  std::string report = dir_ + "/report";
  std::string line = WindowsPath(Helper("proc_streams")) + " " + report + " " + std::to_string(inheritable);
  uint32_t pid = 0;
  bool started = RealPlatform().StartDetached(line.c_str(), WindowsPath(dir_).c_str(), &pid);
  close(inheritable);
  ASSERT_TRUE(started);
  ASSERT_GT(pid, 0u);
  int status = 0;
  // A new session does not change the parent, so the child can still be waited for here, and its
  // report is complete afterwards.
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadBytes(report), "stdin null\nstdout null\nstderr null\nfd " + std::to_string(inheritable) +
                               " closed\nsession own\ncwd " + dir_ + "\n");

  EXPECT_FALSE(RealPlatform().StartDetached("/nonexistent/program", nullptr, &pid));
  EXPECT_FALSE(RealPlatform().StartDetached((Helper("proc_exit")).c_str(), (dir_ + "/missing").c_str(), &pid));
}

TEST_F(PosixProcessTest, CommandFirstLineReadsOneLineAsFgetsDoes) {
  char line[64];
  int error = -7;
  std::string print = WindowsPath(Helper("proc_print"));
  EXPECT_EQ(RealPlatform().CommandFirstLine((print + " \"7.1.3 build 12\" second").c_str(), line, sizeof line, &error),
            1);
  EXPECT_STREQ(line, "7.1.3 build 12\n");

  // At most size - 1 bytes.
  EXPECT_EQ(RealPlatform().CommandFirstLine((print + " 7.1.3").c_str(), line, 4, &error), 1);
  EXPECT_STREQ(line, "7.1");

  // A last line without its line end.
  std::string no_end = dir_ + "/no-end";
  WriteBytes(no_end, "#!/bin/sh\nprintf 'tail'\n");
  ASSERT_EQ(chmod(no_end.c_str(), 0755), 0);
  EXPECT_EQ(RealPlatform().CommandFirstLine(no_end.c_str(), line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "tail");
}

TEST_F(PosixProcessTest, CommandFirstLineWithNothingToRead) {
  char line[64] = "untouched";
  int error = -7;
  // With no output, fgets leaves errno at the 0 set before it, hence result 0 with error 0; the
  // exit code 3 is not reported.
  EXPECT_EQ(RealPlatform().CommandFirstLine((Helper("proc_exit") + " 3").c_str(), line, sizeof line, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_STREQ(line, "untouched");
}

TEST_F(PosixProcessTest, CommandFirstLineThatCannotStart) {
  char line[64];
  int error = 0;
  // A path with a slash fails in posix_spawn, a bare name in the PATH search, and an empty line
  // before either.
  EXPECT_EQ(RealPlatform().CommandFirstLine("/nonexistent/version-tool -v", line, sizeof line, &error), -1);
  EXPECT_EQ(RealPlatform().CommandFirstLine("kelvane-no-such-program-anywhere", line, sizeof line, &error), -1);
  EXPECT_EQ(RealPlatform().CommandFirstLine("", line, sizeof line, &error), -1);
}

TEST_F(PosixProcessTest, CommandFirstLineDoesNotWaitForAChildThatKeepsWriting) {
  char line[64];
  int error = 0;
  std::string flood = Helper("proc_print") + " --flood first";
  // Returns because the read end is closed before the wait; waiting first would leave the child
  // blocked on a full pipe, and this call with it.
  EXPECT_EQ(RealPlatform().CommandFirstLine(flood.c_str(), line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "first\n");
}

TEST_F(PosixProcessTest, CommandFirstLineStartsNoShell) {
  char line[256];
  int error = 0;
  std::string print = Helper("proc_print");
  // A shell would expand $(id) and the backquotes even inside double quotes; here they arrive as
  // plain characters of one argument.
  EXPECT_EQ(RealPlatform().CommandFirstLine((print + " \"$(id) `id` ; x\"").c_str(), line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "$(id) `id` ; x\n");
}

}  // namespace
#endif  // _WIN32
