// The Windows platform layer against the real system (run under wine on a
// POSIX host): registry, version resources, events, services, processes,
// directories, files, the process heap and the machine.
#include "windows/windows_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

Platform& P() { return RealPlatform(); }

// --- registry ---

class RegistryTest : public testing::Test {
 protected:
  // The running test's name is part of the key, so tests that run side by side do not delete or
  // list each other's keys.
  std::string base_ = std::string("SOFTWARE\\KelvanePlatformTest-") +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
  // Points into base_, so it must stay declared after base_ and base_ must not change afterwards.
  const char* kBase = base_.c_str();
  void SetUp() override {
    // Clears what an earlier run that was cut short may have left; a leftover subkey would show up
    // in the enumeration test.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kBase);
    // Subkeys created in this order; the enumeration order is the system's.
    for (const char* key : {"B-second", "A-first", "C-third"}) {
      HKEY h;
      // RegCreateKeyExA also creates missing levels of the path, so the first subkey brings the
      // base key into being and the open below can succeed.
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kBase) + "\\" + key).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &h, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(h);
    }
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    const char path[] = "C:\\Prod\\";
    // sizeof counts the terminator: "C:\Prod\" is 8 characters, so 9 bytes are stored, the size
    // the read test expects back.
    RegSetValueExA(h, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    const char expand[] = "%SystemRoot%\\x";
    RegSetValueExA(h, "Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand);
    const char def[] = "default";
    // A null value name addresses the key's default value, which the platform is asked for with an
    // empty name.
    RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(def), sizeof def);
    RegCloseKey(h);
  }
  void TearDown() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kBase); }
};

TEST_F(RegistryTest, OpensBelowThePredefinedRootAndReadsStringValues) {
  RegistryKey key = nullptr;
  ASSERT_EQ(P().RegistryOpen(kRegistryLocalMachine, kBase, &key), 0);
  ASSERT_NE(key, nullptr);
  // The opened key must be a handle of its own; if the root were handed back, the queries below
  // would look in the wrong key.
  ASSERT_NE(key, kRegistryLocalMachine);

  unsigned char data[64];
  // size goes in as the room in data and comes back as the bytes of the value, so it has to be set
  // again before each query. Without that, the 9 left by the first query would be taken as the
  // buffer's size.
  uint32_t type = 0, size = sizeof data;
  ASSERT_EQ(P().RegistryQueryValue(key, "installdir", &type, data, &size), 0);  // names ignore case
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 9u);  // the terminator counts
  EXPECT_STREQ(reinterpret_cast<char*>(data), "C:\\Prod\\");

  size = sizeof data;
  ASSERT_EQ(P().RegistryQueryValue(key, "", &type, data, &size), 0);  // the key's default value
  EXPECT_STREQ(reinterpret_cast<char*>(data), "default");

  size = sizeof data;
  ASSERT_EQ(P().RegistryQueryValue(key, "Expand", &type, data, &size), 0);
  EXPECT_EQ(type, kRegExpandSz);  // reported as such; the caller refuses it

  // The value needs 9 bytes and only 4 are offered, so the query has to fail with the "more data"
  // code instead of giving a cut string.
  size = 4;  // too small
  EXPECT_EQ(P().RegistryQueryValue(key, "InstallDir", &type, data, &size), static_cast<long>(kErrorMoreData));
  size = sizeof data;
  EXPECT_EQ(P().RegistryQueryValue(key, "Missing", &type, data, &size), static_cast<long>(kErrorFileNotFound));
  P().RegistryClose(key);
}

TEST_F(RegistryTest, EnumeratesSubkeysUntilNoMoreItems) {
  RegistryKey key = nullptr;
  ASSERT_EQ(P().RegistryOpen(kRegistryLocalMachine, kBase, &key), 0);
  std::vector<std::string> names;
  // The index rises from 0 until the call fails; that failure is the only way out of the loop, and
  // it must be the "no more items" code.
  for (uint32_t index = 0;; ++index) {
    char name[256];
    // As with values, length is the buffer's size going in. Coming back it is the length of the
    // name without its terminator, so it is reset in each round.
    uint32_t length = sizeof name;
    long result = P().RegistryEnumKey(key, index, name, &length);
    if (result != 0) {
      EXPECT_EQ(result, static_cast<long>(kErrorNoMoreItems));
      break;
    }
    EXPECT_EQ(length, strlen(name));
    names.push_back(name);
  }
  P().RegistryClose(key);
  // The subkeys were created as B, A, C but are expected sorted by name, so a result in creation
  // order would fail.
  EXPECT_EQ(names, (std::vector<std::string>{"A-first", "B-second", "C-third"}));
}

TEST_F(RegistryTest, MissingKeyFailsAndTheRootIsNeverClosed) {
  // Starts as a value that is not null, so the null check below proves that the failed open
  // cleared it.
  RegistryKey key = reinterpret_cast<RegistryKey>(uintptr_t{1});
  EXPECT_EQ(P().RegistryOpen(kRegistryLocalMachine, "SOFTWARE\\KelvaneNoSuchKey\\x", &key),
            static_cast<long>(kErrorFileNotFound));
  EXPECT_EQ(key, nullptr);
  P().RegistryClose(kRegistryLocalMachine);  // ignored
  // Opening below the root once more shows that the close above did not take the root away from
  // later callers.
  ASSERT_EQ(P().RegistryOpen(kRegistryLocalMachine, kBase, &key), 0);
  P().RegistryClose(key);
}

// --- version resources ---

TEST(VersionInfoTest, ReadsTheProductVersionOfAnExecutable) {
  std::string exe = HelperPath("versioned");
  // The order is fixed: the size gives the buffer's length, the read fills the buffer, and only
  // then can items be looked up in it.
  uint32_t size = P().VersionInfoSize(exe.c_str());
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(P().VersionInfoRead(exe.c_str(), size, block.data()));

  void* item = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(P().VersionInfoQuery(block.data(), "\\VarFileInfo\\Translation", &item, &length));
  ASSERT_GE(length, 4u);
  // The translation item is a list of pairs of 16-bit numbers, language and code page, hence at
  // least 4 bytes for one pair.
  const uint16_t* translation = static_cast<const uint16_t*>(item);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  // The middle part of this path is the pair above in hexadecimal: language 0x0409 and code page
  // 1200, which is 0x04b0, give "040904b0".
  ASSERT_TRUE(P().VersionInfoQuery(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &item, &length));
  EXPECT_STREQ(static_cast<const char*>(item), "7.1.0.3");
  EXPECT_EQ(length, 8u);  // characters and terminator
  // A missing string has to be reported as a failure even though the block itself is valid and
  // item still holds the previous result.
  EXPECT_FALSE(P().VersionInfoQuery(block.data(), "\\StringFileInfo\\040904b0\\NoSuchString", &item, &length));
}

TEST(VersionInfoTest, FilesWithoutAResourceHaveSizeZero) {
  // An executable without a version resource and a file that does not exist give the same answer,
  // 0, so a caller cannot tell them apart by it.
  EXPECT_EQ(P().VersionInfoSize(HelperPath("probe").c_str()), 0u);
  EXPECT_EQ(P().VersionInfoSize("C:\\no\\such\\file.exe"), 0u);
}

// --- events ---

TEST(EventTest, OpensSetsAndLosesTheEventWithItsCreator) {
  // Created as auto-reset and not set, so one successful wait uses up one EventSet.
  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "KelvanePlatformTestEvent");
  ASSERT_TRUE(own);
  PlatformHandle event = P().EventOpen("KelvanePlatformTestEvent");
  ASSERT_NE(event, nullptr);
  // A wait of 0 only polls. It must time out here, or the success after EventSet would prove
  // nothing.
  EXPECT_EQ(WaitForSingleObject(own, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(P().EventSet(event));
  EXPECT_EQ(WaitForSingleObject(own, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Both handles have to be closed before the last check, since either one alone would keep the
  // named event alive.
  P().HandleClose(event);
  CloseHandle(own);
  // The event vanishes with its last handle, as with a product that ended.
  EXPECT_EQ(P().EventOpen("KelvanePlatformTestEvent"), nullptr);
}

TEST(EventTest, GlobalNamesAreOpenedAsGiven) {
  // The "Global\" prefix selects the namespace shared by all sessions. Creator and platform get
  // the same full string, so the open finds the event only if the prefix is respected.
  HANDLE own = CreateEventA(nullptr, TRUE, FALSE, "Global\\KelvanePlatformTestGlobal");
  ASSERT_TRUE(own);
  PlatformHandle event = P().EventOpen("Global\\KelvanePlatformTestGlobal");
  EXPECT_NE(event, nullptr);
  P().HandleClose(event);
  CloseHandle(own);
}

TEST(EventTest, OtherObjectsOfTheNameAreNotEvents) {
  // Events and mutexes share one namespace, so the name does exist here; the open must fail
  // because of the object's type.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "KelvanePlatformTestMutex");
  ASSERT_TRUE(mutex);
  EXPECT_EQ(P().EventOpen("KelvanePlatformTestMutex"), nullptr);
  CloseHandle(mutex);
}

// --- services ---

class ServiceTest : public testing::Test {
 protected:
  // One service per test: ctest runs the tests side by side.
  // (Short: wine's service manager loses services of long names.)
  std::string name_ = "KelvaneTest" + std::to_string(std::hash<std::string>()(
                                          testing::UnitTest::GetInstance()->current_test_info()->name()) %
                                      100000);
  // Derived from the service's name, so each test's service holds a lock of its own.
  std::string lock_ = name_ + "-lock";
  // Points into name_, which therefore has to be declared first and stay unchanged.
  const char* kName = name_.c_str();
  void SetUp() override {
    journal_ = dir_ / "journal.txt";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    // Removes a service left by a run that was cut short; CreateServiceA refuses a name that is
    // already registered.
    Delete(manager);
    // The helper takes the lock's name as its first argument and the journal as its second.
    // Program and journal are quoted because their paths may contain blanks; the lock's name has
    // none.
    std::string command = "\"" + HelperPath("test_service") + "\" " + lock_ + " \"" + journal_ + "\"";
    // Demand start only registers the service, so each test begins with a stopped one. As the only
    // service of its process, the helper can keep its built-in name instead of being told kName.
    SC_HANDLE service = CreateServiceA(manager, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service) << GetLastError();
    // The service stays registered without this handle. An open handle would, however, hold up its
    // later deletion.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  void TearDown() override {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) {
      Delete(manager);
      CloseServiceHandle(manager);
    }
  }
  // Stops the service if it runs, waits for it to end and then deletes it. SetUp and TearDown both
  // use it, so a service that does not exist is a normal case and returns at once.
  void Delete(SC_HANDLE manager) {
    SC_HANDLE old = OpenServiceA(manager, kName, SERVICE_ALL_ACCESS);
    if (!old) return;
    SERVICE_STATUS status;
    // The stop fails for a service that is not running, and the wait is then skipped.
    if (ControlService(old, SERVICE_CONTROL_STOP, &status)) {
      // Waits at most 100 times 50 ms, about 5 seconds. Deletion only marks a service that is
      // still running, and its name would stay taken until it ends.
      for (int i = 0; i < 100 && QueryServiceStatus(old, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(50);
    }
    DeleteService(old);
    CloseServiceHandle(old);
  }
  uint32_t State(PlatformHandle service) {
    uint32_t state = 0;
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. If the query
    // fails, state stays 0, which is no Windows service state, so the callers' comparisons fail as
    // well.
    EXPECT_TRUE(P().ServiceQueryState(service, &state));
    return state;
  }
  // Polls as the stop and start sequences do, without their long pauses.
  uint32_t WaitWhile(PlatformHandle service, uint32_t pending) {
    uint32_t state = State(service);
    // Gives up after 200 times 25 ms, about 5 seconds, and returns the last state seen. A service
    // that hangs thus comes back as still pending and fails the caller's check without blocking
    // the test.
    for (int i = 0; i < 200 && state == pending; ++i) {
      Sleep(25);
      state = State(service);
    }
    return state;
  }
  // Members outlive TearDown, so the directory is still there when a service stopped by Delete
  // writes its last journal line.
  TempDir dir_;
  std::string journal_;
};

TEST_F(ServiceTest, StartsQueriesAndStopsThroughTheServiceManager) {
  PlatformHandle manager = P().ServiceManagerOpen(true);
  ASSERT_NE(manager, nullptr);
  PlatformHandle service = P().ServiceOpen(manager, kName, true);
  ASSERT_NE(service, nullptr) << P().GetLastError();
  EXPECT_EQ(State(service), kServiceStopped);

  ASSERT_TRUE(P().ServiceStart(service)) << P().GetLastError();
  EXPECT_EQ(WaitWhile(service, kServiceStartPending), kServiceRunning);
  // The running service holds its lock.
  PlatformHandle lock = P().EventOpen(lock_.c_str());
  // One attempt is enough: the helper creates its lock before it reports that it is running.
  EXPECT_NE(lock, nullptr);
  // Must be closed before the stop is checked. This handle alone would keep the event alive, and
  // the lock would still seem held after the service ended.
  P().HandleClose(lock);

  // Starting a running service has to fail with its own code, which is read at once, before
  // another call can replace it.
  EXPECT_FALSE(P().ServiceStart(service));
  EXPECT_EQ(P().GetLastError(), kErrorServiceAlreadyRunning);

  ASSERT_TRUE(P().ServiceControlStop(service)) << P().GetLastError();
  EXPECT_EQ(WaitWhile(service, kServiceStopPending), kServiceStopped);
  // No polling is needed here either, because the helper closes the lock before it reports that it
  // has stopped.
  EXPECT_EQ(P().EventOpen(lock_.c_str()), nullptr);

  EXPECT_FALSE(P().ServiceControlStop(service));
  EXPECT_EQ(P().GetLastError(), kErrorServiceNotActive);
  P().ServiceClose(service);
  P().ServiceClose(manager);
  // Exactly one start and one stop: the refused second start and second stop left no trace. The
  // "stopped" line is written before the stopped state is reported, so the journal is complete by
  // now.
  EXPECT_EQ(ReadWholeFile(journal_, "r"), "started\nstopped\n");
}

TEST_F(ServiceTest, ReadAccessQueriesButCannotControl) {
  // With false, manager and service are opened for reading only. The refusal below comes from the
  // rights of the handle, so it is expected even when the account itself may start services.
  PlatformHandle manager = P().ServiceManagerOpen(false);
  ASSERT_NE(manager, nullptr);
  PlatformHandle service = P().ServiceOpen(manager, kName, false);
  ASSERT_NE(service, nullptr) << P().GetLastError();
  EXPECT_EQ(State(service), kServiceStopped);
  EXPECT_FALSE(P().ServiceStart(service));
  EXPECT_EQ(P().GetLastError(), kErrorAccessDenied);
  P().ServiceClose(service);
  P().ServiceClose(manager);
}

TEST_F(ServiceTest, UnknownServiceGivesItsErrorCode) {
  PlatformHandle manager = P().ServiceManagerOpen(true);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(P().ServiceOpen(manager, "KelvaneNoSuchService", true), nullptr);
  EXPECT_EQ(P().GetLastError(), kErrorServiceDoesNotExist);
  P().ServiceClose(manager);
}

// --- processes ---

TEST(ProcessTest, StartAndWaitGivesTheExitCode) {
  // 70000 needs more than 16 bits and shows that the whole 32-bit code comes through; cut to 8
  // bits, as a POSIX host does, it would arrive as 112.
  for (uint32_t code : {0u, 3u, 255u, 70000u}) {
    // None of the codes tested, so an exit code that was never written is noticed.
    uint32_t exit_code = 12345;
    std::string command = "\"" + HelperPath("probe") + "\" exit " + std::to_string(code);
    ASSERT_TRUE(P().StartAndWait(command.c_str(), nullptr, true, &exit_code));
    EXPECT_EQ(exit_code, code);
  }
}

TEST(ProcessTest, StartAndWaitRunsInTheWorkingDirectoryAndPassesArgumentsUnchanged) {
  TempDir dir;
  std::string out = dir / "cwd.txt";
  uint32_t exit_code = 1;
  std::string command = "\"" + HelperPath("probe") + "\" cwd \"" + out + "\"";
  ASSERT_TRUE(P().StartAndWait(command.c_str(), dir.path().c_str(), false, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  // probe writes the directory without a line end, so the file must match the path exactly.
  EXPECT_STREQ(ReadWholeFile(out).c_str(), dir.path().c_str());

  // Windows quoting, and no command interpreter: & and % reach the child.
  std::string args = dir / "args.txt";
  // Without the C escapes the arguments read "a b" x&y %PATH% "q\"t". The child splits them into
  // four: a b, x&y, %PATH% and q"t. A command interpreter would have cut the line at & and
  // replaced %PATH%.
  command = "\"" + HelperPath("probe") + "\" args \"" + args + "\" \"a b\" x&y %PATH% \"q\\\"t\"";
  ASSERT_TRUE(P().StartAndWait(command.c_str(), nullptr, true, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(ReadWholeFile(args, "r"), "a b\nx&y\n%PATH%\nq\"t\n");
}

TEST(ProcessTest, StartAndWaitFailsForAMissingProgram) {
  uint32_t exit_code = 7;
  EXPECT_FALSE(P().StartAndWait("C:\\no\\such\\program.exe", nullptr, true, &exit_code));
  // A failed start leaves the caller's exit code as it was.
  EXPECT_EQ(exit_code, 7u);
  TempDir dir;
  // The program exists this time; the missing working directory alone must make the start fail.
  EXPECT_FALSE(P().StartAndWait(("\"" + HelperPath("probe") + "\" exit 0").c_str(),
                                (dir / "missing").c_str(), true, &exit_code));
}

TEST(ProcessTest, StartAndWaitHandsOnTheStreamsItWasStartedWith) {
  // run_child is started with a file as its standard output and starts
  // probe as a script is started: probe's output must land in that file.
  TempDir dir;
  std::string out = dir / "out.txt";
  // The TRUE makes the file handle inheritable. Without it the handle would not reach run_child,
  // even though CreateProcessA is told to pass handles on.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  // The three standard handles set below are used only when this flag is given.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = file;
  startup.hStdError = file;
  // run_child skips its own quoted name and hands the rest on as it stands, so it starts probe
  // with "print inherited".
  std::string command = "\"" + HelperPath("run_child") + "\" \"" + HelperPath("probe") + "\" print inherited";
  PROCESS_INFORMATION process = {};
  // The command line parameter is not const, hence the string's own writable buffer.
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &process));
  // The child has its own copy of the handle by now, so the test can drop this one before the
  // child ends.
  CloseHandle(file);
  WaitForSingleObject(process.hProcess, INFINITE);
  // Differs from 0 and from the 200 with which run_child reports a failed start, so the check
  // shows which of them happened.
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);
  // The file is read without translation here, so the CR LF that probe's text-mode output produced
  // is visible.
  EXPECT_EQ(ReadWholeFile(out), "inherited\r\n");
}

// A second run sees the first's lock file held, by the first's process id;
// once the first is ended from outside, its lock is free to be taken over.
TEST(LockFileProcessTest, HeldByAnotherProcessUntilItEnds) {
  TempDir dir;
  std::string path = dir / ".instlock";
  std::string command = "\"" + HelperPath("probe") + "\" lock \"" + path + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  // The holder writes its process id in decimal and a CR LF; process 1234 would leave "1234\r\n".
  std::string holder_text = std::to_string(process.dwProcessId) + "\r\n";
  // The child needs time to start, so this polls for up to 10 seconds (400 times 25 ms). Comparing
  // the whole text keeps a file that is created but not yet filled from ending the wait early.
  for (int i = 0; i < 400 && ReadWholeFile(path) != holder_text; ++i) Sleep(25);
  EXPECT_EQ(ReadWholeFile(path), holder_text);

  PlatformHandle lock = nullptr;
  std::string holder;
  bool stale = false;
  LockFileStep step = kLockStepCreate;
  // The result 0 means that another run holds the lock. It is no error, and holder then has the
  // other's process id without the line end.
  EXPECT_EQ(P().LockFileAcquire(path.c_str(), &lock, &holder, &stale, &step), 0);
  EXPECT_EQ(holder, std::to_string(process.dwProcessId));

  // Ended this way, probe cannot release its lock, so the file stays behind, as after a crash.
  TerminateProcess(process.hProcess, 1);
  // TerminateProcess only starts the ending. The process's handles are gone for certain once this
  // wait returns, and an earlier attempt could still find the lock held.
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(P().LockFileAcquire(path.c_str(), &lock, &holder, &stale, &step), 1);
  EXPECT_TRUE(stale) << "the ended run's file was taken over";
  // Taking over rewrites the file, so a third run would be told this process's id and not the
  // ended one's.
  EXPECT_EQ(ReadWholeFile(path), std::to_string(GetCurrentProcessId()) + "\r\n");
  // Releasing also removes the file; only a run that was cut short leaves one behind.
  P().LockFileRelease(lock);
  EXPECT_FALSE(PathExists(path));
}

TEST(ProcessTest, StartDetachedRunsWithoutWaiting) {
  TempDir dir;
  std::string out = dir / "cwd.txt";
  char system_dir[MAX_PATH];
  // The system directory exists on every machine and is not where the test runs, so finding it in
  // the output shows that the child was given it.
  ASSERT_TRUE(P().GetSystemDirectory(system_dir, sizeof system_dir));
  uint32_t pid = 0;
  std::string command = "\"" + HelperPath("probe") + "\" cwd \"" + out + "\"";
  ASSERT_TRUE(P().StartDetached(command.c_str(), system_dir, &pid));
  EXPECT_NE(pid, 0u);
  // There is no exit to wait for, so the output is polled for up to 10 seconds. An empty file does
  // not count, because probe creates it before it writes.
  for (int i = 0; i < 400 && ReadWholeFile(out).empty(); ++i) Sleep(25);
  EXPECT_STREQ(ReadWholeFile(out).c_str(), system_dir);
  uint32_t no_pid = 0;
  EXPECT_FALSE(P().StartDetached("C:\\no\\such\\program.exe", system_dir, &no_pid));
  EXPECT_EQ(P().GetLastError(), kErrorFileNotFound);
}

TEST(ProcessTest, CommandFirstLineReadsOneLineInTextMode) {
  char line[128];
  int error = -1;
  std::string command = "\"" + HelperPath("versioned") + "\" -v";
  // The result is 1 when a line was read, 0 when the program ran but wrote nothing, and -1 when it
  // could not be started.
  ASSERT_EQ(P().CommandFirstLine(command.c_str(), line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "7.1.0.3\n");  // the child's CR LF arrives as LF
}

TEST(ProcessTest, CommandFirstLineStartsNoCommandInterpreter) {
  char line[128];
  int error = 0;
  TempDir dir;
  std::string marker = dir / "marker.txt";
  // Through cmd.exe this would print "a " and create the marker file.
  std::string command = "\"" + HelperPath("probe") + "\" print \"a & echo x > " + marker + "\"";
  ASSERT_EQ(P().CommandFirstLine(command.c_str(), line, sizeof line, &error), 1);
  // The quoted text reached probe as one argument and came back whole, with & and > as plain
  // characters.
  EXPECT_EQ(std::string(line), "a & echo x > " + marker + "\n");
  EXPECT_FALSE(PathExists(marker));
}

TEST(ProcessTest, CommandFirstLineReportsSilenceAndMissingPrograms) {
  char line[128];
  int error = 0;
  std::string command = "\"" + HelperPath("probe") + "\" silent";
  EXPECT_EQ(P().CommandFirstLine(command.c_str(), line, sizeof line, &error), 0);
  EXPECT_EQ(P().CommandFirstLine("C:\\no\\such\\program.exe -v", line, sizeof line, &error), -1);
}

TEST(ProcessTest, CommandFirstLineCutsALongLineAtTheBuffer) {
  // Room for 7 characters and the terminator. Of the 16 digits and letters printed, "0123456"
  // remains; the call still returns 1, and the missing line end is the only sign of the cut.
  char line[8];
  int error = 0;
  std::string command = "\"" + HelperPath("probe") + "\" print 0123456789abcdef";
  ASSERT_EQ(P().CommandFirstLine(command.c_str(), line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "0123456");
}

// --- directories ---

TEST(DirectoryTest, CreateDirectoryGivesTheLastErrorCode) {
  TempDir dir;
  // Set to a value other than 0, so the check below shows that success writes 0 and does not
  // merely leave error alone.
  uint32_t error = 99;
  std::string path = dir / "a";
  EXPECT_TRUE(P().CreateDirectory(path.c_str(), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(P().CreateDirectory(path.c_str(), &error));
  EXPECT_EQ(error, kErrorAlreadyExists);
  ASSERT_TRUE(WriteWholeFile(dir / "file", "x"));
  EXPECT_FALSE(P().CreateDirectory((dir / "file").c_str(), &error));
  EXPECT_EQ(error, kErrorAlreadyExists);  // an entry of any kind
  // Only the last level is created; a missing parent gives a code of its own, different from that
  // of an existing entry.
  EXPECT_FALSE(P().CreateDirectory((dir / "missing\\b").c_str(), &error));
  EXPECT_EQ(error, kErrorPathNotFound);
}

TEST(DirectoryTest, RemoveTreeDeletesEverythingBelow) {
  TempDir dir;
  std::string root = dir / "tmp";
  ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((root + "\\bin").c_str(), nullptr));
  ASSERT_TRUE(WriteWholeFile(root + "\\bin\\a.dll", "a"));
  ASSERT_TRUE(WriteWholeFile(root + "\\b.txt", "b"));
  // Windows refuses to delete a read-only file as it is, so the removal has to deal with the
  // attribute first.
  SetFileAttributesA((root + "\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // Lies beside the tree, not in it, and must survive.
  ASSERT_TRUE(WriteWholeFile(dir / "keep.txt", "k"));
  EXPECT_TRUE(P().RemoveTree(root.c_str()));
  EXPECT_FALSE(PathExists(root));
  EXPECT_TRUE(PathExists(dir / "keep.txt"));
  EXPECT_FALSE(P().RemoveTree(root.c_str()));  // gone already

  // A base written with forward slashes, joined with backslashes.
  std::string mixed = dir.path() + "\\mixed";
  ASSERT_TRUE(CreateDirectoryA(mixed.c_str(), nullptr));
  ASSERT_TRUE(WriteWholeFile(mixed + "\\c.txt", "c"));
  // All separators of the base become forward slashes, those of the temporary directory included,
  // while the files below are still joined with backslashes.
  std::string forward = mixed;
  for (char& c : forward)
    if (c == '\\') c = '/';
  EXPECT_TRUE(P().RemoveTree(forward.c_str()));
  EXPECT_FALSE(PathExists(mixed));
}

TEST(DirectoryTest, RemoveTreeRefusesWildcardsAndOverlongPaths) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir / "a.txt", "a"));
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  // The system's file searches treat * and ? as patterns: "su?" would match "sub", and "*"
  // everything in the directory. The checks below make sure that nothing was removed.
  EXPECT_FALSE(P().RemoveTree((dir / "*").c_str()));
  EXPECT_FALSE(P().RemoveTree((dir / "su?").c_str()));
  EXPECT_TRUE(PathExists(dir / "a.txt"));
  EXPECT_TRUE(PathExists(dir / "sub"));
  // Cut to the buffer, this path would name the directory above it.
  std::string deep = dir.path() + "\\" + std::string(MAX_PATH, 'x');
  EXPECT_FALSE(P().RemoveTree(deep.c_str()));
  // An empty path names no tree and must be refused as well.
  EXPECT_FALSE(P().RemoveTree(""));
  EXPECT_TRUE(PathExists(dir / "sub"));
}

TEST(DirectoryTest, CurrentAndSystemDirectories) {
  // The current directory belongs to the whole process. It is saved and put back below, before the
  // temporary directory is cleaned up, since Windows does not remove a directory that is in use as
  // the current one.
  char saved[MAX_PATH];
  ASSERT_TRUE(P().GetCurrentDirectory(saved, sizeof saved));
  TempDir dir;
  ASSERT_TRUE(P().SetCurrentDirectory(dir.path().c_str()));
  char now[MAX_PATH];
  ASSERT_TRUE(P().GetCurrentDirectory(now, sizeof now));
  EXPECT_STREQ(now, dir.path().c_str());
  // Too small even for a drive's root: "C:\" needs 4 bytes with its terminator.
  char tiny[3];
  EXPECT_FALSE(P().GetCurrentDirectory(tiny, sizeof tiny));
  EXPECT_FALSE(P().SetCurrentDirectory((dir / "missing").c_str()));
  ASSERT_TRUE(P().SetCurrentDirectory(saved));

  char system_dir[256];
  ASSERT_TRUE(P().GetSystemDirectory(system_dir, sizeof system_dir));
  char expected[256];
  GetSystemDirectoryA(expected, sizeof expected);
  EXPECT_STREQ(system_dir, expected);
  size_t length = strlen(system_dir);
  // Excludes a bare root such as "C:\", which does end in a backslash. For longer paths the next
  // check makes sure that a caller can append "\name" without doubling the separator.
  ASSERT_GT(length, 3u);
  EXPECT_NE(system_dir[length - 1], '\\');
  EXPECT_FALSE(P().GetSystemDirectory(tiny, sizeof tiny));
}

// The top bit of the Windows version number is clear on systems of the NT family and set on the
// older line.
TEST(DirectoryTest, TheSystemIsOfTheNtFamily) { EXPECT_EQ(P().GetVersion() & 0x80000000u, 0u); }

// --- files ---

TEST(FileTest, TextModeWritesCarriageReturnLineFeedAndBinaryDoesNot) {
  TempDir dir;
  std::string text = dir / "text.hive", binary = dir / "archive.bak";
  FILE* file = P().FileOpen(text.c_str(), "w");
  ASSERT_TRUE(file);
  // The result counts the 8 characters handed in. On disk they become 10 bytes, since each of the
  // two line ends gains a CR.
  ASSERT_EQ(P().FileWrite("a=1\n[b]\n", 8, file), 8u);
  ASSERT_EQ(P().FileClose(file), 0);
  EXPECT_EQ(ReadWholeFile(text), "a=1\r\n[b]\r\n");
  file = P().FileOpen(text.c_str(), "r");
  ASSERT_TRUE(file);
  char line[16];
  ASSERT_TRUE(P().FileGets(line, sizeof line, file));
  EXPECT_STREQ(line, "a=1\n");
  P().FileClose(file);

  file = P().FileOpen(binary.c_str(), "wb");
  ASSERT_TRUE(file);
  // Bytes that text mode would change: line ends would gain a CR, and 0x1a counts as the end of
  // the file when read as text.
  ASSERT_EQ(P().FileWrite("\n\r\n\x1a", 4, file), 4u);
  // Puts the buffered bytes into the file before it is cut; bytes still in the buffer could
  // otherwise be written after the cut and lengthen it again.
  ASSERT_EQ(P().FileSync(file), 0);
  EXPECT_EQ(P().FileTell(file), 4);
  ASSERT_EQ(P().FileTruncate(file, 2), 0);
  ASSERT_EQ(P().FileClose(file), 0);
  EXPECT_EQ(ReadWholeFile(binary), std::string("\n\r", 2));
  EXPECT_EQ(P().FileSize(binary.c_str()), 2);
  // -1 for a missing file keeps it apart from an empty one, whose size is 0.
  EXPECT_EQ(P().FileSize((dir / "missing").c_str()), -1);
}

TEST(FileTest, FileReplacePutsTheNewFileInPlaceOfTheOld) {
  TempDir dir;
  std::string manifest = dir / ".manifest.hive", fresh = dir / ".manifest.hive.new";
  ASSERT_TRUE(WriteWholeFile(manifest, "old"));
  ASSERT_TRUE(WriteWholeFile(fresh, "new"));
  ASSERT_EQ(P().FileReplace(fresh.c_str(), manifest.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(manifest), "new");
  EXPECT_FALSE(PathExists(fresh));
  // A failed replacement leaves the old file whole.
  errno = 0;
  // The first replacement moved the new file away, so its name no longer exists. errno was cleared
  // before the call, so ENOENT must come from this failure.
  EXPECT_EQ(P().FileReplace(fresh.c_str(), manifest.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadWholeFile(manifest), "new");
  EXPECT_EQ(P().FileRemove(manifest.c_str()), 0);
  EXPECT_FALSE(PathExists(manifest));
}

TEST(FileTest, PathKindNoFollowSeesAReparsePointAsALink) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir / "file", "x"));
  ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  EXPECT_EQ(P().PathKindNoFollow((dir / "file").c_str()), kPathFile);
  EXPECT_EQ(P().PathKindNoFollow((dir / "sub").c_str()), kPathDirectory);
  EXPECT_EQ(P().PathKindNoFollow((dir / "missing").c_str()), kPathMissing);
  // Here the parent is missing too, for which Windows has a different error code; both cases count
  // as missing.
  EXPECT_EQ(P().PathKindNoFollow((dir / "missing\\below").c_str()), kPathMissing);
  // Making a link needs a right that not every account (nor every system) has.
  std::string link = dir / "link";
  // The result is not looked at; whether the link exists afterwards decides if the test goes on or
  // is skipped.
  CreateSymbolicLinkA(link.c_str(), (dir / "sub").c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!PathExists(link)) GTEST_SKIP() << "no symbolic link could be made here";
  // The link leads to an existing directory, so a check that followed it would answer
  // kPathDirectory.
  EXPECT_EQ(P().PathKindNoFollow(link.c_str()), kPathLink);
}

// --- memory ---

TEST(BlockTest, BlocksComeFromTheProcessHeap) {
  void* block = P().BlockAlloc(1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t) % 8, 0u);
  // Succeeds only for a valid block of this very heap, so a block from another allocator would be
  // found out here.
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, block));
  // The heap may round a request up, hence "at least".
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, block), 1000u);
  memset(block, 0xab, 1000);
  P().BlockFree(block);
  // Freeing null is allowed and does nothing that a caller has to guard against.
  P().BlockFree(nullptr);
}

// --- the machine ---

// The count follows the process's affinity mask: limited to one processor,
// the process sees one.
TEST(MachineTest, ProcessorCountFollowsTheAffinityMask) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  unsigned bits = 0;
  // Each round clears the lowest set bit, so the rounds count the processors: 1011 becomes 1010,
  // then 1000, then 0, which makes three.
  for (DWORD_PTR mask = process_mask; mask; mask &= mask - 1) ++bits;
  EXPECT_EQ(P().ProcessorCount(), bits);
  // Keeps only the lowest set bit: for 1100 the two's complement ends in 0100, and the AND of both
  // is 0100. This processor is certain to be one the process may use.
  DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (SetProcessAffinityMask(GetCurrentProcess(), lowest)) {
    EXPECT_EQ(P().ProcessorCount(), 1u);
    // The mask applies to the whole process, so it is put back for the tests that follow.
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
  }
}

TEST(MachineTest, EnvironmentValueIsWhatIsSetAndFitsTheBuffer) {
  const char* name = "KELVANE_PLATFORM_TEST_VALUE";
  char buffer[8] = "unset";
  // A null value removes the variable, in case the environment the test was started in had it.
  SetEnvironmentVariableA(name, nullptr);
  EXPECT_FALSE(P().EnvironmentValue(name, buffer, sizeof buffer));
  SetEnvironmentVariableA(name, "1234567");  // seven characters and the terminator fit
  EXPECT_TRUE(P().EnvironmentValue(name, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "1234567");
  // Eight characters need nine bytes. The value must then be refused, not cut to fit.
  SetEnvironmentVariableA(name, "12345678");
  EXPECT_FALSE(P().EnvironmentValue(name, buffer, sizeof buffer));
  SetEnvironmentVariableA(name, nullptr);
}

// Written by the handler on the console's thread and read by the test's thread, hence volatile and
// the interlocked exchange. 0 means that no request is noted.
volatile LONG g_cancel_request = 0;
void NoteCancelRequest(int request) { InterlockedExchange(&g_cancel_request, request); }

int AwaitCancelRequest() {
  // Waits for at most 200 times 25 ms, about 5 seconds.
  for (int i = 0; i < 200 && g_cancel_request == 0; ++i) Sleep(25);
  // Reads and clears in one step, so a request is reported once and one that arrives in between is
  // not lost. After a wait in vain the result is 0.
  return static_cast<int>(InterlockedExchange(&g_cancel_request, 0));
}

// The console's Ctrl-C reaches the handler with the number a POSIX host
// gives SIGINT, on a thread of its own, and the process goes on (without
// the handler it would end). (Wine generates no Ctrl-Break for a process
// group of 0.)
TEST(ConsoleTest, CtrlCReachesTheCancelHandler) {
  // A console of its own: CTest gives the test none.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  // Ignoring Ctrl-C is inherited from the parent process, and while it is in force the handler
  // would not be called.
  SetConsoleCtrlHandler(nullptr, FALSE);  // a process group started without Ctrl-C gets it back
  // Has to come before the event is generated; without a handler, Ctrl-C ends the test program.
  P().CancelRequestsCatch(NoteCancelRequest);
  // Group 0 means every process on this console. That is why the test first leaves the console it
  // may share and makes its own.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_EQ(AwaitCancelRequest(), 2);
  // Nothing should arrive, so this call is expected to use its full 5 seconds.
  EXPECT_EQ(AwaitCancelRequest(), 0) << "one request, noted once";
}

// The progress line's control sequences: never on a standard output that is
// no console, and once granted, on in the console's own mode.
TEST(ConsoleTest, LineControlIsOnlyForAConsoleThatTakesIt) {
  // Kept so that the test program's own output goes to its old place again after the test.
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  TempDir dir;
  HANDLE file = CreateFileA((dir / "out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  EXPECT_FALSE(P().ConsoleLineControl());
  CloseHandle(file);

  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  // CONOUT$ reaches the console's screen whatever standard output is at the moment. Read access is
  // needed as well, because the mode is queried through this handle.
  HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, console);
  DWORD mode = 0;
  // Either answer is accepted, as it depends on the console. What is checked is that the answer
  // agrees with the console's mode.
  if (P().ConsoleLineControl()) {
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    EXPECT_NE(mode & 0x0004, 0u);
  } else {
    // After a refusal the bit must be off, unless the mode cannot be read at all.
    EXPECT_TRUE(!GetConsoleMode(console, &mode) || (mode & 0x0004) == 0);
  }
  // Standard output is put back before the console handle is closed, so it does not refer to a
  // closed handle.
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(console);
}

}  // namespace
