// A child on pipes inside a job object of its own, the waits that a cancel
// request wakes, and the monotonic clock.
//
// The child's output and error come through named pipes whose own end is
// read with overlapped reads: one pending read per stream, whose event is
// what ChildWait waits on, so that a wait wakes at once on data without a
// reader thread, and the memory a stream takes is its one buffer (a child
// that writes more blocks on the full pipe until it is read).
#include "platform/win32/child.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// The exit code that ChildKill and ChildEndGroup give the job's processes:
// the one a console program ended by Ctrl-C has, never a code of kelvane's.
const UINT kKilledCode = 0xC000013Au;
const DWORD kPipeBuffer = 64 * 1024;

struct ChildStream {
  HANDLE pipe = nullptr;
  OVERLAPPED overlapped;
  char buffer[kPipeBuffer];
  DWORD have = 0;
  DWORD taken = 0;
  bool pending = false;
  bool ended = false;
};

}  // namespace

struct ChildProcessTag {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE input = nullptr;
  ChildStream output;
  ChildStream error;
  bool killed = false;
  bool input_lost = false;
};

namespace {

std::atomic<bool> g_cancel_held{false};

// One for the process, auto-reset: the wait that sees a request takes it,
// so that it is reported once.
HANDLE CancelEvent() {
  static HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return event;
}

bool CancelTaken() { return WaitForSingleObject(CancelEvent(), 0) == WAIT_OBJECT_0; }

// The system's text for an error code, without its line end and full stop.
std::string SystemText(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  std::string out(text, length);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

// One argument as the child's C library splits its command line back: in
// quotes when it is empty or holds a blank, a tab or a quotation mark;
// backslashes doubled where they come before a quotation mark, the
// closing one included.
std::string QuotedArgument(const char* argument) {
  std::string text(argument);
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) return text;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

void CloseIfOpen(HANDLE* handle) {
  if (*handle && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = nullptr;
}

// A pipe from the child: this end for overlapped reads, the child's end
// inheritable. Named, as only a named pipe reads overlapped; the first
// instance of a name of this process's own, so that a pipe someone else
// made under the name first is refused, not used.
bool OutputPipe(HANDLE* ours, HANDLE* theirs) {
  static std::atomic<unsigned> serial{0};
  char name[96];
  snprintf(name, sizeof name, "\\\\.\\pipe\\kelvane-child-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
           serial.fetch_add(1));
  *ours = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                           kPipeBuffer, 0, nullptr);
  if (*ours == INVALID_HANDLE_VALUE) {
    *ours = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES inherit;
  memset(&inherit, 0, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  *theirs = CreateFileA(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*theirs == INVALID_HANDLE_VALUE) {
    *theirs = nullptr;
    DWORD code = GetLastError();
    CloseIfOpen(ours);
    SetLastError(code);
    return false;
  }
  return true;
}

// The next read, pending until the child writes or its end closes.
void StreamAsk(ChildStream* stream) {
  HANDLE event = stream->overlapped.hEvent;
  stream->have = stream->taken = 0;
  memset(&stream->overlapped, 0, sizeof stream->overlapped);
  stream->overlapped.hEvent = event;
  if (ReadFile(stream->pipe, stream->buffer, sizeof stream->buffer, nullptr, &stream->overlapped) ||
      GetLastError() == ERROR_IO_PENDING)
    stream->pending = true;
  else
    stream->ended = true;
}

// Takes in a read that has completed; true when the stream has data or has
// ended.
bool StreamSettle(ChildStream* stream) {
  while (stream->pending) {
    DWORD n = 0;
    if (GetOverlappedResult(stream->pipe, &stream->overlapped, &n, FALSE)) {
      stream->pending = false;
      stream->have = n;
      stream->taken = 0;
      // A write of nothing completes a read with nothing: not the end.
      if (n == 0) StreamAsk(stream);
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
      return false;
    } else {
      stream->pending = false;
      stream->ended = true;
    }
  }
  return stream->have > stream->taken || stream->ended;
}

bool StreamOpen(ChildStream* stream, HANDLE pipe) {
  stream->pipe = pipe;
  memset(&stream->overlapped, 0, sizeof stream->overlapped);
  stream->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stream->overlapped.hEvent) return false;
  StreamAsk(stream);
  return true;
}

void StreamClose(ChildStream* stream) {
  if (stream->pending) {
    // The read must be over before its buffer and record go.
    CancelIoEx(stream->pipe, &stream->overlapped);
    DWORD n = 0;
    GetOverlappedResult(stream->pipe, &stream->overlapped, &n, TRUE);
    stream->pending = false;
  }
  CloseIfOpen(&stream->pipe);
  CloseIfOpen(&stream->overlapped.hEvent);
}

ChildStream* StreamOf(ChildHandle child, unsigned stream) {
  if (stream == kChildOutput) return &child->output;
  if (stream == kChildError) return &child->error;
  return nullptr;
}

// A job that kills what it holds when its last handle closes: when this
// process ends in any way, so do the child and all it started, but for a
// process started to break away (the product that kelvane starts again).
HANDLE KillingJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD code = GetLastError();
    CloseHandle(job);
    SetLastError(code);
    return nullptr;
  }
  return job;
}

// What a child start holds until it is handed over or given up.
struct StartParts {
  HANDLE input_ours = nullptr, input_theirs = nullptr;
  HANDLE output_ours = nullptr, output_theirs = nullptr;
  HANDLE error_ours = nullptr, error_theirs = nullptr;
  HANDLE job = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};

void StartPartsFree(StartParts* parts) {
  for (HANDLE* handle : {&parts->input_ours, &parts->input_theirs, &parts->output_ours, &parts->output_theirs,
                         &parts->error_ours, &parts->error_theirs, &parts->job})
    CloseIfOpen(handle);
  if (parts->attributes) {
    DeleteProcThreadAttributeList(parts->attributes);
    HeapFree(GetProcessHeap(), 0, parts->attributes);
    parts->attributes = nullptr;
  }
}

bool StartPipes(StartParts* parts) {
  SECURITY_ATTRIBUTES inherit;
  memset(&inherit, 0, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  if (!CreatePipe(&parts->input_theirs, &parts->input_ours, &inherit, 0)) return false;
  if (!SetHandleInformation(parts->input_ours, HANDLE_FLAG_INHERIT, 0)) return false;
  return OutputPipe(&parts->output_ours, &parts->output_theirs) && OutputPipe(&parts->error_ours, &parts->error_theirs);
}

// Of this process's inheritable handles the child gets only its three
// pipe ends, whatever else another thread has made inheritable meanwhile.
bool StartHandleList(StartParts* parts, HANDLE* list) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  parts->attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
  if (!parts->attributes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (!InitializeProcThreadAttributeList(parts->attributes, 1, 0, &size)) {
    HeapFree(GetProcessHeap(), 0, parts->attributes);
    parts->attributes = nullptr;
    return false;
  }
  return UpdateProcThreadAttribute(parts->attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                   3 * sizeof(HANDLE), nullptr, nullptr) != 0;
}

}  // namespace

bool Win32ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                     std::string* error) {
  *child = nullptr;
  bool in_dir = work_dir && *work_dir;
  StartParts parts;
  auto fail = [&](DWORD code) {
    StartPartsFree(&parts);
    *error = std::string("cannot start ") + program + (in_dir ? std::string(" in ") + work_dir : std::string()) +
             ": " + SystemText(code);
    return false;
  };
  // The program word is read up to the next quotation mark, with no escape.
  if (strchr(program, '"')) return fail(ERROR_INVALID_NAME);
  std::string command = std::string("\"") + program + "\" " + QuotedArgument(argument);

  if (!StartPipes(&parts)) return fail(GetLastError());
  parts.job = KillingJob();
  if (!parts.job) return fail(GetLastError());
  HANDLE inherited[3] = {parts.input_theirs, parts.output_theirs, parts.error_theirs};
  if (!StartHandleList(&parts, inherited)) return fail(GetLastError());

  STARTUPINFOEXA startup;
  memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = parts.input_theirs;
  startup.StartupInfo.hStdOutput = parts.output_theirs;
  startup.StartupInfo.hStdError = parts.error_theirs;
  startup.lpAttributeList = parts.attributes;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  // Its own process group, so that the console's Ctrl-C comes to this
  // process alone; suspended until it is in the job, so that nothing it
  // starts can be outside it. The program is named, never searched for.
  if (!CreateProcessA(program, command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      in_dir ? work_dir : nullptr, &startup.StartupInfo, &process))
    return fail(GetLastError());
  if (!AssignProcessToJobObject(parts.job, process.hProcess)) {
    DWORD code = GetLastError();
    TerminateProcess(process.hProcess, kKilledCode);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return fail(code);
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  ChildProcessTag* started = new ChildProcessTag;
  started->process = process.hProcess;
  started->job = parts.job;
  started->input = parts.input_ours;
  parts.job = parts.input_ours = nullptr;
  // The child's ends are its own now: its exit is then each pipe's end.
  bool opened = StreamOpen(&started->output, parts.output_ours);
  parts.output_ours = nullptr;
  opened = StreamOpen(&started->error, parts.error_ours) && opened;
  parts.error_ours = nullptr;
  StartPartsFree(&parts);
  if (!opened) {
    DWORD code = GetLastError();
    Win32ChildEndGroup(started, 0);
    Win32ChildClose(started);
    return fail(code);
  }
  *child = started;
  return true;
}

long Win32ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) {
  ChildStream* from = StreamOf(child, stream);
  if (!from) return 0;
  if (!StreamSettle(from)) return -1;
  if (from->have == from->taken) return 0;
  size_t n = from->have - from->taken;
  if (n > size) n = size;
  memcpy(buffer, from->buffer + from->taken, n);
  from->taken += static_cast<DWORD>(n);
  if (from->taken == from->have) StreamAsk(from);
  return static_cast<long>(n);
}

bool Win32ChildWrite(ChildHandle child, const char* data, size_t size) {
  while (!child->input_lost && size > 0) {
    DWORD piece = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(child->input, data, piece, &written, nullptr)) {
      child->input_lost = true;
      break;
    }
    data += written;
    size -= written;
  }
  return !child->input_lost;
}

namespace {

unsigned ChildReady(ChildHandle child, unsigned streams) {
  unsigned bits = 0;
  if ((streams & kChildOutput) && StreamSettle(&child->output)) bits |= kWaitOutput;
  if ((streams & kChildError) && StreamSettle(&child->error)) bits |= kWaitError;
  if (WaitForSingleObject(child->process, 0) == WAIT_OBJECT_0) bits |= kWaitChildEnded;
  return bits;
}

}  // namespace

unsigned Win32ChildWait(ChildHandle child, unsigned streams, int timeout_ms) {
  ULONGLONG deadline = GetTickCount64() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    unsigned bits = ChildReady(child, streams);
    if (!Win32CancelHeld() && CancelTaken()) bits |= kWaitCancel;
    if (bits) return bits;
    HANDLE handles[4];
    DWORD count = 0;
    if (streams & kChildOutput) handles[count++] = child->output.overlapped.hEvent;
    if (streams & kChildError) handles[count++] = child->error.overlapped.hEvent;
    handles[count++] = child->process;
    DWORD cancel_at = count;
    if (!Win32CancelHeld()) handles[count++] = CancelEvent();
    DWORD wait = INFINITE;
    if (timeout_ms >= 0) {
      ULONGLONG now = GetTickCount64();
      wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait);
    if (woke == WAIT_TIMEOUT) return 0;
    if (woke == WAIT_FAILED) return 0;
    // The wait took the auto-reset cancel event when it was the one that
    // woke it; the rest are asked again, as several may be so at once.
    bits = ChildReady(child, streams);
    if (woke == WAIT_OBJECT_0 + cancel_at && cancel_at < count) bits |= kWaitCancel;
    else if (!Win32CancelHeld() && CancelTaken()) bits |= kWaitCancel;
    if (bits) return bits;
    // A read completed with nothing and was asked again: wait on.
  }
}

bool Win32ChildEnded(ChildHandle child, ChildEnd* end) {
  if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(child->process, &code);
  end->killed = child->killed && code == kKilledCode;
  end->code = end->killed ? 0 : static_cast<int>(code);
  end->signal = 0;
  return true;
}

void Win32ChildKill(ChildHandle child) {
  child->killed = true;
  TerminateJobObject(child->job, kKilledCode);
}

bool Win32ChildEndGroup(ChildHandle child, int wait_ms) {
  Win32ChildKill(child);
  WaitForSingleObject(child->process, INFINITE);
  ULONGLONG deadline = GetTickCount64() + (wait_ms < 0 ? 0 : wait_ms);
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    memset(&accounting, 0, sizeof accounting);
    if (!QueryInformationJobObject(child->job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr))
      return false;
    if (accounting.ActiveProcesses == 0) return true;
    if (GetTickCount64() >= deadline) return false;
    // One that was being started as the job was ended may have come in after.
    TerminateJobObject(child->job, kKilledCode);
    ::Sleep(10);
  }
}

void Win32ChildClose(ChildHandle child) {
  if (!child) return;
  StreamClose(&child->output);
  StreamClose(&child->error);
  CloseIfOpen(&child->input);
  CloseIfOpen(&child->process);
  // The job's last handle: anything still in it ends with it.
  CloseIfOpen(&child->job);
  delete child;
}

namespace {

// Whether a console's pending input holds a key pressed; the rest (focus,
// key releases, the mouse, a resize) is dropped, as it would leave a
// console read blocked with nothing to give.
bool ConsoleHasKey(HANDLE input) {
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (!PeekConsoleInputA(input, records, 64, &count)) return true;
  for (DWORD i = 0; i < count; ++i)
    if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) return true;
  if (count > 0) ReadConsoleInputA(input, records, count, &count);
  return false;
}

int ConsoleWait(HANDLE input) {
  for (;;) {
    HANDLE handles[2] = {input, CancelEvent()};
    DWORD count = Win32CancelHeld() ? 1 : 2;
    DWORD woke = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) return 0;
    if (woke != WAIT_OBJECT_0) {
      errno = EIO;
      return -1;
    }
    if (ConsoleHasKey(input)) return 1;
  }
}

// A pipe's handle is always signalled: it is asked what it holds, with a
// short wait on the cancel event in between.
int PipeWait(HANDLE input) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) return 1;  // its end
    if (available > 0) return 1;
    if (Win32CancelHeld()) {
      ::Sleep(20);
      continue;
    }
    if (WaitForSingleObject(CancelEvent(), 20) == WAIT_OBJECT_0) return 0;
  }
}

}  // namespace

int Win32InputWait() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!Win32CancelHeld() && CancelTaken()) return 0;
  // No standard input reads as its end at once.
  if (!input || input == INVALID_HANDLE_VALUE) return 1;
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return ConsoleWait(input);
  if (GetFileType(input) == FILE_TYPE_PIPE) return PipeWait(input);
  // A file, or the NUL device: its data or its end is always there.
  return 1;
}

int64_t Win32MonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

bool Win32CancelHeld() { return g_cancel_held.load(); }

void Win32CancelHold() {
  g_cancel_held.store(true);
  // A request that came before is not to cut the undo short either.
  ResetEvent(CancelEvent());
}

void Win32CancelWake() { SetEvent(CancelEvent()); }

uint32_t Win32ChildProcessId(ChildHandle child) { return GetProcessId(child->process); }

namespace {

uint64_t CreationTime(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

bool Win32ChildMark(ChildHandle child, ProcessMark* mark) {
  uint64_t created = CreationTime(child->process);
  if (created == 0) return false;
  mark->id = GetProcessId(child->process);
  mark->start = std::to_string(created);
  return true;
}

// The child's job ends with this process (its last handle closes), and all
// that the child started with it: of a run that died, only the child itself
// can be left, while something else holds it.
int Win32MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) {
  left->clear();
  DWORD access = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | (end ? PROCESS_TERMINATE : 0);
  HANDLE process = OpenProcess(access, FALSE, static_cast<DWORD>(mark.id));
  if (!process) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return 0;  // no such process
    errno = EACCES;
    return -1;
  }
  bool ours = std::to_string(CreationTime(process)) == mark.start;
  bool running = ours && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (running && end) {
    TerminateProcess(process, kKilledCode);
    running = WaitForSingleObject(process, static_cast<DWORD>(wait_ms < 0 ? 0 : wait_ms)) == WAIT_TIMEOUT;
  }
  if (running) {
    char image[MAX_PATH] = "";
    DWORD size = sizeof image;
    std::string name = QueryFullProcessImageNameA(process, 0, image, &size) ? image : "?";
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    left->push_back(std::to_string(mark.id) + " (" + name + ")");
  }
  CloseHandle(process);
  return running ? 1 : 0;
}
