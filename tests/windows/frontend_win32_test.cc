// Whole runs of the Windows programs as an administrator meets them: the
// sample product in C:\Program Files\Kelvane Sample, a real service made
// with sc.exe (or an application holding its lock event), installed
// through kelvane-frontend.exe, taken off with kelvane-remove.exe and
// looked at with kelvane-query.exe.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/signature.h"
#include "windows/windows_test_util.h"

namespace {

const char kInstallDir[] = "C:\\Program Files\\Kelvane Sample";
const char kService[] = "KvSampleFe";
const char kLock[] = "KvSampleFeLock";

std::string Program(const char* built) { return WindowsPath(built); }

std::string Quoted(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "\"" : " \"") + arg + "\"";
  return line;
}

// A program started with its output and errors into one file, its input
// empty, on this process's console (if it has one).
struct Started {
  PROCESS_INFORMATION process = {};
  std::string output_path;
};

bool Start(const std::vector<std::string>& args, const std::string& output_path, Started* started) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::string line = Quoted(args);
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &started->process);
  CloseHandle(out);
  CloseHandle(in);
  started->output_path = output_path;
  return ok != FALSE;
}

// Its exit code, or -1 when it did not end within the time.
int Finish(Started* started, DWORD timeout_ms = 120000) {
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(started->process.hProcess, timeout_ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(started->process.hProcess, &code);
  else
    TerminateProcess(started->process.hProcess, 99);
  CloseHandle(started->process.hThread);
  CloseHandle(started->process.hProcess);
  started->process = {};
  return static_cast<int>(code);
}

int RunToEnd(const std::vector<std::string>& args, const std::string& output_path, std::string* output) {
  Started started;
  if (!Start(args, output_path, &started)) return -2;
  int code = Finish(&started);
  *output = ReadWholeFile(output_path);
  return code;
}

int System(const std::string& command) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::string line = command;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

bool WaitFor(bool (*done)(const std::string&), const std::string& arg, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done(arg)) return true;
    Sleep(50);
  }
  return done(arg);
}

bool HasText(const std::string& path) { return !ReadWholeFile(path).empty(); }

uint32_t ServiceState(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status = {};
  if (service) QueryServiceStatus(service, &status);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return status.dwCurrentState;
}

bool ServiceRuns(const std::string& name) { return ServiceState(name) == SERVICE_RUNNING; }

bool ProcessGone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return true;
  bool gone = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return gone;
}

std::vector<DWORD> ChildrenOf(DWORD parent) {
  std::vector<DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  CloseHandle(snapshot);
  return children;
}

// Every file below dir with its bytes and attributes, and every folder; the
// installation's log, which each run adds to, aside.
void Collect(const std::string& dir, const std::string& relative, std::map<std::string, std::string>* out) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = found.cFileName;
    if (name == "." || name == ".." || (relative.empty() && name == "logs")) continue;
    std::string path = dir + "\\" + name;
    std::string key = relative.empty() ? name : relative + "\\" + name;
    DWORD attributes = found.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*out)[key + "\\"] = std::to_string(attributes);
      Collect(path, key, out);
    } else {
      (*out)[key] = std::to_string(attributes) + ":" + ReadWholeFile(path);
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  Collect(dir, "", &tree);
  return tree;
}

class FrontEndServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    work_ = WindowsPath(dir_.path());
    ASSERT_TRUE(RemoveDir(kInstallDir));
    RemoveTheService();
    probe_ = HelperPath("probe");
  }
  void TearDown() override {
    RemoveTheService();
    RemoveDir(kInstallDir);
  }

  static bool RemoveDir(const std::string& dir) {
    if (!PathExists(dir)) return true;
    System("cmd.exe /c rd /s /q \"" + dir + "\"");
    return !PathExists(dir);
  }

  void RemoveTheService() {
    System(std::string("sc stop ") + kService);
    WaitFor([](const std::string& name) { return ServiceState(name) != SERVICE_STOP_PENDING; }, kService, 10000);
    System(std::string("sc delete ") + kService);
  }

  // The product as a service (sc create) that holds the lock event.
  void RegisterTheService() {
    std::string command = "\\\"" + HelperPath("test_service") + "\\\" " + kLock + " \\\"" + work_ +
                          "\\service-journal.txt\\\"";
    ASSERT_EQ(System(std::string("sc create ") + kService + " binPath= \"" + command + "\" start= demand"), 0);
    ASSERT_EQ(System(std::string("sc start ") + kService), 0);
    ASSERT_TRUE(WaitFor(ServiceRuns, kService, 10000));
  }

  // The sample's spec file, with the probe as its scripts and the files of
  // one revision in the package directory.
  std::string WriteSpec(const std::string& name, const std::string& patch, int revision,
                        const std::string& post_install, const char* script_kind = "PostInstall") {
    std::string spec =
        "Product\n"
        ".LongName=Kelvane Sample Server\n"
        ".Version=7.1.0.3\n"
        ".InstallLog=logs\\install.log\n"
        ".Detection\n"
        "..Windows\n"
        "...ServiceName=" + std::string(kService) + "\n"
        "...LockName=" + kLock + "\n"
        "Patch\n"
        ".Name=" + patch + "\n"
        ".Components\n"
        "..core\n"
        "...Revision=" + std::to_string(revision) + "\n"
        "...Files\n"
        "....Win32\n"
        ".....x64\n"
        "......lib\\core.dat=\n"
        "......conf\\server.conf=\n"
        "..." + script_kind + "\n"
        "....Win32\n"
        ".....x64\n"
        "......1=" + post_install + "\n";
    std::string package = work_ + "\\" + name;
    CreateDirectoryA(package.c_str(), nullptr);
    CreateDirectoryA((package + "\\lib").c_str(), nullptr);
    CreateDirectoryA((package + "\\conf").c_str(), nullptr);
    EXPECT_TRUE(WriteWholeFile(package + "\\lib\\core.dat", "sample core library, revision " +
                                                                std::to_string(revision) + "\n"));
    EXPECT_TRUE(WriteWholeFile(package + "\\conf\\server.conf", "port=7100\nthreads=" +
                                                                    std::to_string(revision * 4) + "\n"));
    std::string path = work_ + "\\" + name + ".hive";
    EXPECT_TRUE(WriteWholeFile(path, spec));
    return path;
  }

  std::vector<std::string> FrontEnd(const std::string& spec, const std::string& package, const char* backup) {
    return {Program(KELVANE_FRONTEND_BINARY), "--package", package, "--set", "SILENT=yes", "--set",
            std::string("INSTALLDIR=") + kInstallDir, "--set", std::string("BACKUP=") + backup, "--yes", spec};
  }

  int InstallBase(std::string* output, const char* backup = "no") {
    std::string spec = WriteSpec("base", "Base", 1, probe_ + " exit 0");
    return RunToEnd(FrontEnd(spec, work_ + "\\base", backup), work_ + "\\base.out", output);
  }

  // A run of SP1 whose PostInstall script hangs, once the script runs (the
  // files are extracted by then): the script's process id, and kelvane's.
  struct Hanging {
    Started front_end;
    DWORD script = 0;
    std::vector<DWORD> kelvane;
  };
  void StartHanging(const std::string& name, Hanging* run, const char* how = "hang") {
    std::string hang = work_ + "\\" + name + ".pid";
    std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " " + how + " " + hang);
    std::string out = work_ + "\\" + name + ".out";
    ASSERT_TRUE(Start(FrontEnd(spec, work_ + "\\sp1", "yes"), out, &run->front_end));
    ASSERT_TRUE(WaitFor(HasText, hang, 60000)) << ReadWholeFile(out);
    run->script = static_cast<DWORD>(strtoul(ReadWholeFile(hang).c_str(), nullptr, 10));
    run->kelvane = ChildrenOf(run->front_end.process.dwProcessId);
    ASSERT_FALSE(run->kelvane.empty());
  }
  void ExpectGone(const Hanging& run) {
    EXPECT_TRUE(ProcessGone(run.script));
    for (DWORD pid : run.kelvane) EXPECT_TRUE(ProcessGone(pid));
  }

  // The service's starts and stops, one per line.
  std::string Journal() { return ReadWholeFile(work_ + "\\service-journal.txt", "r"); }

  TempDir dir_;
  std::string work_;
  std::string probe_;
};

TEST_F(FrontEndServiceTest, InstallsTheSampleAndItsPatchThenTakesThePatchOff) {
  // The base while the product runs as an application holding its lock.
  std::string ready = work_ + "\\app-ready.txt";
  Started app;
  ASSERT_TRUE(Start({HelperPath("lock_app"), kLock, "1", ready}, work_ + "\\app.out", &app));
  ASSERT_TRUE(WaitFor(PathExists, ready, 10000));
  std::string output;
  ASSERT_EQ(InstallBase(&output, "yes"), 0) << output;
  EXPECT_EQ(Finish(&app, 10000), 0) << "the application was told to stop once and ended";
  EXPECT_EQ(ReadWholeFile(std::string(kInstallDir) + "\\lib\\core.dat"), "sample core library, revision 1\n");
  // The run's log where the spec file puts it, kelvane's diagnostic lines
  // in it.
  EXPECT_NE(ReadWholeFile(std::string(kInstallDir) + "\\logs\\install.log").find("log: "), std::string::npos);
  std::map<std::string, std::string> base = Tree(kInstallDir);

  // The patch while it runs as a service: stopped, replaced, started again.
  RegisterTheService();
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 0");
  ASSERT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\sp1.out", &output), 0) << output;
  EXPECT_NE(output.find(std::string("Kelvane Sample Server is running as a service. Stopping...")),
            std::string::npos)
      << output;
  EXPECT_EQ(Journal(), "started\nstopped\nstarted\n");
  EXPECT_TRUE(ServiceRuns(kService));
  EXPECT_EQ(ReadWholeFile(std::string(kInstallDir) + "\\conf\\server.conf"), "port=7100\nthreads=8\n");
  // Paths as the system gives them: nothing the front end showed has a
  // forward slash in a path.
  EXPECT_EQ(output.find(":/"), std::string::npos) << output;

  ASSERT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "--json", kInstallDir}, work_ + "\\query.out", &output), 0)
      << output;
  EXPECT_NE(output.find("\"name\": \"Base\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"name\": \"SP1\""), std::string::npos) << output;

  ASSERT_EQ(RunToEnd({Program(KELVANE_REMOVE_BINARY), "--yes", "--prune-backups", kInstallDir, "SP1"}, work_ + "\\remove.out", &output), 0)
      << output;
  EXPECT_EQ(Tree(kInstallDir), base) << output;
  EXPECT_TRUE(ServiceRuns(kService));
  ASSERT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "--json", kInstallDir}, work_ + "\\query2.out", &output), 0);
  EXPECT_NE(output.find("\"name\": \"Base\""), std::string::npos) << output;
  EXPECT_EQ(output.find("\"name\": \"SP1\""), std::string::npos) << output;
}

TEST_F(FrontEndServiceTest, AFailedPostInstallIsUndoneAndTheServiceStartsAgain) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  RegisterTheService();
  std::map<std::string, std::string> before = Tree(kInstallDir);
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 3");
  EXPECT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\sp1.out", &output), 1) << output;
  EXPECT_NE(output.find("kelvane ended with exit code 3"), std::string::npos) << output;
  EXPECT_EQ(Tree(kInstallDir), before) << output;
  EXPECT_EQ(Journal(), "started\nstopped\nstarted\n");
  EXPECT_TRUE(ServiceRuns(kService));
}

// A front end whose PostInstall script hangs: a second one on the same
// installation is refused, then Ctrl-C ends the first with everything put
// back and no process of its run left.
TEST_F(FrontEndServiceTest, ASecondFrontEndIsRefusedAndCtrlCEndsTheFirstWhole) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  RegisterTheService();
  std::map<std::string, std::string> before = Tree(kInstallDir);

  // A console of its own that the front end shares, and this process is
  // not ended by its Ctrl-C.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  Hanging first;
  StartHanging("first", &first);
  if (HasFatalFailure()) return;

  std::string spec = work_ + "\\sp1.hive";
  EXPECT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\second.out", &output), 3) << output;
  EXPECT_NE(output.find("another installation is running on this installation (lock file "), std::string::npos)
      << output;
  EXPECT_NE(output.find(", held by process " + std::to_string(first.front_end.process.dwProcessId) + ")"),
            std::string::npos)
      << output;

  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_EQ(Finish(&first.front_end, 60000), 4) << ReadWholeFile(work_ + "\\first.out");
  ExpectGone(first);
  EXPECT_EQ(Tree(kInstallDir), before) << ReadWholeFile(work_ + "\\first.out");
  EXPECT_TRUE(ServiceRuns(kService));
  FreeConsole();
}

// The service account may write the installation: a folder of it replaced
// by a link is never written through, and the run changes nothing.
TEST_F(FrontEndServiceTest, AFolderReplacedByALinkIsNotWrittenThrough) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  std::string elsewhere = work_ + "\\elsewhere";
  ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), nullptr));
  ASSERT_TRUE(WriteWholeFile(elsewhere + "\\core.dat", "not the product's\n"));
  std::string lib = std::string(kInstallDir) + "\\lib";
  ASSERT_EQ(System("cmd.exe /c rd /s /q \"" + lib + "\""), 0);
  CreateSymbolicLinkA(lib.c_str(), elsewhere.c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!PathExists(lib)) GTEST_SKIP() << "no symbolic link could be made here";
  std::map<std::string, std::string> inside = Tree(kInstallDir), outside = Tree(elsewhere);

  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 0");
  EXPECT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "no"), work_ + "\\sp1.out", &output), 1) << output;
  EXPECT_NE(output.find("leaves the installation through the link " + lib), std::string::npos) << output;
  EXPECT_EQ(Tree(elsewhere), outside);
  EXPECT_EQ(Tree(kInstallDir), inside) << output;
}

// The service account may write the installation, and so could move the
// journal's folder away during a run and put a folder or a link of its own
// at its name: the front end holds the folder, so that nobody can. A hook at
// the run's begin (the test build's named point) tries; the move is refused,
// and the run installs the patch as a clean one does, its journal gone after.
TEST_F(FrontEndServiceTest, TheJournalFolderCannotBeMovedAwayDuringTheRun) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  std::string journal = std::string(kInstallDir) + "\\.kelvane-txn";
  std::string moved = std::string(kInstallDir) + "\\moved-txn";
  std::string said = work_ + "\\hook.txt";
  std::string hook = work_ + "\\move-journal.bat";
  ASSERT_TRUE(WriteWholeFile(hook, "@move \"" + journal + "\" \"" + moved + "\" >NUL 2>&1\r\n"
                                   "@if errorlevel 1 (echo refused>\"" + said + "\") else (echo moved>\"" + said + "\")\r\n"));
  SetEnvironmentVariableA("KELVANE_TEST_POINT", "journal-begun");
  SetEnvironmentVariableA("KELVANE_TEST_POINT_RUN", hook.c_str());
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 0");
  int code = RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\sp1.out", &output);
  SetEnvironmentVariableA("KELVANE_TEST_POINT", nullptr);
  SetEnvironmentVariableA("KELVANE_TEST_POINT_RUN", nullptr);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(ReadWholeFile(said, "r").find("refused"), std::string::npos) << "the hook did not run, or moved it";
  EXPECT_FALSE(PathExists(moved));
  EXPECT_FALSE(PathExists(journal));
  EXPECT_EQ(ReadWholeFile(std::string(kInstallDir) + "\\lib\\core.dat", "r"), "sample core library, revision 2\n");
}

// The front end killed outright while a script hangs: its job takes kelvane
// and the script with it, and --recover puts back what the run changed.
TEST_F(FrontEndServiceTest, AKilledFrontEndLeavesNothingRunningAndRecoverPutsTheFilesBack) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  Hanging run;
  StartHanging("run", &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadWholeFile(std::string(kInstallDir) + "\\lib\\core.dat"), "sample core library, revision 2\n");
  TerminateProcess(run.front_end.process.hProcess, 9);
  Finish(&run.front_end);
  ExpectGone(run);

  ASSERT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "--recover", kInstallDir}, work_ + "\\recover.out", &output),
            0)
      << output;
  EXPECT_EQ(Tree(kInstallDir), before) << output;
  ASSERT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "--recover", kInstallDir}, work_ + "\\again.out", &output),
            0);
  EXPECT_NE(output.find(std::string("No unfinished installation in ") + kInstallDir + ": nothing to undo."),
            std::string::npos)
      << output;
}

// kelvane compresses the backup before it stops the product, into a
// temporary beside the archive, which is used at the archive's turn: the
// front end killed in between (a PreInstall script hangs there), --recover
// leaves no temporary and every file as it was.
TEST_F(FrontEndServiceTest, AKilledFrontEndLeavesNoTemporaryOfTheBackupCompressedAhead) {
  std::string output;
  ASSERT_EQ(InstallBase(&output, "yes"), 0) << output;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  std::string hang = work_ + "\\pre.pid";
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " hang " + hang, "PreInstall");
  Started run;
  ASSERT_TRUE(Start(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\pre.out", &run));
  ASSERT_TRUE(WaitFor(HasText, hang, 60000)) << ReadWholeFile(work_ + "\\pre.out");
  bool candidate = false;
  for (const auto& [name, contents] : Tree(std::string(kInstallDir) + "\\.backups"))
    candidate = candidate || name.rfind(".core-1.bak.new-", 0) == 0;
  EXPECT_TRUE(candidate) << "the backup compressed before the stop";
  TerminateProcess(run.process.hProcess, 9);
  Finish(&run);
  DWORD script = static_cast<DWORD>(strtoul(ReadWholeFile(hang).c_str(), nullptr, 10));
  EXPECT_TRUE(ProcessGone(script));

  ASSERT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "--recover", kInstallDir}, work_ + "\\recover.out", &output),
            0)
      << output;
  EXPECT_EQ(Tree(kInstallDir), before) << output;
}

// The processes of the tree below root (root too) that still run, by the
// process table: each process whose parent is one of the tree's.
std::vector<DWORD> RunningTree(const std::vector<DWORD>& roots) {
  std::vector<DWORD> tree = roots, running;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return roots;
  std::map<DWORD, DWORD> parents;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
  for (DWORD pid : tree) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) continue;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) running.push_back(pid);
    CloseHandle(process);
  }
  return running;
}

// The front end killed outright while its PostInstall hangs and has started
// a child of its own: within a second nothing of the run is left, the
// script, its child and kelvane, by their numbers and by the process table.
TEST_F(FrontEndServiceTest, AKilledFrontEndsRunIsGoneWithinASecondTheScriptsChildToo) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  Hanging run;
  // Whatever stops the test, the run goes with its front end (its job).
  struct Ender {
    Hanging* run;
    ~Ender() {
      if (run->front_end.process.hProcess) Finish(&run->front_end, 0);
    }
  } ender{&run};
  StartHanging("tree", &run, "hang-child");
  if (HasFatalFailure()) return;
  std::string child_file = work_ + "\\tree.pid.child";
  ASSERT_TRUE(WaitFor(HasText, child_file, 20000));
  DWORD child = static_cast<DWORD>(strtoul(ReadWholeFile(child_file).c_str(), nullptr, 10));
  std::vector<DWORD> roots = run.kelvane;
  roots.push_back(run.script);
  roots.push_back(child);
  std::vector<DWORD> running = RunningTree(roots);
  for (DWORD pid : roots)
    ASSERT_NE(std::find(running.begin(), running.end(), pid), running.end()) << "kelvane, the script and its child run";
  DWORD front_end = run.front_end.process.dwProcessId;
  ULONGLONG killed_at = GetTickCount64();
  TerminateProcess(run.front_end.process.hProcess, 9);
  std::vector<DWORD> left = RunningTree(roots);
  while (!left.empty() && GetTickCount64() - killed_at < 1000) {
    Sleep(5);
    left = RunningTree(roots);
  }
  ULONGLONG took = GetTickCount64() - killed_at;
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run after " << took << " ms";
  EXPECT_TRUE(RunningTree({front_end}).empty());
  printf("the run's processes were gone %llu ms after the front end was killed\n", took);
  Finish(&run.front_end);
  ASSERT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "--recover", kInstallDir}, work_ + "\\recover.out", &output),
            0)
      << output;
  EXPECT_EQ(Tree(kInstallDir), before) << output;
}

// kelvane-remove killed outright while a PreUninstall script of the patch it
// takes off hangs and has started a child of its own: the script's job goes
// with it, within a second, and kelvane-remove --recover puts the files back.
TEST_F(FrontEndServiceTest, AKilledRemovalsScriptIsGoneWithinASecondItsChildToo) {
  std::string output;
  ASSERT_EQ(InstallBase(&output, "yes"), 0) << output;
  std::string hang = work_ + "\\remove.pid";
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " hang-child " + hang, "PreUninstall");
  ASSERT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\sp1.out", &output), 0) << output;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  Started removal;
  struct Ender {
    Started* run;
    ~Ender() {
      if (run->process.hProcess) Finish(run, 0);
    }
  } ender{&removal};
  ASSERT_TRUE(Start({Program(KELVANE_REMOVE_BINARY), "--yes", kInstallDir, "SP1"}, work_ + "\\remove.out", &removal));
  ASSERT_TRUE(WaitFor(HasText, hang + ".child", 60000)) << ReadWholeFile(work_ + "\\remove.out");
  DWORD script = static_cast<DWORD>(strtoul(ReadWholeFile(hang).c_str(), nullptr, 10));
  DWORD child = static_cast<DWORD>(strtoul(ReadWholeFile(hang + ".child").c_str(), nullptr, 10));
  std::vector<DWORD> roots = ChildrenOf(removal.process.dwProcessId);
  ASSERT_FALSE(roots.empty()) << "the removal runs its script through a process of its own";
  roots.push_back(script);
  roots.push_back(child);
  std::vector<DWORD> running = RunningTree(roots);
  for (DWORD pid : roots)
    ASSERT_NE(std::find(running.begin(), running.end(), pid), running.end()) << "the script and its child run";
  ULONGLONG killed_at = GetTickCount64();
  TerminateProcess(removal.process.hProcess, 9);
  std::vector<DWORD> left = RunningTree(roots);
  while (!left.empty() && GetTickCount64() - killed_at < 1000) {
    Sleep(5);
    left = RunningTree(roots);
  }
  ULONGLONG took = GetTickCount64() - killed_at;
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the removal after " << took << " ms";
  printf("the removal's processes were gone %llu ms after kelvane-remove was killed\n", took);
  Finish(&removal);
  ASSERT_EQ(RunToEnd({Program(KELVANE_REMOVE_BINARY), "--recover", kInstallDir}, work_ + "\\recover.out", &output), 0)
      << output;
  EXPECT_NE(output.find("has been undone"), std::string::npos) << output;
  EXPECT_EQ(Tree(kInstallDir), before) << output;
}

// The check and the plan change nothing and speak of Windows paths.
TEST_F(FrontEndServiceTest, TheCheckAndThePlanChangeNothing) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 0");
  std::vector<std::string> plan = FrontEnd(spec, work_ + "\\sp1", "yes");
  plan.insert(plan.begin() + 1, {"--plan", "--json"});
  ASSERT_EQ(RunToEnd(plan, work_ + "\\plan.out", &output), 0) << output;
  EXPECT_NE(output.find("\"patch\": \"SP1\""), std::string::npos) << output;
  EXPECT_NE(output.find("lib\\\\core.dat"), std::string::npos) << output;

  // The help as a Windows administrator asks for it.
  ASSERT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "/?"}, work_ + "\\help.out", &output), 0) << output;
  EXPECT_EQ(output.rfind("Usage: kelvane-frontend [OPTIONS] SPEC", 0), 0u) << output;

  // A misspelt key is an error that refuses the check (3), with its nearest name.
  std::string text = ReadWholeFile(spec);
  text.replace(text.find("...PostInstall"), 14, "...PostInstal");
  ASSERT_TRUE(WriteWholeFile(spec, text));
  EXPECT_EQ(RunToEnd({Program(KELVANE_FRONTEND_BINARY), "--check", "--package", work_ + "\\sp1", spec},
                     work_ + "\\check.out", &output),
            3)
      << output;
  EXPECT_NE(output.find("/Patch/Components/core/PostInstal: unknown key; did you mean PostInstall?"),
            std::string::npos)
      << output;
  EXPECT_EQ(Tree(kInstallDir), before);
}

// Files changed since they were installed, as a Windows administrator meets
// them: listed by the plan and kept beside as NAME.kelvane-local by an
// installation and by a removal, and a rollback of either takes the copy
// away again and puts the changed file back.
TEST_F(FrontEndServiceTest, AChangedFileIsKeptBesideByAnInstallationAndARemovalAndARollbackTakesTheCopyAway) {
  std::string output;
  ASSERT_EQ(InstallBase(&output, "yes"), 0) << output;
  RegisterTheService();
  const std::string dir = kInstallDir, conf = dir + "\\conf\\server.conf", core = dir + "\\lib\\core.dat";
  ASSERT_TRUE(WriteWholeFile(conf, "port=7200\n"));
  std::map<std::string, std::string> before = Tree(kInstallDir);
  // The programs' console lines end in CR LF.
  auto lines = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  auto json = [](std::string text) {
    for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 2)) text.insert(at, "\\");
    return text;
  };

  // The removal fails while the flag file is there.
  std::string flag = work_ + "\\fail-the-removal";
  auto sp1 = [&](const std::string& post_install) {
    std::string spec = WriteSpec("sp1", "SP1", 2, post_install);
    std::string text = ReadWholeFile(spec);
    text += "...PostUninstall\n....Win32\n.....x64\n......1=cmd.exe /c if exist \"" + flag + "\" exit 3\n";
    EXPECT_TRUE(WriteWholeFile(spec, text));
    return spec;
  };
  std::string spec = sp1(probe_ + " exit 3");
  std::vector<std::string> plan = FrontEnd(spec, work_ + "\\sp1", "yes");
  plan.insert(plan.begin() + 1, {"--plan", "--json"});
  ASSERT_EQ(RunToEnd(plan, work_ + "\\plan.out", &output), 0) << output;
  EXPECT_NE(output.find("\"kept_as\": \"" + json(conf + ".kelvane-local") + "\""), std::string::npos) << output;

  EXPECT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\failed.out", &output), 1) << output;
  EXPECT_NE(ReadWholeFile(dir + "\\logs\\install.log")
                .find("frontend: kept the locally changed " + conf + " as " + conf + ".kelvane-local"),
            std::string::npos);
  EXPECT_EQ(Tree(kInstallDir), before) << output;

  spec = sp1(probe_ + " exit 0");
  ASSERT_EQ(RunToEnd(FrontEnd(spec, work_ + "\\sp1", "yes"), work_ + "\\sp1.out", &output), 0) << output;
  EXPECT_NE(lines(output).find("Changed since they were installed, 1 file is kept beside the new ones:\n  " + conf +
                        ".kelvane-local\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(ReadWholeFile(conf + ".kelvane-local"), "port=7200\n");
  EXPECT_EQ(ReadWholeFile(conf), "port=7100\nthreads=8\n");
  EXPECT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "verify", kInstallDir}, work_ + "\\verify.out", &output), 0)
      << output;

  ASSERT_TRUE(WriteWholeFile(core, "mine\n"));
  ASSERT_EQ(RunToEnd({Program(KELVANE_REMOVE_BINARY), "--dry-run", kInstallDir, "SP1"}, work_ + "\\dry.out", &output),
            0)
      << output;
  EXPECT_NE(lines(output).find("  Changed since it was installed: lib\\core.dat (kept as lib\\core.dat.kelvane-local)\n"),
            std::string::npos)
      << output;
  ASSERT_TRUE(WriteWholeFile(flag, ""));
  std::map<std::string, std::string> patched = Tree(kInstallDir);
  EXPECT_EQ(RunToEnd({Program(KELVANE_REMOVE_BINARY), "--yes", kInstallDir, "SP1"}, work_ + "\\remove1.out", &output),
            1)
      << output;
  EXPECT_EQ(Tree(kInstallDir), patched) << output;
  EXPECT_TRUE(ServiceRuns(kService));

  ASSERT_TRUE(DeleteFileA(flag.c_str()));
  ASSERT_EQ(RunToEnd({Program(KELVANE_REMOVE_BINARY), "--yes", kInstallDir, "SP1"}, work_ + "\\remove2.out", &output),
            0)
      << output;
  EXPECT_NE(lines(output).find("kept beside what the removal put there:\n  lib\\core.dat.kelvane-local\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(ReadWholeFile(core + ".kelvane-local"), "mine\n");
  EXPECT_EQ(ReadWholeFile(core), "sample core library, revision 1\n");
  EXPECT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "verify", kInstallDir}, work_ + "\\verify2.out", &output), 0)
      << output;
  EXPECT_TRUE(ServiceRuns(kService));
}

// A signed patch as a Windows administrator meets it: the vendor's key in
// %ProgramData%\kelvane\trusted-keys, the list made by kelvane-archive.exe;
// a flipped byte, a package file replaced during the run, a script the list
// lacks, a stranger's signature and a cut one each refused before the
// service is stopped, with nothing changed; the signed patch installed and
// recorded, and kelvane-query.exe verify telling a changed, a read-only and
// a deleted file.
TEST_F(FrontEndServiceTest, ASignedPatchInstallsAndWhatWasNotSignedIsRefusedBeforeTheStop) {
  std::string output;
  ASSERT_EQ(InstallBase(&output), 0) << output;
  RegisterTheService();
  std::string keys = work_ + "\\programdata\\kelvane\\trusted-keys";
  ASSERT_EQ(System("cmd.exe /c mkdir \"" + keys + "\""), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("ProgramData", (work_ + "\\programdata").c_str()));
  MinisignSecretKey vendor, stranger;
  MinisignKey vendor_key, stranger_key;
  ASSERT_TRUE(MinisignGenerate(&vendor, &vendor_key) && MinisignGenerate(&stranger, &stranger_key));
  ASSERT_TRUE(WriteWholeFile(keys + "\\vendor.pub", MinisignKeyText(vendor_key)));

  std::string spec = WriteSpec("sp1", "SP1", 2, probe_ + " exit 0");
  std::string package = work_ + "\\sp1";
  const std::string signed_spec = ReadWholeFile(spec);
  auto sign = [&](const MinisignSecretKey& key) {
    ASSERT_TRUE(WriteWholeFile(spec + ".sha256.minisig", MinisignSign(key, ReadWholeFile(spec + ".sha256"), "sp1", true)));
  };
  // The vendor's way: the spec file as it is, its list, the vendor's signature.
  auto list_and_sign = [&](const std::string& spec_text) {
    ASSERT_TRUE(WriteWholeFile(spec, spec_text));
    ASSERT_EQ(RunToEnd({Program(KELVANE_ARCHIVE_BINARY), "digest", "--package", package, spec},
                       work_ + "\\digest.out", &output),
              0)
        << output;
    sign(vendor);
  };
  list_and_sign(signed_spec);
  std::string list = ReadWholeFile(spec + ".sha256");
  EXPECT_NE(list.find("  ../sp1.hive\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  lib/core.dat\n"), std::string::npos) << list;
  std::map<std::string, std::string> before = Tree(kInstallDir);
  std::string core = package + "\\lib\\core.dat", signed_core = ReadWholeFile(core);
  std::string extra = package + "\\extra.cmd";

  struct Case {
    const char* name;
    std::function<void()> change;  // after the vendor signed the patch
    std::string message;
  } cases[] = {
      {"a flipped byte",
       [&] {
         std::string bytes = signed_core;
         bytes[0] ^= 1;
         ASSERT_TRUE(WriteWholeFile(core, bytes));
       },
       "error: lib/core.dat: the package file, as staged, does not match " + spec + ".sha256"},
      // Replaced by the component's Detection command while the run goes
      // on, before it is staged: what is checked is the staged copy.
      {"a package file replaced after the run began",
       [&] {
         std::string text = signed_spec;
         size_t at = text.find("...Revision=2\n");
         ASSERT_NE(at, std::string::npos);
         text.insert(at + 14, "...Detection\n....Win32\n.....x64\n......1=" + probe_ + " args \"" + core +
                                  "\" replaced\n");
         list_and_sign(text);
       },
       "error: lib/core.dat: the package file, as staged, does not match " + spec + ".sha256"},
      {"an extra script that the list lacks",
       [&] {
         ASSERT_TRUE(WriteWholeFile(extra, "@exit 0\r\n"));
         std::string text = signed_spec;
         size_t at = text.find(probe_ + " exit 0\n");
         ASSERT_NE(at, std::string::npos);
         text.insert(at + probe_.size() + 8, "......2=$SUPPORTDIR\\extra.cmd\n");
         list_and_sign(text);
         std::string listed = ReadWholeFile(spec + ".sha256");
         size_t line = listed.find("  extra.cmd\n");
         ASSERT_NE(line, std::string::npos) << listed;
         listed.erase(line - 64, 64 + 12);
         ASSERT_TRUE(WriteWholeFile(spec + ".sha256", listed));
         sign(vendor);
       },
       "error: extra.cmd: the script is not in " + spec + ".sha256"},
      {"a stranger's signature", [&] { sign(stranger); },
       "error: " + spec + ".sha256.minisig: signed by the key " + MinisignKeyIdText(stranger_key.id) +
           ", which is not trusted (trusted: " + MinisignKeyIdText(vendor_key.id) + ")"},
      {"a truncated signature",
       [&] {
         std::string text = ReadWholeFile(spec + ".sha256.minisig");
         ASSERT_TRUE(WriteWholeFile(spec + ".sha256.minisig", text.substr(0, text.size() / 2)));
       },
       "error: " + spec + ".sha256.minisig: not a minisign signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(core, signed_core));
    DeleteFileA(extra.c_str());
    list_and_sign(signed_spec);
    c.change();
    if (HasFatalFailure()) return;
    EXPECT_EQ(RunToEnd(FrontEnd(spec, package, "yes"), work_ + "\\refused.out", &output), 3) << output;
    EXPECT_NE(output.find("kelvane-frontend: " + c.message), std::string::npos) << output;
    EXPECT_EQ(Journal(), "started\n") << "the service was never stopped";
    EXPECT_EQ(Tree(kInstallDir), before);
  }

  DeleteFileA(extra.c_str());
  list_and_sign(signed_spec);
  ASSERT_TRUE(WriteWholeFile(core, signed_core));
  ASSERT_EQ(RunToEnd(FrontEnd(spec, package, "yes"), work_ + "\\sp1.out", &output), 0) << output;
  EXPECT_EQ(output.find("warning"), std::string::npos) << output;
  EXPECT_EQ(Journal(), "started\nstopped\nstarted\n");
  EXPECT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "verify", kInstallDir}, work_ + "\\verify.out", &output), 0)
      << output;
  // A file written to and one made read-only, then the second deleted:
  // exactly those, each with its codes; files that differ are warnings of
  // the one table (6).
  const std::string installed_core = std::string(kInstallDir) + "\\lib\\core.dat";
  ASSERT_TRUE(WriteWholeFile(std::string(kInstallDir) + "\\conf\\server.conf", "port=7200\n"));
  ASSERT_TRUE(SetFileAttributesA(installed_core.c_str(), FILE_ATTRIBUTE_READONLY));
  auto lines = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  const std::string closing = std::string("Kelvane Sample Server in ") + kInstallDir + ": 2 files recorded, 2 differ\n";
  EXPECT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "verify", kInstallDir}, work_ + "\\verify2.out", &output), 6)
      << output;
  EXPECT_EQ(lines(output), "S.5      conf\\server.conf  (core 2, SP1)\n"
                           ".M.      lib\\core.dat  (core 2, SP1)\n" + closing);
  ASSERT_TRUE(SetFileAttributesA(installed_core.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA(installed_core.c_str()));
  EXPECT_EQ(RunToEnd({Program(KELVANE_QUERY_BINARY), "verify", kInstallDir}, work_ + "\\verify3.out", &output), 6)
      << output;
  EXPECT_EQ(lines(output), "S.5      conf\\server.conf  (core 2, SP1)\n"
                           "missing  lib\\core.dat  (core 2, SP1)\n" + closing);
  SetEnvironmentVariableA("ProgramData", nullptr);
}

}  // namespace
