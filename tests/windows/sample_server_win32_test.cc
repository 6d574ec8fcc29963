// The sample product's server on Windows, as the sample's spec files and the
// README rely on it: its version, its lock event while it runs as an
// application, set to stop it, a second instance refused; and as a service
// made with sc create, holding Global\NAME while it runs and stopped either
// by the service manager or through its lock.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

#include "windows/windows_test_util.h"

namespace {

// The path comes without quotes; the tests that build a command line from it put them on, so that
// a path with a space stays one argument.
std::string Server() { return WindowsPath(KELVANE_SAMPLE_SERVER_BINARY); }

// Owns the two handles that CreateProcessA fills in. An early return from a failed ASSERT still
// ends the child here; for a child that has already ended, TerminateProcess merely fails and the
// handles are closed. A null hProcess means nothing was started, or that System has released the
// handles itself. A copy would close the same handles twice, so it is passed by pointer.
struct Process {
  PROCESS_INFORMATION info = {};
  ~Process() {
    if (!info.hProcess) return;
    TerminateProcess(info.hProcess, 99);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
};

// Started with its output into output_path, no input.
bool Start(const std::string& line, const std::string& output_path, Process* process) {
  // The handle has to be marked inheritable as well as CreateProcessA being told to inherit;
  // without both the child could not write to it.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Sharing for read and write lets a test read the output while the child still has the file
  // open, as the failure message after WaitForLock does.
  HANDLE out = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = out;
  startup.hStdError = out;
  // CreateProcessA takes a writable command line, hence the copy of the const string.
  std::string command = line;
  BOOL ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process->info);
  // The child holds its own inherited handle, so this one is closed whether or not the start
  // succeeded.
  CloseHandle(out);
  return ok != FALSE;
}

// Its exit code, or -1 when it has not ended within the time.
int Wait(Process* process, DWORD timeout_ms) {
  // A timeout of 0 only asks whether the process is still running: -1 then means yes.
  if (WaitForSingleObject(process->info.hProcess, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process->info.hProcess, &code);
  return static_cast<int>(code);
}

// Runs a command without a console window and gives its exit code, or -1 when it cannot be started
// or has not ended within 60 seconds.
int System(const std::string& line) {
  Process process;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  std::string command = line;
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process.info))
    return -1;
  int code = Wait(&process, 60000);
  CloseHandle(process.info.hThread);
  CloseHandle(process.info.hProcess);
  // Cleared so that the destructor does not use the handles closed just above.
  process.info = {};
  return code;
}

// Opens the event as kelvane does; null when it does not exist.
HANDLE OpenLock(const std::string& name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()); }

// Looks every 50 ms, first at once: ms = 0 gives exactly one look, ms = 20000 up to 401. With 0 it
// serves to check that a lock is absent.
bool WaitForLock(const std::string& name, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    HANDLE lock = OpenLock(name);
    if (lock) {
      // A named event lives as long as any handle to it is open, so a handle kept here would hold
      // the lock up after its server has gone.
      CloseHandle(lock);
      return true;
    }
    Sleep(50);
  }
  return false;
}

// The rights the event's DACL allows the well-known account, 0 for none.
DWORD AllowedTo(HANDLE object, WELL_KNOWN_SID_TYPE account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  if (!CreateWellKnownSid(account, nullptr, sid, &sid_size)) return 0;
  // The DACL pointer leads into the descriptor's memory, so the descriptor is freed after the loop
  // and the DACL is not freed by itself.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return 0;
  DWORD allowed = 0;
  // An object without a DACL gives 0 here, although Windows lets everyone use it.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry, beginning at SidStart. Rights from several allowing
    // entries are joined; denying entries are not taken into account.
    if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&entry->SidStart, sid))
      allowed |= entry->Mask;
  }
  LocalFree(descriptor);
  return allowed;
}

// Gives 0 when the service cannot be opened or queried. The SERVICE_ states start at 1, so this
// matches none of them.
DWORD ServiceState(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status = {};
  if (service) QueryServiceStatus(service, &status);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return status.dwCurrentState;
}

// A service that does not exist matches no state, so the wait then runs its full time and gives
// false.
bool WaitForState(const char* name, DWORD state, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (ServiceState(name) == state) return true;
    Sleep(50);
  }
  return false;
}

TEST(SampleServerTest, ShowsTheSampleVersion) {
  TempDir dir;
  std::string out = WindowsPath(dir.path()) + "\\version.txt";
  Process server;
  ASSERT_TRUE(Start("\"" + Server() + "\" --version", out, &server));
  EXPECT_EQ(Wait(&server, 30000), 0);
  EXPECT_EQ(ReadWholeFile(out, "r"), "7.1.0.3\n");
}

TEST(SampleServerTest, AsAnApplicationItHoldsItsLockUntilTheLockIsSet) {
  TempDir dir;
  std::string work = WindowsPath(dir.path());
  const std::string lock = "KvSampleAppTest";
  // With a leftover event of this name the first server would be the one refused, and the rest of
  // the test would mean nothing.
  ASSERT_FALSE(WaitForLock(lock, 0)) << "a lock of that name is held already";
  Process server;
  ASSERT_TRUE(Start("\"" + Server() + "\" --lock " + lock, work + "\\server.txt", &server));
  // The second instance may start only once the first holds the lock; otherwise either could win.
  ASSERT_TRUE(WaitForLock(lock, 20000)) << ReadWholeFile(work + "\\server.txt");

  // A second instance finds the lock held and ends at once.
  Process second;
  ASSERT_TRUE(Start("\"" + Server() + "\" --lock " + lock, work + "\\second.txt", &second));
  EXPECT_EQ(Wait(&second, 20000), 1);
  EXPECT_NE(ReadWholeFile(work + "\\second.txt").find("the lock " + lock + " is held by another instance"),
            std::string::npos);
  EXPECT_EQ(Wait(&server, 0), -1) << "the first still runs";

  HANDLE event = OpenLock(lock);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(SetEvent(event));
  CloseHandle(event);
  EXPECT_EQ(Wait(&server, 20000), 0);
  // This also relies on the test having closed its own handle to the event after setting it.
  EXPECT_FALSE(WaitForLock(lock, 0)) << "the lock goes with the server";
  std::string said = ReadWholeFile(work + "\\server.txt");
  EXPECT_NE(said.find("version 7.1.0.3 running; lock " + lock), std::string::npos) << said;
  EXPECT_NE(said.find("stop requested through the lock: shutting down"), std::string::npos) << said;
}

// The sample's tools\status.cmd shows the revisions the manifest records;
// the installation directory may be written by the product's account, so
// nothing the manifest holds is ever run, whatever it looks like to cmd.
TEST(SampleToolsTest, StatusShowsTheManifestsRevisionsAndRunsNothingOfIt) {
  TempDir dir;
  std::string root = WindowsPath(dir.path());
  ASSERT_TRUE(CreateDirectoryA((root + "\\tools").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((root + "\\var").c_str(), nullptr));
  std::string script = ReadWholeFile(WindowsPath(KELVANE_SOURCE_DIR) + "\\examples\\windows\\package\\sp2\\tools\\status.cmd");
  ASSERT_NE(script.find("\r\n"), std::string::npos) << "status.cmd is not checked out with CR LF";
  ASSERT_TRUE(WriteWholeFile(root + "\\tools\\status.cmd", script));
  ASSERT_TRUE(WriteWholeFile(root + "\\var\\reports.enabled", "reports enabled by SP2\r\n"));
  // If cmd parsed this value as part of a line, the & would begin a second command and create
  // ran.txt. The expected output instead has the whole text, & and quotes included, after "web
  // revision ".
  std::string planted = "2 & echo ran> \"" + root + "\\ran.txt\"";
  ASSERT_TRUE(WriteWholeFile(root + "\\.manifest.hive",
                             "Components\r\n.core\r\n..CurrentRevision=3\r\n..Revisions\r\n...3\r\n"
                             "....RefCount=1\r\n.web\r\n..CurrentRevision=" + planted + "\r\n.reports\r\n"
                             "..CurrentRevision=1\r\nPatches\r\n.SP2\r\n"));
  Process status;
  ASSERT_TRUE(Start("cmd.exe /c \"" + root + "\\tools\\status.cmd\"", root + "\\out.txt", &status));
  EXPECT_EQ(Wait(&status, 30000), 0);
  // The whole output is compared, so an extra line or an error message from cmd fails the test
  // too.
  EXPECT_EQ(ReadWholeFile(root + "\\out.txt"),
            "Kelvane Sample Server tools, revision 3\r\n  core revision 3\r\n  web revision " + planted +
                "\r\n  reports revision 1\r\n  reports enabled\r\n");
  EXPECT_FALSE(PathExists(root + "\\ran.txt")) << "a line of the manifest was run";
}

// Works on the real service manager, so it needs an account that may create services. Removing
// before as well as after each test clears a service left by a run that was broken off.
class SampleServerServiceTest : public testing::Test {
 protected:
  static constexpr const char* kService = "KvSampleServerTest";
  void SetUp() override { Remove(); }
  void TearDown() override { Remove(); }
  void Remove() {
    System(std::string("sc stop ") + kService);
    // sc stop returns before the service has ended, and deleting a running service only marks it
    // for deletion; a following sc create of the same name would then fail. The results are
    // ignored, since there may be nothing to remove.
    WaitForState(kService, SERVICE_STOPPED, 10000);
    System(std::string("sc delete ") + kService);
  }
  void Create(const std::string& lock, const std::string& log) {
    // The escaped quotes survive inside the quoted binPath= value, so that the registered command
    // line reads "server path" --service --lock NAME --log "log path".
    std::string path = "\\\"" + Server() + "\\\" --service --lock " + lock + " --log \\\"" + log + "\\\"";
    ASSERT_EQ(System(std::string("sc create ") + kService + " binPath= \"" + path + "\" start= demand"), 0);
    ASSERT_EQ(System(std::string("sc start ") + kService), 0);
    ASSERT_TRUE(WaitForState(kService, SERVICE_RUNNING, 20000)) << ReadWholeFile(log);
  }
};

TEST_F(SampleServerServiceTest, RunsHoldingItsGlobalLockAndStopsEitherWay) {
  TempDir dir;
  std::string log = WindowsPath(dir.path()) + "\\service.log";
  const std::string lock = "KvSampleServiceTest";
  Create(lock, log);
  // An ASSERT that fails inside Create returns from Create alone, so the test has to stop itself.
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitForLock("Global\\" + lock, 20000)) << ReadWholeFile(log);
  // An administrator's installer may set it, not only look at it.
  HANDLE held = OpenLock("Global\\" + lock);
  ASSERT_NE(held, nullptr);
  // Masking first and comparing with the full mask demands every bit of EVENT_ALL_ACCESS, where a
  // plain non-zero check would pass with one.
  EXPECT_EQ(AllowedTo(held, WinBuiltinAdministratorsSid) & EVENT_ALL_ACCESS, static_cast<DWORD>(EVENT_ALL_ACCESS));
  EXPECT_EQ(AllowedTo(held, WinLocalSystemSid) & EVENT_ALL_ACCESS, static_cast<DWORD>(EVENT_ALL_ACCESS));
  // Closed before the service is stopped, or the event would outlive it and the check for its
  // absence would fail.
  CloseHandle(held);

  // Stopped by the service manager.
  ASSERT_EQ(System(std::string("sc stop ") + kService), 0);
  EXPECT_TRUE(WaitForState(kService, SERVICE_STOPPED, 20000));
  EXPECT_FALSE(WaitForLock("Global\\" + lock, 0));

  // Stopped through its lock, as an installer of the old family stops it.
  ASSERT_EQ(System(std::string("sc start ") + kService), 0);
  ASSERT_TRUE(WaitForState(kService, SERVICE_RUNNING, 20000));
  // Running state and lock are awaited separately, so the test does not depend on which the server
  // brings about first.
  ASSERT_TRUE(WaitForLock("Global\\" + lock, 20000));
  HANDLE event = OpenLock("Global\\" + lock);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(SetEvent(event));
  CloseHandle(event);
  EXPECT_TRUE(WaitForState(kService, SERVICE_STOPPED, 20000));

  std::string said = ReadWholeFile(log, "r");
  EXPECT_NE(said.find("version 7.1.0.3 running as a service; lock Global\\" + lock), std::string::npos) << said;
  EXPECT_NE(said.find("service stopped"), std::string::npos) << said;
  EXPECT_NE(said.find("stop requested through the lock: shutting down"), std::string::npos) << said;
}

}  // namespace
