// Win32: programs started and waited for, the child process (child.cc) and
// the clock.
#include "platform/win32/win32.h"
#include "platform/win32/child.h"

using namespace win32_platform;

namespace {

// A mutable copy: CreateProcessA may write into its command line.
std::string CommandCopy(const char* command_line) { return std::string(command_line ? command_line : ""); }

}  // namespace

bool Win32Platform::StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                                 uint32_t* exit_code) {
  // The child gets kelvane's own startup record and inheritable handles,
  // so its standard streams are the ones kelvane was started with.
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  std::string command = CommandCopy(command_line);
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, no_window ? CREATE_NO_WINDOW : 0,
                      nullptr, work_dir, &startup, &process)) {
    KeepLastError();
    return false;
  }
  DWORD code = 0;
  WaitForSingleObject(process.hProcess, INFINITE);
  if (!GetExitCodeProcess(process.hProcess, &code)) code = 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  *exit_code = code;
  return true;
}

bool Win32Platform::StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  std::string command = CommandCopy(command_line);
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  // What is started so (the product, started again) outlives the run: out
  // of a job that kills what it holds once the run has ended, where the
  // job lets it go.
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                                nullptr, work_dir, &startup, &process);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
    started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, work_dir, &startup,
                             &process);
  if (!started) {
    KeepLastError();
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  *process_id = process.dwProcessId;
  return true;
}

int Win32Platform::CommandFirstLine(const char* command_line, char* line, int size, int* error) {
  // Started directly, not through cmd.exe: the command line comes from the
  // spec file and the installation directory that the front end gave, and
  // no text in them may change what runs (no &, |, > or %VAR% expansion).
  SECURITY_ATTRIBUTES inherit;
  memset(&inherit, 0, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    KeepLastError();
    return -1;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // Like a command pipe opened for reading: standard input and error stay
  // kelvane's own, standard output goes to the pipe.
  HANDLE self = GetCurrentProcess();
  HANDLE input = nullptr;
  HANDLE errors = nullptr;
  HANDLE std_input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE std_error = GetStdHandle(STD_ERROR_HANDLE);
  if (std_input && std_input != INVALID_HANDLE_VALUE)
    DuplicateHandle(self, std_input, self, &input, 0, TRUE, DUPLICATE_SAME_ACCESS);
  if (std_error && std_error != INVALID_HANDLE_VALUE)
    DuplicateHandle(self, std_error, self, &errors, 0, TRUE, DUPLICATE_SAME_ACCESS);

  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end;
  startup.hStdError = errors;
  std::string command = CommandCopy(command_line);
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &process);
  if (!started) KeepLastError();
  // Only the child may hold the write end now, so that its end is the
  // pipe's end.
  CloseHandle(write_end);
  if (input) CloseHandle(input);
  if (errors) CloseHandle(errors);
  if (!started) {
    CloseHandle(read_end);
    return -1;
  }
  CloseHandle(process.hThread);

  // Text mode, as a command pipe reads: CR LF arrives as LF.
  int result = -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_TEXT);
  FILE* pipe = fd >= 0 ? _fdopen(fd, "r") : nullptr;
  if (!pipe) {
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(read_end);
    *error = errno;
  } else {
    errno = 0;
    if (fgets(line, size, pipe)) {
      result = 1;
    } else {
      *error = errno;
      result = 0;
    }
    fclose(pipe);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  return result < 0 ? 0 : result;
}

void Win32Platform::Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

// The child, the waits and the clock are in child.cc.
bool Win32Platform::ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                               std::string* error) {
  return Win32ChildStart(program, argument, work_dir, child, error);
}

long Win32Platform::ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) {
  return Win32ChildRead(child, stream, buffer, size);
}

bool Win32Platform::ChildWrite(ChildHandle child, const char* data, size_t size) {
  return Win32ChildWrite(child, data, size);
}

unsigned Win32Platform::ChildWait(ChildHandle child, unsigned streams, int timeout_ms) {
  return Win32ChildWait(child, streams, timeout_ms);
}

void Win32Platform::ChildGather(ChildHandle) {}

bool Win32Platform::ChildEnded(ChildHandle child, ChildEnd* end) { return Win32ChildEnded(child, end); }

void Win32Platform::ChildKill(ChildHandle child) { Win32ChildKill(child); }

bool Win32Platform::ChildEndGroup(ChildHandle child, int wait_ms) { return Win32ChildEndGroup(child, wait_ms); }

void Win32Platform::ChildClose(ChildHandle child) { Win32ChildClose(child); }

uint32_t Win32Platform::ChildProcessId(ChildHandle child) { return Win32ChildProcessId(child); }

bool Win32Platform::ChildMark(ChildHandle child, ProcessMark* mark) { return Win32ChildMark(child, mark); }

int Win32Platform::MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) {
  return Win32MarkedProcesses(mark, end, wait_ms, left);
}

int Win32Platform::InputWait() { return Win32InputWait(); }

void Win32Platform::CancelRequestsHold() { Win32CancelHold(); }

int64_t Win32Platform::MonotonicMilliseconds() { return Win32MonotonicMilliseconds(); }

bool Win32Platform::LocalTimeNow(LocalTime* now) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  *now = {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
  return true;
}
