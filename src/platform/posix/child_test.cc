// The POSIX child on pipes, with real children: /bin/sh running a script
// from a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

struct Ran {
  std::string out, err;
  ChildEnd end;
  bool started = false;
};

volatile sig_atomic_t g_request = 0;
void NoteRequest(int request) { g_request = request; }

class PosixChildTest : public ::testing::Test {
 protected:
  ~PosixChildTest() override {
    for (int request : {SIGINT, SIGTERM, SIGHUP}) signal(request, SIG_DFL);
  }

  // A shell script in the scratch directory, as /bin/sh's one argument.
  std::string Script(const std::string& text) {
    std::string path = scratch_.path() + "/script" + std::to_string(++scripts_);
    WriteFile(path, text);
    return path;
  }

  ChildHandle Start(const std::string& text) {
    ChildHandle child = nullptr;
    std::string error;
    EXPECT_TRUE(P().ChildStart("/bin/sh", Script(text).c_str(), "", &child, &error)) << error;
    return child;
  }

  // Reads both streams until they end and the child has ended.
  Ran RunToEnd(const std::string& text, const std::string& input) {
    Ran ran;
    ChildHandle child = Start(text);
    if (!child) return ran;
    ran.started = true;
    EXPECT_TRUE(P().ChildWrite(child, input.data(), input.size()));
    unsigned open = kChildOutput | kChildError;
    while (open || !P().ChildEnded(child, &ran.end)) {
      unsigned seen = P().ChildWait(child, open, 10000);
      if (seen == 0) {
        ADD_FAILURE() << "the wait ran out";
        break;
      }
      for (unsigned stream : {kChildOutput + 0u, kChildError + 0u}) {
        if (!(open & stream)) continue;
        char buffer[256];
        long n;
        while ((n = P().ChildRead(child, stream, buffer, sizeof buffer)) > 0)
          (stream == kChildOutput ? ran.out : ran.err).append(buffer, static_cast<size_t>(n));
        if (n == 0) open &= ~stream;
      }
      if ((seen & kWaitChildEnded) && !open) break;
    }
    EXPECT_TRUE(P().ChildEndGroup(child, 3000));
    EXPECT_TRUE(P().ChildEnded(child, &ran.end));
    P().ChildClose(child);
    return ran;
  }

  Platform& P() { return RealPlatform(); }

  TempDir scratch_;
  int scripts_ = 0;
};

// What each stream carries stays apart, the input reaches the child, and
// its end says how it ended.
TEST_F(PosixChildTest, StreamsAndEndAreTheChildsOwn) {
  struct Case {
    const char* script;
    const char* input;
    const char* out;
    const char* err;
    bool killed;
    int code;
    int signal;
  } cases[] = {
      {"echo out; echo err >&2\n", "", "out\n", "err\n", false, 0, 0},
      {"read line; echo \"got $line\"; echo \"also $line\" >&2\n", "hello\n", "got hello\n", "also hello\n", false, 0,
       0},
      {"echo before; exit 3\n", "", "before\n", "", false, 3, 0},
      {"kill -TERM $$\n", "", "", "", true, 0, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Ran ran = RunToEnd(c.script, c.input);
    ASSERT_TRUE(ran.started);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.end.killed, c.killed);
    EXPECT_EQ(ran.end.code, c.code);
    EXPECT_EQ(ran.end.signal, c.signal);
  }
}

// A program that cannot be started is told with what was tried, and no
// handle is given.
TEST_F(PosixChildTest, StartFailureNamesTheProgramAndTheFolder) {
  std::string missing = scratch_.path() + "/missing";
  std::string script = Script("exit 0\n");
  struct Case {
    std::string program, work_dir, error;
  } cases[] = {
      {missing, "", "cannot start " + missing + ": No such file or directory"},
      {"/bin/sh", missing, "cannot start /bin/sh in " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ChildHandle child = nullptr;
    std::string error;
    EXPECT_FALSE(P().ChildStart(c.program.c_str(), script.c_str(), c.work_dir.c_str(), &child, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(child, nullptr);
  }
}

// The child runs in work_dir and gets its one argument.
TEST_F(PosixChildTest, ChildRunsInItsFolderWithItsArgument) {
  TempDir work;
  std::string script = Script("pwd; echo \"$0\"\n");
  ChildHandle child = nullptr;
  std::string error;
  ASSERT_TRUE(P().ChildStart("/bin/sh", script.c_str(), work.path().c_str(), &child, &error)) << error;
  std::string out;
  char buffer[256];
  for (;;) {
    ASSERT_NE(P().ChildWait(child, kChildOutput, 10000), 0u);
    long n = P().ChildRead(child, kChildOutput, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  char real[4096];
  ASSERT_NE(realpath(work.path().c_str(), real), nullptr);
  EXPECT_EQ(out, std::string(real) + "\n" + script + "\n");
  EXPECT_TRUE(P().ChildEndGroup(child, 3000));
  P().ChildClose(child);
}

// A descriptor that this process opened without O_CLOEXEC stays here.
TEST_F(PosixChildTest, ChildInheritsOnlyItsThreeStreams) {
  int kept = open(scratch_.path().c_str(), O_RDONLY);
  ASSERT_GE(kept, 3);
  std::string script = "if [ -e /dev/fd/" + std::to_string(kept) + " ]; then echo open; else echo closed; fi\n";
  Ran ran = RunToEnd(script, "");
  close(kept);
  EXPECT_EQ(ran.out, "closed\n");
  EXPECT_EQ(ran.end.code, 0);
}

// A wait with no time runs out at once while the child is silent; a
// cancel request wakes a long one, and is told once.
TEST_F(PosixChildTest, WaitRunsOutOrIsWokenByACancelRequest) {
  g_request = 0;
  P().CancelRequestsCatch(NoteRequest);
  ChildHandle child = Start("sleep 30\n");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(P().ChildWait(child, kChildOutput | kChildError, 0), 0u);
  std::thread requester([] {
    usleep(100 * 1000);
    kill(getpid(), SIGTERM);
  });
  unsigned seen = P().ChildWait(child, kChildOutput | kChildError, 20000);
  requester.join();
  EXPECT_EQ(seen, static_cast<unsigned>(kWaitCancel));
  EXPECT_EQ(g_request, SIGTERM);
  EXPECT_EQ(P().ChildWait(child, kChildOutput | kChildError, 0), 0u);
  ChildEnd end;
  EXPECT_FALSE(P().ChildEnded(child, &end));
  P().ChildKill(child);
  EXPECT_NE(P().ChildWait(child, 0, 10000) & kWaitChildEnded, 0u);
  ASSERT_TRUE(P().ChildEnded(child, &end));
  EXPECT_TRUE(end.killed);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_TRUE(P().ChildEndGroup(child, 3000));
  P().ChildClose(child);
}

// Held back, a cancel request neither reaches the handler nor wakes a wait.
TEST_F(PosixChildTest, HeldCancelRequestsWaitTillLater) {
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    // In a child of its own: the held signals stay blocked there.
    g_request = 0;
    RealPlatform().CancelRequestsCatch(NoteRequest);
    RealPlatform().CancelRequestsHold();
    raise(SIGINT);
    _exit(g_request == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the child started in the background goes with it.
TEST_F(PosixChildTest, EndGroupKillsWhatTheChildStarted) {
  ChildHandle child = Start("sleep 60 &\necho $!\nexec sleep 60\n");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buffer[64];
  while (out.find('\n') == std::string::npos) {
    ASSERT_NE(P().ChildWait(child, kChildOutput, 10000), 0u);
    long n = P().ChildRead(child, kChildOutput, buffer, sizeof buffer);
    ASSERT_NE(n, 0) << out;
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  pid_t grandchild = atoi(out.c_str());
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(kill(grandchild, 0), 0);
  EXPECT_TRUE(P().ChildEndGroup(child, 3000));
  errno = 0;
  EXPECT_EQ(kill(grandchild, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  P().ChildClose(child);
}

// Once the child has ended its input cannot be written, then or later.
TEST_F(PosixChildTest, WriteFailsOnceTheChildHasEnded) {
  ChildHandle child = Start("exit 0\n");
  ASSERT_NE(child, nullptr);
  ChildEnd end;
  while (!P().ChildEnded(child, &end)) ASSERT_NE(P().ChildWait(child, 0, 10000), 0u);
  std::string data(1 << 16, 'x');
  EXPECT_FALSE(P().ChildWrite(child, data.data(), data.size()));
  EXPECT_FALSE(P().ChildWrite(child, "y\n", 2));
  EXPECT_TRUE(P().ChildEndGroup(child, 3000));
  P().ChildClose(child);
}

}  // namespace
