// The scenario runner: plays one whole-run scenario through the real front
// end (kelvane-frontend, which runs kelvane) and writes what happened in a
// form that does not depend on the platform, so that the POSIX build and the
// Windows build can be compared line by line. Built for both (the same
// source).
//
//   kelvane_scenario run KELVANE FRONTEND SCENARIO WORK_DIR OUT [VERSIONED_EXE]
//   kelvane_scenario probe exit N | print TEXT | cwd FILE   (a script for scenarios)
//
// Each run lays out the package directory ($ROOT\package, the spec file
// in it as patch.hive) and an answers file, and starts
//   FRONTEND --kelvane KELVANE --package DIR --answers FILE --transcript FILE --yes SPEC
// in the work directory, its standard input no console. The report shows
// the front end's exit code ("front end exit code: N"), its transcript ("> "
// kelvane's lines, "< " the answers, "# " its notes), kelvane's diagnostic
// log (from the run's log file), the front end's own lines
// ("kelvane-frontend: ...", kelvane's exit code among them
// when it is not 0) and its standard output, then the sections asked for.
//
// A scenario file is a list of sections, each opened by a line "== KIND ARG":
//   == spec                 the spec file (kelvane's one argument)
//   == answers              NAME=VALUE per line: the front end's answers file
//                           (a name given twice takes the later value, for
//                           every question of it; kelvane's SETVAR overrides)
//   == package PATH         a file of the patch package, which the front end
//                           extracts
//   == file PATH            a file below the work directory before the run
//   == copy PATH            the same, copied from the file named by the text
//   == program PATH         a copy of this program below the work directory,
//                           so that a command can start its probe from there
//   == registry KEY         NAME=VALUE per line: REG_SZ values below
//                           HKEY_LOCAL_MACHINE\KEY (NAME:REG_EXPAND_SZ=VALUE
//                           for that type; Windows only)
//   == service NAME LOCK    Windows only: the test service, registered with
//                           sc.exe and running, holding the event LOCK; after
//                           the run its state and its journal of starts and
//                           stops, then it is removed
//   == application LOCK N   an application that holds the event LOCK and
//                           ends after the Nth signal; after the run the
//                           number of signals it saw. On POSIX it is the
//                           sample product (KELVANE_SAMPLE_SERVER), which
//                           ends at the first signal, so N must be 1 there
//   == show PATH            after the run: the text of that file
//   == tree PATH            after the run: the files below that directory
//   == catalog              after the run: the global catalog
//   == query ARGS           after the run: the output and exit code of
//                           kelvane-query ARGS (the one beside KELVANE, run
//                           in the work directory), its
//                           JSON strings' doubled backslashes shown single
//                           and its slashes as backslashes
//   == remove ARGS          after the run: the same for kelvane-remove ARGS,
//                           its standard error with its output, and
//                           "  (kelvane-remove ARGS: exit N)" after it
//   == snapshot NAME PATH   after the run: keeps every file's bytes below
//                           that directory (and its attributes on Windows,
//                           its mode elsewhere) as NAME; with the one line
//                           "before", before the run instead
//   == same NAME PATH       after the run: whether that directory is now as
//                           it was kept as NAME ("  as NAME"), else each
//                           difference
//   == service-state NAME [WHEN]  after the run: whether the test service
//                           runs ("  NAME WHEN: running")
//   == run TITLE            begins another run of kelvane in the same work
//                           directory, with the sections that follow it
//                           (spec, answers, package, then what to show after
//                           it); services and registry values stay until
//                           the last run has ended; its exit code is
//                           reported as "front end exit code of TITLE: N"
//   == windows98            Windows only: wine shows kelvane the Windows 98
//                           family (its GetVersion has the high bit set)
//   == expect               lines that the report must hold (else exit 3), so
//                           that a scenario shows what it is meant to show
// In every text, $ROOT is the work directory, $PROBE the command line of this
// program's probe, $VERSIONED the executable with a version resource,
// $LOCKAPP the program that holds an event (Windows). The
// output names them so again, and the system directory $SYSDIR; what the
// front end writes of its own names kelvane $KELVANE and has its slashes
// as backslashes. The line ends of what kelvane writes (its log, the files
// shown) and of the tools' output are checked against the platform's (CR LF
// on Windows, LF elsewhere); those of the front end's own files are its
// own. All is written as LF.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const char kSeparator = '\\';
const char* const kLineEnd = "\r\n";
#else
const char kSeparator = '/';
const char* const kLineEnd = "\n";
#endif

struct Section {
  std::string kind, arg;
  std::vector<std::string> lines;
};

struct Run {
  std::string kelvane, frontend, root, versioned, probe, lock_app, system_dir;
  std::vector<Section> sections;
  std::vector<std::string> out;                              // the report, LF lines
  std::vector<std::string> line_end_faults;
  std::map<std::string, std::map<std::string, std::string>> snapshots;  // NAME: path -> what it holds
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string Slashes(std::string path, char separator) {
  for (char& c : path)
    if (c == '/' || c == '\\') c = separator;
  return path;
}

// A path written with backslashes, as scenarios and kelvane write them, for
// this host.
std::string Host(const std::string& path) { return Slashes(path, kSeparator); }

std::string Expand(const Run& run, std::string text) {
  ReplaceAll(text, "$ROOT", run.root);
  ReplaceAll(text, "$PROBE", run.probe);
  ReplaceAll(text, "$VERSIONED", run.versioned);
  ReplaceAll(text, "$LOCKAPP", run.lock_app);
  return text;
}

// Names the run's places so again, in every spelling that reaches the
// output (the POSIX layer hands host paths over with backslashes).
std::string Normalize(const Run& run, std::string text) {
  for (char separator : {'\\', '/'}) {
    ReplaceAll(text, Slashes(run.probe, separator), "$PROBE");
    ReplaceAll(text, Slashes(run.versioned, separator), "$VERSIONED");
    if (!run.lock_app.empty()) ReplaceAll(text, Slashes(run.lock_app, separator), "$LOCKAPP");
    ReplaceAll(text, Slashes(run.system_dir, separator), "$SYSDIR");
    ReplaceAll(text, Slashes(run.root, separator), "$ROOT");
  }
  return text;
}

bool ReadText(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  text->clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  fclose(file);
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

// Splits raw text into lines, noting every line whose end is not this
// platform's; the lines come without their ends.
std::vector<std::string> Lines(Run& run, const std::string& raw, const std::string& what) {
  std::vector<std::string> lines;
  int faults = 0;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(raw.substr(start));  // no line end at all
      break;
    }
    std::string line = raw.substr(start, end - start);
    bool has_cr = !line.empty() && line.back() == '\r';
    if (has_cr) line.pop_back();
    // A CR still there once the line end is off was written twice.
    if (has_cr != (strcmp(kLineEnd, "\r\n") == 0) || (!line.empty() && line.back() == '\r')) ++faults;
    lines.push_back(line);
    start = end + 1;
  }
  if (faults) run.line_end_faults.push_back(what + ": " + std::to_string(faults));
  return lines;
}

void Emit(Run& run, const std::string& line) { run.out.push_back(Normalize(run, line)); }

// --- the platform's part: registry, system directory, the child ---

#ifdef _WIN32
int RunCommand(const std::string& command) {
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

// A program run in work_dir with an empty standard input (no console), its
// standard output into out_path and its standard error into err_path (the
// same path: the same file; empty: this program's); its exit code, or -1.
int RunProgram(const std::vector<std::string>& args, const std::string& work_dir, const std::string& out_path,
               const std::string& err_path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return -1;
  HANDLE err = err_path.empty() || err_path == out_path
                   ? INVALID_HANDLE_VALUE
                   : CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err_path.empty() ? GetStdHandle(STD_ERROR_HANDLE) : err_path == out_path ? out : err;
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "\"" : " \"") + arg + "\"";
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                work_dir.c_str(), &startup, &process);
  CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Real registry values, written as an administrator would, with reg.exe.
void SetUpRegistry(Run& run, const Section& section) {
  RunCommand("reg delete \"HKLM\\" + section.arg + "\" /f");
  for (const std::string& line : section.lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), data = line.substr(eq + 1), type = "REG_SZ";
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      type = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    // reg.exe reads a backslash before the closing quote as an escape.
    if (!data.empty() && data.back() == '\\') data += '\\';
    std::string value = name == "@" ? "/ve" : "/v \"" + name + "\"";
    if (RunCommand("reg add \"HKLM\\" + section.arg + "\" " + value + " /t " + type + " /d \"" + data + "\" /f") != 0)
      Emit(run, "setup: reg add failed for " + section.arg + "\\" + name);
  }
}

void TearDownRegistry(const Section& section) { RunCommand("reg delete \"HKLM\\" + section.arg + "\" /f"); }

std::string HelperBeside(const std::string& self, const char* name) {
  size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + name + ".exe";
}

DWORD ServiceState(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), GENERIC_READ);
  SERVICE_STATUS status = {};
  DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
}

bool WaitForServiceState(const std::string& name, DWORD wanted) {
  for (int i = 0; i < 400; ++i) {
    if (ServiceState(name) == wanted) return true;
    Sleep(25);
  }
  return false;
}

std::string ServiceJournal(const Run& run, const std::string& name) { return run.root + "\\" + name + ".journal"; }

void SetUpService(Run& run, const Section& section, const std::string& self) {
  std::string name = section.arg.substr(0, section.arg.find(' '));
  std::string lock = section.arg.substr(section.arg.find(' ') + 1);
  RunCommand("sc stop " + name);
  WaitForServiceState(name, SERVICE_STOPPED);
  RunCommand("sc delete " + name);
  std::string bin = "\"" + HelperBeside(self, "test_service") + "\" " + lock + " \"" + ServiceJournal(run, name) + "\"";
  // sc.exe takes "binPath= VALUE"; quotes inside the value are escaped.
  std::string escaped;
  for (char c : bin) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  if (RunCommand("sc create " + name + " binPath= \"" + escaped + "\" start= demand") != 0 ||
      RunCommand("sc start " + name) != 0 || !WaitForServiceState(name, SERVICE_RUNNING))
    Emit(run, "setup: service " + name + " did not start");
}

void ReportService(Run& run, const Section& section) {
  std::string name = section.arg.substr(0, section.arg.find(' '));
  DWORD state = ServiceState(name);
  for (int i = 0; i < 200 && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING); ++i) {
    Sleep(25);
    state = ServiceState(name);
  }
  Emit(run, "== service " + name);
  Emit(run, std::string("  state: ") + (state == SERVICE_RUNNING ? "running" : state == SERVICE_STOPPED ? "stopped" : "other"));
  std::string journal;
  ReadText(ServiceJournal(run, name), &journal);
  for (const std::string& line : Lines(run, journal, "service journal")) Emit(run, "  " + line);
  RunCommand("sc stop " + name);
  WaitForServiceState(name, SERVICE_STOPPED);
  RunCommand("sc delete " + name);
}

void ReportServiceState(Run& run, const Section& section) {
  std::string name = section.arg.substr(0, section.arg.find(' '));
  DWORD state = ServiceState(name);
  for (int i = 0; i < 200 && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING); ++i) {
    Sleep(25);
    state = ServiceState(name);
  }
  Emit(run, "== service-state " + section.arg);
  Emit(run, "  " + section.arg + ": " +
                (state == SERVICE_RUNNING ? "running" : state == SERVICE_STOPPED ? "stopped" : "other"));
}

// Read-only, hidden and system: what a restored file must get back.
std::string Attributes(const fs::path& path) {
  DWORD attributes = GetFileAttributesA(path.string().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "attributes ?";
  return "attributes " + std::to_string(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                      FILE_ATTRIBUTE_SYSTEM));
}

struct Application {
  HANDLE process = nullptr;
  std::string ready;
};
std::vector<Application> g_applications;

void SetUpApplication(Run& run, const Section& section, const std::string& self) {
  Application app;
  app.ready = run.root + "\\application-" + std::to_string(g_applications.size()) + ".txt";
  std::string command = "\"" + HelperBeside(self, "lock_app") + "\" " + section.arg + " \"" + app.ready + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    Emit(run, "setup: the application could not be started");
    return;
  }
  CloseHandle(process.hThread);
  app.process = process.hProcess;
  for (int i = 0; i < 400 && GetFileAttributesA(app.ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(25);
  g_applications.push_back(app);
}

void ReportApplications(Run& run) {
  for (Application& app : g_applications) {
    Emit(run, "== application");
    if (WaitForSingleObject(app.process, 5000) != WAIT_OBJECT_0) {
      Emit(run, "  still running");
      TerminateProcess(app.process, 1);
      WaitForSingleObject(app.process, INFINITE);
    } else {
      std::string seen;
      ReadText(app.ready, &seen);
      while (!seen.empty() && (seen.back() == '\n' || seen.back() == '\r')) seen.pop_back();
      Emit(run, "  ended after " + seen + " signals");
    }
    CloseHandle(app.process);
  }
}

// Wine's per-program setting of the Windows version.
std::string Windows98Key(const Run& run) {
  size_t slash = run.kelvane.find_last_of("\\/");
  return "HKCU\\Software\\Wine\\AppDefaults\\" + run.kelvane.substr(slash + 1);
}

void SetUpWindows98(Run& run) {
  if (RunCommand("reg add \"" + Windows98Key(run) + "\" /v Version /t REG_SZ /d win98 /f") != 0)
    Emit(run, "setup: the Windows version could not be set");
}

void TearDownWindows98(const Run& run) { RunCommand("reg delete \"" + Windows98Key(run) + "\" /f"); }

std::string SystemDirectory(const Run&) {
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  return n && n < sizeof dir ? dir : "";
}

// The front end finds the registry, the system directory and the service
// manager of the system itself.
void SetEnvironment(const Run&) {}
#else
// The registry stand-in: one hive file with the keys as sections.
void SetUpRegistry(Run& run, const Section& section) {
  std::string hive;
  ReadText(run.root + "/registry.hive", &hive);
  std::string key = section.arg;
  int depth = 0;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    hive += std::string(depth++, '.') + key.substr(start, end - start) + "\n";
    start = end + 1;
  }
  for (const std::string& line : section.lines) hive += std::string(depth, '.') + line + "\n";
  WriteText(run.root + "/registry.hive", hive);
}

void TearDownRegistry(const Section&) {}

// A program run in work_dir with an empty standard input, its standard
// output into out_path and its standard error into err_path (the same path:
// the same file; empty: this program's); its exit code, or -1.
int RunProgram(const std::vector<std::string>& args, const std::string& work_dir, const std::string& out_path,
               const std::string& err_path) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err_path == out_path) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (!err_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SetUpService(Run& run, const Section&, const std::string&) { Emit(run, "setup: no services here"); }
void ReportService(Run&, const Section&) {}
void ReportServiceState(Run& run, const Section& section) {
  Emit(run, "== service-state " + section.arg);
  Emit(run, "  " + section.arg + ": none here");
}

std::string Attributes(const fs::path& path) {
  std::error_code error;
  fs::perms perms = fs::symlink_status(path, error).permissions();
  char mode[16];
  snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(perms) & 07777);
  return mode;
}
// The lock stand-in exists while a connection to its socket is taken.
bool LockExists(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_name = "kelvane-event:" + name;
  if (socket_name.size() > sizeof address.sun_path - 1) {
    close(fd);
    return false;
  }
  memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

std::vector<pid_t> g_applications;

void SetUpApplication(Run& run, const Section& section, const std::string&) {
  std::string lock = section.arg.substr(0, section.arg.find(' '));
  std::string signals = section.arg.substr(section.arg.find(' ') + 1);
  const char* server = getenv("KELVANE_SAMPLE_SERVER");
  if (!server || signals != "1") {
    Emit(run, "setup: the sample server (KELVANE_SAMPLE_SERVER) ends at the first signal only");
    return;
  }
  std::string program = server, flag = "--lock";
  char* argv[] = {program.data(), flag.data(), lock.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    Emit(run, "setup: the application could not be started");
    return;
  }
  for (int i = 0; i < 400 && !LockExists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  g_applications.push_back(pid);
}

void ReportApplications(Run& run) {
  for (pid_t pid : g_applications) {
    Emit(run, "== application");
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (done == pid) {
      Emit(run, "  ended after 1 signals");  // the sample server's one way to end but a kill
    } else {
      Emit(run, "  still running");
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
}
void SetUpWindows98(Run& run) { Emit(run, "setup: no Windows 98 here"); }
void TearDownWindows98(const Run&) {}

std::string SystemDirectory(const Run& run) { return run.root + "/system"; }

// The stand-ins of the registry, the system directory and the service
// manager, for the front end and the kelvane it starts.
void SetEnvironment(const Run& run) {
  setenv("KELVANE_REGISTRY", (run.root + "/registry.hive").c_str(), 1);
  setenv("KELVANE_SYSTEM_DIR", run.system_dir.c_str(), 1);
  setenv("KELVANE_SYSTEMCTL", (run.root + "/no-service-manager").c_str(), 1);
}
#endif

// --- the front end's part ---

const char kFrontEndMark[] = "kelvane-frontend: ";

// What the front end writes of its own (its notes, messages and reports)
// names host paths: the run's places so again, kelvane as $KELVANE, every
// slash a backslash, as kelvane writes paths.
std::string FrontEndText(const Run& run, std::string text) {
  for (char separator : {'\\', '/'}) ReplaceAll(text, Slashes(run.kelvane, separator), "$KELVANE");
  return Slashes(Normalize(run, text), '\\');
}

// The front end's standard error: kelvane's diagnostic log as kelvane wrote
// it (line ends and all), with the front end's own lines between its lines.
void SplitErrors(const std::string& raw, std::string* kelvane_log, std::vector<std::string>* own) {
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    size_t next = end == std::string::npos ? raw.size() : end + 1;
    std::string line = raw.substr(start, next - start);
    start = next;
    if (line.rfind(kFrontEndMark, 0) != 0) {
      kelvane_log->append(line);
      continue;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    own->push_back(line);
  }
}

// kelvane's diagnostic log, out of the run's log: the front end keeps it
// there (on its standard error only with --verbose), each line after the
// front end's time stamp and "log: ". The log's line ends are the front
// end's, checked against the platform's; the lines come back with the
// platform's.
std::string KelvaneLogOf(Run& run, const std::string& log_path) {
  std::string log, kelvane;
  if (!ReadText(log_path, &log)) return std::string();
  const size_t kStamp = strlen("2026-12-21 09:41:02.123 ");
  for (const std::string& line : Lines(run, log, "the run's log"))
    if (line.size() > kStamp && line.compare(kStamp, 5, "log: ") == 0) kelvane += line.substr(kStamp + 5) + kLineEnd;
  return kelvane;
}

// The lines of a file that the front end writes itself: their ends are its
// own business, not kelvane's.
std::vector<std::string> FrontEndLines(const std::string& path) {
  std::string raw;
  Run scratch;
  if (!ReadText(path, &raw)) return {"(missing)"};
  return Lines(scratch, raw, path);
}

// One run of the real front end as an administrator starts it: in the work
// directory, with the package directory, an answers file and the spec file,
// its standard input no console. The report holds its exit code, the
// transcript of the dialogue, kelvane's diagnostic log, the front end's own
// reports and what it showed.
void PlayFrontEnd(Run& run, const std::string& spec, const std::string& answers, const std::string& exit_line) {
  static int runs = 0;
  std::string base = Host(run.root + "\\frontend-" + std::to_string(++runs));
  std::string answers_path = base + ".answers", transcript = base + ".transcript";
  std::string out_path = base + ".out", err_path = base + ".err", log_path = base + ".log";
  WriteText(answers_path, answers);
  SetEnvironment(run);
  // The run's log where the runner finds it, whatever the spec file says.
  std::vector<std::string> args = {run.frontend, "--kelvane", run.kelvane, "--package", Host(run.root + "\\package"),
                                   "--answers", answers_path, "--transcript", transcript, "--set",
                                   "logfile=" + log_path, "--yes", spec};
  int code = RunProgram(args, Host(run.root), out_path, err_path);
  if (code < 0) {
    Emit(run, "the front end could not be started");
    return;
  }
  Emit(run, exit_line + std::to_string(code));
  Emit(run, "== transcript");
  // The front end answers logfile in the host's spelling, which kelvane
  // shows: that answer and the message with it are the front end's text.
  bool log_answer = false;
  for (const std::string& line : FrontEndLines(transcript)) {
    bool own = line.rfind("# ", 0) == 0 || (log_answer && line.rfind("< ", 0) == 0) ||
               line.rfind("> <MESSAGE 'Logging installation to: ", 0) == 0;
    log_answer = line == "> <GETVAR logfile>";
    Emit(run, own ? FrontEndText(run, line) : line);
  }
  std::string errors, kelvane_log;
  std::vector<std::string> own;
  ReadText(err_path, &errors);
  SplitErrors(errors, &kelvane_log, &own);
  if (kelvane_log.empty()) kelvane_log = KelvaneLogOf(run, log_path);
  Emit(run, "== log");
  for (const std::string& line : Lines(run, kelvane_log, "kelvane's log")) Emit(run, "  " + line);
  Emit(run, "== front end");
  for (const std::string& line : own) Emit(run, "  " + FrontEndText(run, line));
  Emit(run, "== output");
  for (const std::string& line : FrontEndLines(out_path)) Emit(run, "  " + FrontEndText(run, line));
}

void Tree(Run& run, const std::string& relative) {
  Emit(run, "== tree " + relative);
  fs::path base(Host(run.root + "\\" + relative));
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string name = Slashes(fs::relative(it->path(), base).string(), '\\');
    if (it->is_directory()) {
      entries.push_back(name + "\\");
    } else {
      std::string extension = it->path().extension().string();
      // Text that kelvane writes differs in size by its line ends.
      bool text = extension == ".hive" || extension == ".log";
      entries.push_back(name + (text ? " (text)" : " " + std::to_string(it->file_size()) + " bytes"));
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) Emit(run, "  " + entry);
}

// kelvane-query or kelvane-remove of the installation kelvane made, as an
// administrator runs it after an installation.
void Tool(Run& run, const Section& section, const std::string& tool) {
  std::string program = run.kelvane;
  size_t slash = program.find_last_of("\\/");
  program = program.substr(0, slash == std::string::npos ? 0 : slash + 1) + "kelvane-" + tool;
#ifdef _WIN32
  program += ".exe";
#endif
  std::vector<std::string> args = {program};
  for (size_t start = 0; start < section.arg.size();) {
    size_t blank = section.arg.find(' ', start);
    if (blank == std::string::npos) blank = section.arg.size();
    if (blank > start) args.push_back(section.arg.substr(start, blank - start));
    start = blank + 1;
  }
  static int queries = 0;
  std::string out_path = Host(run.root + "\\" + tool + "-" + std::to_string(++queries) + ".out");
  // In the work directory, where a relative INSTALLDIR is found.
  int code = RunProgram(args, Host(run.root), out_path, tool == "remove" ? out_path : "");
  Emit(run, "== " + tool + " " + Normalize(run, section.arg) + " (exit " + std::to_string(code) + ")");
  std::string raw;
  if (code < 0 || !ReadText(out_path, &raw)) {
    Emit(run, "(not started)");
    return;
  }
  // Paths as each system gives them: host paths on POSIX.
  ReplaceAll(raw, "\\\\", "\\");
  ReplaceAll(raw, "/", "\\");
  for (const std::string& line : Lines(run, raw, tool + " " + section.arg)) Emit(run, "  " + line);
  // A line that an expectation can name (a line beginning "== " opens a section).
  if (tool == "remove")
    Emit(run, "  (kelvane-remove " + Normalize(run, section.arg) + ": exit " + std::to_string(code) + ")");
}

// Every file and directory below the directory, with what it holds.
std::map<std::string, std::string> Snapshot(const Run& run, const std::string& dir) {
  std::map<std::string, std::string> entries;
  fs::path base(Host(dir));
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string name = Slashes(fs::relative(it->path(), base).string(), '\\');
    std::string held = Attributes(it->path());
    if (it->is_directory()) {
      held = "directory, " + held;
    } else {
      std::string bytes;
      ReadText(it->path().string(), &bytes);
      held = std::to_string(bytes.size()) + " bytes, " + held + ": " + bytes;
    }
    entries[name] = held;
  }
  (void)run;
  return entries;
}

void TakeSnapshot(Run& run, const Section& section) {
  std::string name = section.arg.substr(0, section.arg.find(' '));
  run.snapshots[name] = Snapshot(run, section.arg.substr(section.arg.find(' ') + 1));
  Emit(run, "== snapshot " + Normalize(run, section.arg) + ": " + std::to_string(run.snapshots[name].size()) +
                " entries");
}

// Each name that is missing, new or different, with the first bytes that differ.
void CompareSnapshot(Run& run, const Section& section) {
  std::string name = section.arg.substr(0, section.arg.find(' '));
  Emit(run, "== same " + Normalize(run, section.arg));
  if (!run.snapshots.count(name)) {
    Emit(run, "  no snapshot " + name);
    return;
  }
  const std::map<std::string, std::string>& was = run.snapshots[name];
  std::map<std::string, std::string> now = Snapshot(run, section.arg.substr(section.arg.find(' ') + 1));
  bool same = true;
  for (const auto& [path, held] : was) {
    auto found = now.find(path);
    if (found == now.end()) {
      Emit(run, "  missing: " + path);
      same = false;
    } else if (found->second != held) {
      Emit(run, "  different: " + path + " (" + found->second.substr(0, found->second.find(':')) + ", was " +
                    held.substr(0, held.find(':')) + ")");
      same = false;
    }
  }
  for (const auto& [path, held] : now) {
    if (was.count(path)) continue;
    Emit(run, "  new: " + path);
    same = false;
  }
  if (same) Emit(run, "  as " + name);
}

void Show(Run& run, const std::string& title, const std::string& path) {
  Emit(run, "== " + title);
  std::string raw;
  // A file may come from a program that kelvane started without waiting.
  bool found = ReadText(path, &raw);
  for (int i = 0; i < 200 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    found = ReadText(path, &raw);
  }
  if (!found) {
    Emit(run, "(missing)");
    return;
  }
  // Only what kelvane wrote in text mode is held to the platform's line
  // ends; other files are as the scenario or the package gave them.
  std::string extension = fs::path(path).extension().string();
  bool kelvane_text = extension == ".hive" || extension == ".log";
  Run scratch;
  for (const std::string& line : Lines(kelvane_text ? run : scratch, raw, title)) Emit(run, "  " + line);
}

bool LoadScenario(const std::string& path, Run& run) {
  std::string raw;
  if (!ReadText(path, &raw)) return false;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& line : lines) {
    if (line.rfind("== ", 0) == 0) {
      Section section;
      std::string head = line.substr(3);
      size_t blank = head.find(' ');
      section.kind = head.substr(0, blank);
      if (blank != std::string::npos) section.arg = Expand(run, head.substr(blank + 1));
      run.sections.push_back(section);
    } else if (!run.sections.empty()) {
      run.sections.back().lines.push_back(Expand(run, line));
    }
  }
  return true;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

int Probe(int argc, char** argv) {
  if (argc > 3 && !strcmp(argv[2], "exit")) return atoi(argv[3]);
  if (argc > 3 && !strcmp(argv[2], "print")) {
    printf("%s\n", argv[3]);
    return 0;
  }
  if (argc > 3 && !strcmp(argv[2], "cwd")) {
    std::error_code error;
    // Written as kelvane writes paths, so that both platforms report the same.
    return WriteText(Host(argv[3]), Slashes(fs::current_path(error).string(), '\\') + "\n") ? 0 : 101;
  }
  return 100;
}

std::string SelfPath(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n && n < sizeof path ? path : "";
#else
  std::error_code error;
  fs::path path = fs::canonical("/proc/self/exe", error);
  return error ? std::string(argv0) : path.string();
#endif
}

// One run of kelvane with its own sections: what it is set up with, the
// dialogue, then what is shown after it.
void PlayRun(Run& run, const std::vector<Section>& sections, const std::string& spec, const std::string& self,
             size_t index) {
  std::error_code error;
  std::string answers;
  if (index > 0) {
    fs::remove_all(Host(run.root + "\\package"), error);
    fs::create_directories(Host(run.root + "\\package"), error);
  }
  for (const Section& section : sections) {
    if (section.kind == "spec") {
      WriteText(spec, Joined(section.lines));
    } else if (section.kind == "answers") {
      answers += Joined(section.lines);
    } else if (section.kind == "package") {
      WriteText(Host(run.root + "\\package\\" + section.arg), Joined(section.lines));
    } else if (section.kind == "file") {
      WriteText(Host(run.root + "\\" + section.arg), Joined(section.lines));
    } else if (section.kind == "copy" && !section.lines.empty()) {
      std::string text;
      if (!ReadText(section.lines[0], &text)) Emit(run, "setup: cannot read " + section.lines[0]);
      WriteText(Host(run.root + "\\" + section.arg), text);
    } else if (section.kind == "program") {
      std::error_code copy_error;
      std::string path = Host(run.root + "\\" + section.arg);
      fs::create_directories(fs::path(path).parent_path(), copy_error);
      fs::copy_file(self, path, fs::copy_options::overwrite_existing, copy_error);
      if (copy_error) Emit(run, "setup: cannot copy the runner to " + section.arg);
    } else if (section.kind == "registry") {
      SetUpRegistry(run, section);
    } else if (section.kind == "service") {
      SetUpService(run, section, self);
    } else if (section.kind == "application") {
      SetUpApplication(run, section, self);
    } else if (section.kind == "windows98") {
      SetUpWindows98(run);
    } else if (section.kind == "snapshot" || section.kind == "same") {
      // Before the run: the state that it starts from.
      if (section.lines.size() == 1 && section.lines[0] == "before") {
        if (section.kind == "snapshot") TakeSnapshot(run, section);
      }
    }
  }

  if (index > 0) Emit(run, "== run " + sections[0].arg);
  PlayFrontEnd(run, spec, answers, index == 0 ? "front end exit code: " : "front end exit code of " + sections[0].arg + ": ");

  std::string catalog = run.system_dir + kSeparator + "orvpatches.hive";
  for (const Section& section : sections) {
    bool before = section.lines.size() == 1 && section.lines[0] == "before";
    if (section.kind == "show") Show(run, "file " + Normalize(run, section.arg), Host(section.arg));
    if (section.kind == "tree") Tree(run, section.arg);
    if (section.kind == "catalog") Show(run, "catalog", catalog);
    if (section.kind == "query") Tool(run, section, "query");
    if (section.kind == "remove") Tool(run, section, "remove");
    if (section.kind == "snapshot" && !before) TakeSnapshot(run, section);
    if (section.kind == "same") CompareSnapshot(run, section);
    if (section.kind == "service-state") ReportServiceState(run, section);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "probe")) return Probe(argc, argv);
  if (argc < 7 || strcmp(argv[1], "run") != 0) {
    fprintf(stderr, "usage: kelvane_scenario run KELVANE FRONTEND SCENARIO WORK_DIR OUT [VERSIONED_EXE]\n");
    return 2;
  }
  Run run;
  std::error_code absolute_error;
  // The front end starts elsewhere, and starts kelvane elsewhere again.
  run.kelvane = fs::absolute(argv[2], absolute_error).string();
  run.frontend = fs::absolute(argv[3], absolute_error).string();
  run.root = argv[5];
  while (run.root.size() > 1 && (run.root.back() == '/' || run.root.back() == '\\')) run.root.pop_back();
  run.versioned = argc > 7 ? argv[7] : "";
  // Unquoted: a hive value that begins with a quote loses it.
  std::string self = SelfPath(argv[0]);
  run.probe = self + " probe";
#ifdef _WIN32
  run.lock_app = HelperBeside(self, "lock_app");
#endif
  run.system_dir = SystemDirectory(run);
  if (!LoadScenario(argv[4], run)) {
    fprintf(stderr, "cannot read %s\n", argv[4]);
    return 2;
  }

  std::error_code error;
  fs::remove_all(run.root, error);
  fs::create_directories(Host(run.root + "\\package"), error);
#ifndef _WIN32
  fs::create_directories(run.system_dir, error);
#endif
  std::string catalog = run.system_dir + kSeparator + "orvpatches.hive";
  fs::remove(catalog, error);  // each run starts without a catalog
  std::string spec = Host(run.root + "\\package\\patch.hive");
  // The runs: each begins at the start or at a "run" section.
  std::vector<std::vector<Section>> runs(1);
  for (const Section& section : run.sections) {
    if (section.kind == "run") runs.emplace_back();
    runs.back().push_back(section);
  }
  for (size_t index = 0; index < runs.size(); ++index) {
    const std::vector<Section>& sections = runs[index];
    if (index == 0 && sections.size() == 0) continue;
    PlayRun(run, sections, spec, self, index);
  }
  for (const Section& section : run.sections) {
    if (section.kind == "registry") TearDownRegistry(section);
    if (section.kind == "service") ReportService(run, section);
    if (section.kind == "windows98") TearDownWindows98(run);
  }
  ReportApplications(run);
  fs::remove(catalog, error);
  Emit(run, "== line ends");
  if (run.line_end_faults.empty()) Emit(run, "  as the platform writes them");
  for (const std::string& fault : run.line_end_faults) Emit(run, "  not as the platform writes them: " + fault);

  if (!WriteText(argv[6], Joined(run.out))) {
    fprintf(stderr, "cannot write %s\n", argv[6]);
    return 2;
  }
  int missing = 0;
  for (const Section& section : run.sections) {
    if (section.kind != "expect") continue;
    for (const std::string& line : section.lines) {
      if (line.empty() || std::find(run.out.begin(), run.out.end(), Normalize(run, line)) != run.out.end()) continue;
      fprintf(stderr, "expected in the report, missing: %s\n", line.c_str());
      ++missing;
    }
  }
  return missing ? 3 : 0;
}
