// The Win32 child on pipes (run under wine): its streams, its start and
// its failures, its job that holds all it starts, and the waits that a
// console's cancel request wakes.
#include "windows/windows_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

Platform& P() { return RealPlatform(); }

std::string Peer() { return HelperPath("child_peer"); }

std::string SystemText(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  std::string out(text, length);
  while (!out.empty() && strchr("\r\n .", out.back())) out.pop_back();
  return out;
}

// A started peer, ended and closed whatever the test does.
class ChildFixture : public testing::Test {
 protected:
  void Start(const char* argument, const char* work_dir = "") {
    std::string error;
    ASSERT_TRUE(P().ChildStart(Peer().c_str(), argument, work_dir, &child_, &error)) << error;
    ASSERT_NE(child_, nullptr);
  }
  void TearDown() override {
    if (!child_) return;
    P().ChildEndGroup(child_, 5000);
    P().ChildClose(child_);
  }
  // Everything of the stream up to its end.
  std::string ReadToEnd(unsigned stream) {
    std::string text;
    char buffer[4096];
    for (;;) {
      long n = P().ChildRead(child_, stream, buffer, sizeof buffer);
      if (n == 0) return text;
      if (n > 0) {
        text.append(buffer, n);
        continue;
      }
      if (P().ChildWait(child_, stream, 10000) == 0) return text + "<timed out>";
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      long n = P().ChildRead(child_, kChildOutput, &c, 1);
      if (n == 0) return line + "<end>";
      if (n < 0) {
        if (P().ChildWait(child_, kChildOutput, 10000) == 0) return line + "<timed out>";
        continue;
      }
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  ChildEnd AwaitEnd() {
    ChildEnd end;
    end.code = -12345;
    for (int i = 0; i < 500 && !P().ChildEnded(child_, &end); ++i) P().ChildWait(child_, 0, 20);
    return end;
  }
  ChildHandle child_ = nullptr;
};

// Whether the process of this id has ended (or is gone altogether), waiting
// for it a little; one still there is ended, so that no failed test leaves
// it holding the test run's streams.
bool ProcessGone(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
  if (!process) return true;
  bool gone = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  if (!gone) TerminateProcess(process, 1);
  CloseHandle(process);
  return gone;
}

bool ProcessRunning(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!process) return false;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// --- streams ---

using ChildStreamTest = ChildFixture;

TEST_F(ChildStreamTest, OutputAndErrorComeApartAndTheExitCodeWithThem) {
  Start("streams");
  EXPECT_EQ(ReadToEnd(kChildOutput), "to output\n");
  EXPECT_EQ(ReadToEnd(kChildError), "to error\n");
  ChildEnd end = AwaitEnd();
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(end.code, 7);
  EXPECT_EQ(end.signal, 0);
}

TEST_F(ChildStreamTest, InputIsEchoedLineByLine) {
  Start("echo");
  ASSERT_TRUE(P().ChildWrite(child_, "one\n", 4));
  EXPECT_EQ(ReadLine(), "one");  // answered before the next line is sent
  ASSERT_TRUE(P().ChildWrite(child_, "two words\nend\n", 14));
  EXPECT_EQ(ReadToEnd(kChildOutput), "two words\n");
  EXPECT_EQ(AwaitEnd().code, 0);
}

// More than the pipe and the read buffer hold, so that reads are asked
// again many times while the child blocks on the full pipe.
TEST_F(ChildStreamTest, ALargeOutputArrivesWholeAndInOrder) {
  const long kSize = 3 * 1024 * 1024 + 17;
  Start(("flood " + std::to_string(kSize)).c_str());
  std::string text = ReadToEnd(kChildOutput);
  ASSERT_EQ(text.size(), static_cast<size_t>(kSize));
  for (long i = 0; i < kSize; ++i)
    ASSERT_EQ(static_cast<unsigned char>(text[i]), i % 251) << "at " << i;
  EXPECT_EQ(AwaitEnd().code, 0);
}

TEST_F(ChildStreamTest, WritingFailsOnceTheChildHasEnded) {
  Start("exit 3");
  EXPECT_EQ(AwaitEnd().code, 3);
  EXPECT_FALSE(P().ChildWrite(child_, "late\n", 5));
  EXPECT_FALSE(P().ChildWrite(child_, "", 0)) << "lost from then on";
}

// --- start ---

using ChildStartTest = ChildFixture;

// The child's C library must split the command line back into the one
// argument it was given (the peer's first word is its mode).
TEST_F(ChildStartTest, TheArgumentArrivesAsOneUnchanged) {
  const char* cases[] = {
      "plain", "two words", "tab\there", "quote\"inside", "trailing\\", "space and trailing\\",
      "back\\\\\"slashes", "\\\\server\\share\\a b", "%PATH% & | > <",
  };
  for (const char* text : cases) {
    ChildHandle child = nullptr;
    std::string error;
    ASSERT_TRUE(P().ChildStart(Peer().c_str(), (std::string("argument ") + text).c_str(), "", &child, &error));
    child_ = child;
    EXPECT_EQ(ReadToEnd(kChildOutput), std::string("1\n") + text) << text;
    P().ChildEndGroup(child_, 5000);
    P().ChildClose(child_);
    child_ = nullptr;
  }
}

TEST_F(ChildStartTest, AnEmptyArgumentIsStillAnArgument) {
  Start("");
  EXPECT_EQ(AwaitEnd().code, 99) << "100: the peer saw no argument at all";
}

TEST_F(ChildStartTest, RunsInTheWorkingDirectoryGiven) {
  TempDir dir;
  std::string path = WindowsPath(dir.path());
  Start("cwd", path.c_str());
  EXPECT_EQ(_stricmp(ReadToEnd(kChildOutput).c_str(), path.c_str()), 0);
}

TEST(ChildStartFailureTest, SaysWhatCouldNotBeStartedWhereAndWhy) {
  TempDir dir;
  std::string missing_program = WindowsPath(dir.path()) + "\\missing.exe";
  std::string missing_dir = WindowsPath(dir.path()) + "\\no-such-dir";
  struct Case {
    std::string program, dir, message;
  } cases[] = {
      {missing_program, "", "cannot start " + missing_program + ": " + SystemText(ERROR_FILE_NOT_FOUND)},
      {Peer(), missing_dir, "cannot start " + Peer() + " in " + missing_dir + ": " + SystemText(ERROR_DIRECTORY)},
  };
  for (const Case& c : cases) {
    ChildHandle child = reinterpret_cast<ChildHandle>(1);
    std::string error;
    EXPECT_FALSE(P().ChildStart(c.program.c_str(), "exit 0", c.dir.c_str(), &child, &error));
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(error, c.message);
  }
}

// An inheritable handle of this process that is none of the child's
// streams stays here: the peer setting the event of that handle value must
// not reach this event.
TEST_F(ChildStartTest, NothingElseOfThisProcessIsInherited) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Start(("set-event " + std::to_string(reinterpret_cast<uintptr_t>(event))).c_str());
  ReadToEnd(kChildOutput);
  EXPECT_EQ(AwaitEnd().code, 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

// --- the group ---

using ChildGroupTest = ChildFixture;

TEST_F(ChildGroupTest, EndGroupEndsWhatTheChildStartedToo) {
  Start("spawn");
  std::string line = ReadLine();
  unsigned long self = 0, grandchild = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%lu %lu", &self, &grandchild), 2) << line;
  ASSERT_TRUE(ProcessRunning(grandchild));
  EXPECT_TRUE(P().ChildEndGroup(child_, 5000));
  EXPECT_TRUE(ProcessGone(self));
  EXPECT_TRUE(ProcessGone(grandchild));
  ChildEnd end;
  ASSERT_TRUE(P().ChildEnded(child_, &end));
  EXPECT_TRUE(end.killed);
  EXPECT_EQ(end.code, 0);
}

TEST_F(ChildGroupTest, KillEndsTheChildWithoutWaitingAndItsStreamsEnd) {
  Start("sleep");
  EXPECT_EQ(ReadLine(), "ready");
  ChildEnd end;
  EXPECT_FALSE(P().ChildEnded(child_, &end));
  P().ChildKill(child_);
  EXPECT_EQ(ReadToEnd(kChildOutput), "");
  EXPECT_EQ(ReadToEnd(kChildError), "");
  end = AwaitEnd();
  EXPECT_TRUE(end.killed);
  EXPECT_EQ(end.code, 0);
}

// A child that exits by itself is not reported as killed, even when the
// group is ended after it.
TEST_F(ChildGroupTest, AChildThatExitedIsNotKilled) {
  Start("exit 0");
  EXPECT_EQ(AwaitEnd().code, 0);
  EXPECT_TRUE(P().ChildEndGroup(child_, 5000));
  ChildEnd end;
  ASSERT_TRUE(P().ChildEnded(child_, &end));
  EXPECT_FALSE(end.killed);
}

// A front end that ends without ending its child's group (a crash) takes
// the child and all it started with it.
TEST(ChildJobTest, NothingOutlivesTheProcessThatStartedIt) {
  TempDir dir;
  std::string file = WindowsPath(dir.path()) + "\\ids.txt";
  uint32_t code = 1;
  ASSERT_TRUE(P().StartAndWait(("\"" + Peer() + "\" orphan \"" + file + "\"").c_str(), nullptr, true, &code));
  ASSERT_EQ(code, 0u);
  unsigned long child = 0, grandchild = 0;
  ASSERT_EQ(sscanf(ReadWholeFile(file).c_str(), "%lu %lu", &child, &grandchild), 2);
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_TRUE(ProcessGone(grandchild));
}

// --- waits ---

using ChildWaitTest = ChildFixture;

TEST_F(ChildWaitTest, NothingToReadWaitsOutTheTime) {
  Start("sleep");
  // Its "ready" on output does not end a wait for error alone.
  EXPECT_EQ(P().ChildWait(child_, kChildOutput, 10000), static_cast<unsigned>(kWaitOutput));
  EXPECT_EQ(P().ChildWait(child_, kChildError, 300), 0u);
  EXPECT_EQ(ReadLine(), "ready");
  char c;
  EXPECT_EQ(P().ChildRead(child_, kChildOutput, &c, 1), -1);
  EXPECT_EQ(P().ChildRead(child_, kChildError, &c, 1), -1);
  int64_t before = P().MonotonicMilliseconds();
  EXPECT_EQ(P().ChildWait(child_, kChildOutput | kChildError, 300), 0u);
  EXPECT_GE(P().MonotonicMilliseconds() - before, 290);
}

TEST_F(ChildWaitTest, WakesOnDataOnTheEndAndOnlyForTheStreamsAsked) {
  Start("streams");
  // Output alone: once the child is gone both streams have ended.
  EXPECT_NE(P().ChildWait(child_, kChildOutput, 10000) & kWaitOutput, 0u);
  AwaitEnd();
  unsigned bits = P().ChildWait(child_, kChildError, 10000);
  EXPECT_EQ(bits & kWaitOutput, 0u) << "output was not asked for";
  EXPECT_NE(bits & kWaitError, 0u);
  EXPECT_NE(bits & kWaitChildEnded, 0u);
}

volatile LONG g_requests = 0;
volatile LONG g_last_request = 0;
void NoteRequest(int request) {
  InterlockedExchange(&g_last_request, request);
  InterlockedIncrement(&g_requests);
}

// A console of the test's own (CTest gives it none), whose Ctrl-C is sent
// a little after the wait has begun.
class ChildCancelTest : public ChildFixture {
 protected:
  void SetUp() override {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, FALSE);
    g_requests = 0;
    g_last_request = 0;
    P().CancelRequestsCatch(NoteRequest);
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    ChildFixture::TearDown();
  }
  void CtrlCSoon() {
    sender_ = std::thread([] {
      Sleep(200);
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    });
  }
  std::thread sender_;
};

TEST_F(ChildCancelTest, ACtrlCWakesTheWaitOnceAndTheChildGoesOn) {
  Start("sleep");
  EXPECT_EQ(ReadLine(), "ready");
  CtrlCSoon();
  EXPECT_EQ(P().ChildWait(child_, kChildOutput | kChildError, 10000), static_cast<unsigned>(kWaitCancel));
  EXPECT_EQ(g_last_request, 2);
  EXPECT_EQ(P().ChildWait(child_, kChildOutput | kChildError, 300), 0u) << "reported once";
  ChildEnd end;
  EXPECT_FALSE(P().ChildEnded(child_, &end)) << "the child's group gets no Ctrl-C";
}

// Input on a pipe, as a front end started by another program has it.
TEST_F(ChildCancelTest, InputWaitOnAPipeWakesOnDataItsEndOrACtrlC) {
  struct Case {
    const char* what;
    int result;
  } cases[] = {{"data", 1}, {"end", 1}, {"cancel", 0}};
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  for (const Case& c : cases) {
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, read_end);
    std::string what = c.what;
    std::thread writer([&] {
      Sleep(200);
      if (what == "data") WriteFile(write_end, "x", 1, nullptr, nullptr);
      if (what == "end") CloseHandle(write_end), write_end = nullptr;
      if (what == "cancel") GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    });
    EXPECT_EQ(P().InputWait(), c.result) << c.what;
    writer.join();
    SetStdHandle(STD_INPUT_HANDLE, saved);
    CloseHandle(read_end);
    if (write_end) CloseHandle(write_end);
  }
  EXPECT_EQ(g_requests, 1);
}

// Console events that are not a key pressed would leave a console read
// blocked after the wait said there was input: they are dropped, and the
// wait goes on until a key or a Ctrl-C.
TEST_F(ChildCancelTest, InputWaitOnTheConsoleWaitsForAKey) {
  HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  DWORD mode = 0;
  // Wine without a display gives a console made by AllocConsole no input
  // at all; a console inherited from a terminal has it, a test's has not.
  if (!GetConsoleMode(console, &mode)) {
    CloseHandle(console);
    GTEST_SKIP() << "this console takes no input";
  }
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, console);
  FlushConsoleInputBuffer(console);
  INPUT_RECORD records[2];
  memset(records, 0, sizeof records);
  records[0].EventType = FOCUS_EVENT;
  records[0].Event.FocusEvent.bSetFocus = TRUE;
  records[1].EventType = KEY_EVENT;
  records[1].Event.KeyEvent.bKeyDown = FALSE;  // a key let go
  records[1].Event.KeyEvent.wRepeatCount = 1;
  records[1].Event.KeyEvent.uChar.AsciiChar = 'a';
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(console, records, 2, &written)) << GetLastError();
  CtrlCSoon();
  EXPECT_EQ(P().InputWait(), 0) << "woken by the Ctrl-C, not by the events";
  DWORD pending = 99;
  EXPECT_TRUE(GetNumberOfConsoleInputEvents(console, &pending));
  EXPECT_EQ(pending, 0u);

  records[1].Event.KeyEvent.bKeyDown = TRUE;
  ASSERT_TRUE(WriteConsoleInputA(console, &records[1], 1, &written));
  EXPECT_EQ(P().InputWait(), 1);
  EXPECT_TRUE(GetNumberOfConsoleInputEvents(console, &pending));
  EXPECT_EQ(pending, 1u) << "the key stays for the read";
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(console);
}

// Held requests neither call back nor wake a wait. A process of its own,
// as holding is for the rest of the process.
TEST(ChildCancelHoldTest, HeldRequestsNeitherCallBackNorWake) {
  TempDir dir;
  std::string file = WindowsPath(dir.path()) + "\\seen.txt";
  uint32_t code = 1;
  ASSERT_TRUE(P().StartAndWait(("\"" + Peer() + "\" hold \"" + file + "\"").c_str(), nullptr, true, &code));
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(ReadWholeFile(file), "wait 0 requests 0 child running");
}

TEST(ChildClockTest, TheMonotonicClockFollowsSleeps) {
  int64_t before = P().MonotonicMilliseconds();
  Sleep(100);
  int64_t after = P().MonotonicMilliseconds();
  EXPECT_GE(after - before, 90);
  EXPECT_LT(after - before, 60000);
}

}  // namespace
