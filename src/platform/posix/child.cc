// A child process on pipes, and the waits that its end and the cancel
// requests wake, on POSIX hosts. SIGCHLD and the cancel requests each write a
// byte to one self-pipe; a wait polls it beside what it waits for.
//
// The child is started by a guardian: a second process of this program (a
// fork, no new program) that is the child's parent. It holds the child's end
// unreaped, so that neither the child's number nor its group's can go to
// another process while this one may still kill them, tells this process
// of it, and ends the group when asked. When this process dies, even by
// SIGKILL, the pipe the guardian watches closes and it ends the child's group
// at once, and every process of the run that left the group: it is their
// subreaper, so they come to it as their parents end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix.h"

struct ChildProcessTag {
  pid_t pid = -1;    // the child: it leads its process group
  pid_t guard = -1;  // the guardian, the child's parent and this process's own child
  int in = -1;       // the child's standard input
  int out = -1;      // its standard output
  int err = -1;      // its standard error
  int watch = -1;    // to the guardian: what it is to do; closed alone, it ends the whole run
  int news = -1;     // from the guardian: how the child ended, whether its group is gone
  bool input_lost = false;  // a write failed: the child no longer reads
  bool exited = false;
  int status = 0;  // as waitpid gives it, once exited
};

namespace {

const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long a wait goes without looking whether the child has ended.
const int kLookAgainMs = 100;
// How long the guardian of a process that died goes on ending what is left.
const int kGuardEndAllMs = 3000;

int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_cancel_pending = 0;

// What the guardian tells, one record at a time.
enum GuardNews : int32_t {
  kNewsStarted = 1,      // value: the child's process id
  kNewsStartFailed = 2,  // value: the errno that stopped it
  kNewsEnded = 3,        // value: its wait status
  kNewsGroup = 4,        // value: 1 when nothing of its group is left
};
struct GuardRecord {
  int32_t kind;
  int32_t value;
};
// What it is told: end the group (followed by the milliseconds to wait),
// or let go; the pipe's end without either ends everything of the run.
const char kGuardEndGroup = 'E';
const char kGuardLetGo = 'L';

void OnChildSignal(int) { PosixWake(false); }

void CancelSignals(sigset_t* set) {
  sigemptyset(set);
  for (int number : kCancelSignals) sigaddset(set, number);
}

// Whether a cancel request came since the last wait that told of one.
bool CancelTaken() {
  if (!g_cancel_pending) return false;
  g_cancel_pending = 0;
  return true;
}

void WakeDrain() {
  char drain[64];
  while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
  }
}

// SIGCHLD wakes the waits, a child that stops reading costs a failed write
// instead of SIGPIPE, and the orphans of the child's group come here.
bool ChildSignalsCatch(std::string* error) {
  if (!PosixWakeOpen()) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnChildSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  // What the guardian leaves (a program a script started and let go) comes
  // to this process, which reaps it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  return true;
}

// Every descriptor above the standard streams is closed by the exec, so that
// the child inherits nothing else of this process (a log or transcript
// opened without O_CLOEXEC); the report pipe stays open until then.
void CloseOnExec(long open_max) {
#ifdef __linux__
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  if (open_max < 0 || open_max > 65536) open_max = 65536;
  for (int fd = 3; fd < open_max; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void ReportErrno(int fd, int code) {
  ssize_t ignored = write(fd, &code, sizeof code);
  (void)ignored;
}

// In the child, after fork: only async-signal-safe calls. An errno that
// stops it is written to report.
[[noreturn]] void RunChild(const int in[2], const int out[2], const int err[2], int report, pid_t parent,
                           long open_max, const char* program, const char* argument, const char* work_dir) {
  setpgid(0, 0);
#ifdef __linux__
  // Its guardian holds it: a child that outlived it would change files that
  // nobody records any more.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  for (int number : kCancelSignals) signal(number, SIG_DFL);
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  CloseOnExec(open_max);
  if (*work_dir && chdir(work_dir) != 0) {
    ReportErrno(report, errno);
    _exit(127);
  }
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  execv(argv[0], argv);
  ReportErrno(report, errno);
  _exit(127);
}

// The errno with which the child failed to start, 0 once it runs program.
int StartFailure(int report) {
  int code = 0;
  ssize_t n;
  do n = read(report, &code, sizeof code);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseAll(int* fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

void Pause(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000L * 1000L};
  nanosleep(&pause, nullptr);
}

// --- /proc, read with system calls alone (the guardian runs after a fork) ---

// Reads the whole of a small file into buffer (NUL-terminated); its length,
// -1 when it cannot be read.
ssize_t ReadSmall(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  while (have + 1 < size) {
    ssize_t n = read(fd, buffer + have, size - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  buffer[have] = '\0';
  return static_cast<ssize_t>(have);
}

// Appends text, or a number, to path (of size bytes), which stays terminated.
void Append(char* path, size_t size, const char* text) {
  size_t at = strlen(path);
  while (*text && at + 1 < size) path[at++] = *text++;
  path[at] = '\0';
}
void Append(char* path, size_t size, long number) {
  char digits[24];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) > 0 && n < 23);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  Append(path, size, text);
}

// Writes "/proc/PID/NAME" into path.
void ProcPath(char* path, size_t size, long pid, const char* name) {
  path[0] = '\0';
  Append(path, size, "/proc/");
  Append(path, size, pid);
  Append(path, size, "/");
  Append(path, size, name);
}

// What /proc/PID/stat says of a process: its state, group, session and start.
struct ProcStat {
  char state = 0;
  long group = 0;
  long session = 0;
  unsigned long long start = 0;  // clock ticks after the boot
  char name[32] = "";
};

bool ReadStat(long pid, ProcStat* stat) {
  char path[64], text[1024];
  ProcPath(path, sizeof path, pid, "stat");
  if (ReadSmall(path, text, sizeof text) <= 0) return false;
  char* open = strchr(text, '(');
  char* close = strrchr(text, ')');
  if (!open || !close || close < open) return false;
  size_t length = std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof stat->name - 1);
  memcpy(stat->name, open + 1, length);
  stat->name[length] = '\0';
  // After the name: state, parent, group, session, ... the 22nd field is the start.
  char* p = close + 1;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    char* word = p;
    while (*p && *p != ' ') ++p;
    if (field == 3) stat->state = *word;
    if (field == 5) stat->group = strtol(word, nullptr, 10);
    if (field == 6) stat->session = strtol(word, nullptr, 10);
    if (field == 22) stat->start = strtoull(word, nullptr, 10);
  }
  return field == 22;
}

// Calls each(pid) for every process in /proc, listed with getdents64.
template <typename Each>
bool ForEachProcess(Each each) {
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), length (2), type (1), name.
      unsigned short length;
      memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;
      each(strtol(name, nullptr, 10));
    }
  }
  close(dir);
  return true;
}

// The processes of a group that have not ended (zombies have), but one.
int GroupLeft(long group, long session, long except) {
  int left = 0;
  ForEachProcess([&](long pid) {
    ProcStat stat;
    if (pid != except && ReadStat(pid, &stat) && stat.group == group && (session == 0 || stat.session == session) &&
        stat.state != 'Z')
      ++left;
  });
  return left;
}

// --- the guardian ---

int g_guard_wake = -1;

void OnGuardSignal(int) {
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(g_guard_wake, &byte, 1);
  (void)ignored;
  errno = saved;
}

void Tell(int news, GuardNews kind, int32_t value) {
  GuardRecord record = {kind, value};
  ssize_t ignored = write(news, &record, sizeof record);
  (void)ignored;
}

// The wait status that waitpid would give for what waitid saw.
int StatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  if (info.si_code == CLD_DUMPED) return (info.si_status & 0x7f) | 0x80;
  return info.si_status & 0x7f;
}

// Calls each(pid) for this process's children, the child's zombie too (the
// guardian has the one thread, whose number is its own).
template <typename Each>
bool ForEachOwnChild(Each each) {
  char path[96], text[8192];
  long self = getpid();
  path[0] = '\0';
  Append(path, sizeof path, "/proc/");
  Append(path, sizeof path, self);
  Append(path, sizeof path, "/task/");
  Append(path, sizeof path, self);
  Append(path, sizeof path, "/children");
  if (ReadSmall(path, text, sizeof text) < 0) return false;
  for (char* p = text; *p;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (!*p) break;
    each(strtol(p, &p, 10));
  }
  return true;
}

// The orphans that came here and ended, reaped; the child itself stays
// unreaped, so that its number stays its own.
void ReapOthers(pid_t kid) {
  bool listed = ForEachOwnChild([&](long pid) {
    if (pid != kid) waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  });
  if (listed) return;
  // Without the list: the child's end is told already, whoever is reaped.
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, kid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == kid)
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Kills the child's group and waits up to wait_ms for it to be gone; those
// that left the group stay (a program a script started and let go).
bool EndGroup(pid_t kid, int wait_ms) {
  for (int waited = 0;; waited += 10) {
    kill(-kid, SIGKILL);
    kill(kid, SIGKILL);
    ReapOthers(kid);
    if (GroupLeft(kid, 0, kid) == 0) return true;
    if (waited >= wait_ms) return false;
    Pause(10);
  }
}

// This process's parent died: everything of the run goes, the group and
// every process that left it (all of them come here), until none is left.
void EndAll(pid_t kid) {
  for (int waited = 0; waited < kGuardEndAllMs; waited += 10) {
    kill(-kid, SIGKILL);
    kill(kid, SIGKILL);
    bool any = false;
    ForEachOwnChild([&](long pid) {
      if (pid == kid) return;
      kill(static_cast<pid_t>(pid), SIGKILL);
      any = true;
    });
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = 0;
    bool children = waitpid(-1, nullptr, WNOHANG) == 0 || errno != ECHILD;
    if (!any && !children && GroupLeft(kid, 0, kid) == 0) return;
    Pause(10);
  }
}

// Reads n bytes; false at the end of the pipe.
bool ReadFull(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Closes every descriptor above the standard streams but those in keep.
void CloseAllBut(int* keep, int count, long open_max) {
  std::sort(keep, keep + count);
  int from = 3;
  for (int i = 0; i <= count; ++i) {
    int to = i < count ? keep[i] - 1 : -1;  // -1: to the end
#ifdef __linux__
    if (to < 0 ? close_range(static_cast<unsigned>(from), ~0U, 0) == 0
               : to < from || close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) {
      if (i < count) from = keep[i] + 1;
      continue;
    }
#endif
    long last = to < 0 ? (open_max < 0 || open_max > 65536 ? 65536 : open_max) - 1 : to;
    for (long fd = from; fd <= last; ++fd) close(static_cast<int>(fd));
    if (i < count) from = keep[i] + 1;
  }
}

// The guardian, after fork: system calls alone. It starts the child, tells
// of its start and end, and does what it is told until the pipe it watches
// ends; then it ends.
[[noreturn]] void Guard(const int in[2], const int out[2], const int err[2], int watch, int news, pid_t parent,
                        long open_max, const char* program, const char* argument, const char* work_dir) {
  setpgid(0, 0);  // no terminal's signal is its own
#ifdef __linux__
  prctl(PR_SET_NAME, "kelvane-guard");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Tell(news, kNewsStartFailed, errno);
    _exit(1);
  }
  g_guard_wake = wake[1];
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnGuardSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Tell(news, kNewsStartFailed, errno);
    _exit(1);
  }
  pid_t self = getpid();
  pid_t kid = getppid() == parent ? fork() : -1;
  if (kid == 0) RunChild(in, out, err, report[1], self, open_max, program, argument, work_dir);
  if (kid < 0) {
    Tell(news, kNewsStartFailed, getppid() == parent ? errno : ESRCH);
    _exit(1);
  }
  setpgid(kid, kid);
  close(report[1]);
  int keep[] = {watch, news, wake[0], wake[1], report[0]};
  CloseAllBut(keep, 5, open_max);
  int code = StartFailure(report[0]);
  close(report[0]);
  if (code != 0) {
    waitpid(kid, nullptr, 0);
    Tell(news, kNewsStartFailed, code);
    _exit(0);
  }
  Tell(news, kNewsStarted, kid);
  bool ended_told = false;
  auto tell_end = [&] {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (ended_told || waitid(P_PID, kid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != kid) return;
    Tell(news, kNewsEnded, StatusOf(info));
    ended_told = true;
  };
  for (;;) {
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int ready = poll(fds, 2, kLookAgainMs);
    char drain[64];
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
    tell_end();
    ReapOthers(kid);
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char command = 0;
    ssize_t n = read(watch, &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && command == kGuardEndGroup) {
      int32_t wait_ms = 0;
      if (!ReadFull(watch, &wait_ms, sizeof wait_ms)) wait_ms = 0;
      bool gone = EndGroup(kid, wait_ms);
      while (!ended_told) {
        tell_end();
        if (!ended_told) Pause(1);
      }
      Tell(news, kNewsGroup, gone ? 1 : 0);
      waitpid(kid, nullptr, 0);
      _exit(0);
    }
    if (n == 1 && command == kGuardLetGo) {
      tell_end();
      if (ended_told) waitpid(kid, nullptr, 0);
      _exit(0);
    }
    if (n == 1) continue;
    EndAll(kid);
    _exit(0);
  }
}

// What the guardian told since the last look.
void TakeNews(ChildHandle child) {
  if (child->news < 0) return;
  for (;;) {
    GuardRecord record;
    ssize_t n = read(child->news, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof record)) {
      if (record.kind == kNewsEnded) {
        child->exited = true;
        child->status = record.value;
      }
      continue;
    }
    if (n == 0) {
      // The guardian is gone, and the child with it (it dies with its parent).
      if (!child->exited) {
        child->exited = true;
        child->status = SIGKILL;
      }
      close(child->news);
      child->news = -1;
    }
    return;
  }
}

// Orphans that came to this process (a subreaper) are reaped as they end;
// the guardian too, once it has ended.
void Reap(ChildHandle child) {
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    if (pid == child->guard) child->guard = -1;
  TakeNews(child);
}

void WaitForGuard(ChildHandle child) {
  if (child->guard <= 0) return;
  while (waitpid(child->guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  child->guard = -1;
}

// The boot this machine is in, from /proc.
bool BootId(char* id, size_t size) {
  ssize_t n = ReadSmall("/proc/sys/kernel/random/boot_id", id, size);
  if (n <= 0) return false;
  while (n > 0 && (id[n - 1] == '\n' || id[n - 1] == ' ')) id[--n] = '\0';
  return true;
}

}  // namespace

bool PosixWakeOpen() {
  if (g_wake_pipe[0] >= 0) return true;
  return pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void PosixWake(bool cancel) {
  int saved = errno;
  if (cancel) g_cancel_pending = 1;
  char byte = 0;
  ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

bool PosixPlatform::ChildStart(const char* program, const char* argument, const char* work_dir,
                               ChildHandle* child, std::string* error) {
  if (!ChildSignalsCatch(error)) return false;
  int fds[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int* in = fds;
  int* out = fds + 2;
  int* err = fds + 4;
  int* watch = fds + 6;
  int* news = fds + 8;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(watch, O_CLOEXEC) != 0 || pipe2(news, O_CLOEXEC) != 0) {
    *error = std::string("cannot make pipes: ") + strerror(errno);
    CloseAll(fds, 10);
    return false;
  }
  pid_t parent = getpid();
  long open_max = sysconf(_SC_OPEN_MAX);
  pid_t guard = fork();
  if (guard < 0) {
    *error = std::string("cannot start a process: ") + strerror(errno);
    CloseAll(fds, 10);
    return false;
  }
  if (guard == 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    close(watch[1]);
    close(news[0]);
    Guard(in, out, err, watch[0], news[1], parent, open_max, program, argument, work_dir);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(watch[0]);
  close(news[1]);
  ChildHandle started = new ChildProcessTag;
  started->guard = guard;
  started->in = in[1];
  started->out = out[0];
  started->err = err[0];
  started->watch = watch[1];
  started->news = news[0];
  GuardRecord first = {0, 0};
  bool told = ReadFull(started->news, &first, sizeof first);
  if (!told || first.kind != kNewsStarted) {
    int code = told && first.kind == kNewsStartFailed ? first.value : ECHILD;
    *error = std::string("cannot start ") + program + (*work_dir ? std::string(" in ") + work_dir : "") + ": " +
             strerror(code);
    close(started->watch);
    started->watch = -1;
    WaitForGuard(started);
    ChildClose(started);
    return false;
  }
  started->pid = first.value;
  SetNonBlocking(started->out);
  SetNonBlocking(started->err);
  SetNonBlocking(started->news);
  *child = started;
  return true;
}

uint32_t PosixPlatform::ChildProcessId(ChildHandle child) { return static_cast<uint32_t>(child->pid); }

bool PosixPlatform::ChildMark(ChildHandle child, ProcessMark* mark) {
  ProcStat stat;
  char boot[64];
  if (child->pid <= 0 || !BootId(boot, sizeof boot) || !ReadStat(child->pid, &stat)) return false;
  mark->id = static_cast<uint64_t>(child->pid);
  mark->start = std::string(boot) + ":" + std::to_string(stat.start) + ":" + std::to_string(stat.session);
  // The guardian too, which ends the run when this process dies: a recovery
  // waits for it to be done.
  ProcStat guard;
  if (child->guard > 0 && ReadStat(child->guard, &guard))
    mark->start += ":" + std::to_string(child->guard) + ":" + std::to_string(guard.start);
  return true;
}

int PosixPlatform::MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) {
  left->clear();
  // boot:start:session
  size_t first = mark.start.find(':');
  size_t second = first == std::string::npos ? std::string::npos : mark.start.find(':', first + 1);
  if (mark.id == 0 || mark.id > 0x7fffffff || second == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  char boot[64];
  if (!BootId(boot, sizeof boot)) return -1;
  // A boot since the mark ended every process of it.
  if (mark.start.compare(0, first, boot) != 0) return 0;
  unsigned long long start = strtoull(mark.start.c_str() + first + 1, nullptr, 10);
  char* rest = nullptr;
  long session = strtol(mark.start.c_str() + second + 1, &rest, 10);
  long group = static_cast<long>(mark.id);
  // A guardian still at its work (ending the run of a front end that died)
  // is let finish first, for a while; then it is one of what is left.
  if (rest && *rest == ':') {
    long guard = strtol(rest + 1, &rest, 10);
    unsigned long long guard_start = rest && *rest == ':' ? strtoull(rest + 1, nullptr, 10) : 0;
    ProcStat stat;
    for (int waited = 0; guard > 0 && ReadStat(guard, &stat) && stat.start == guard_start && stat.state != 'Z';
         waited += 10) {
      if (waited >= kGuardEndAllMs + 1000) {
        if (!end) {
          left->push_back(std::to_string(guard) + " (" + stat.name + ")");
          break;
        }
        kill(static_cast<pid_t>(guard), SIGKILL);
      }
      Pause(10);
    }
  }
  // While the group's number leads a process, it must be the marked one; a
  // number is not given out again while a group of that number lasts.
  ProcStat leader;
  if (ReadStat(group, &leader) && (leader.start != start || leader.session != session)) return 0;
  std::vector<long> members;
  for (int waited = 0;; waited += 10) {
    members.clear();
    ForEachProcess([&](long pid) {
      ProcStat stat;
      if (ReadStat(pid, &stat) && stat.group == group && stat.session == session && stat.state != 'Z')
        members.push_back(pid);
    });
    if (members.empty() || !end) break;
    for (long pid : members) kill(static_cast<pid_t>(pid), SIGKILL);
    if (waited >= wait_ms) break;
    Pause(10);
  }
  for (long pid : members) {
    ProcStat stat;
    ReadStat(pid, &stat);
    left->push_back(std::to_string(pid) + " (" + stat.name + ")");
  }
  return static_cast<int>(members.size());
}

long PosixPlatform::ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) {
  int fd = stream == kChildError ? child->err : child->out;
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

bool PosixPlatform::ChildWrite(ChildHandle child, const char* data, size_t size) {
  while (size > 0 && !child->input_lost) {
    ssize_t n = write(child->in, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      child->input_lost = true;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return !child->input_lost;
}

unsigned PosixPlatform::ChildWait(ChildHandle child, unsigned streams, int timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? -1 : MonotonicMilliseconds() + timeout_ms;
  for (;;) {
    unsigned seen = 0;
    if (CancelTaken()) seen = kWaitCancel;
    Reap(child);
    if (child->exited) seen |= kWaitChildEnded;
    if (seen) return seen;
    struct pollfd fds[4];
    int count = 0;
    fds[count++] = {g_wake_pipe[0], POLLIN, 0};
    if (child->news >= 0) fds[count++] = {child->news, POLLIN, 0};
    int out_at = -1, err_at = -1;
    if (streams & kChildOutput) {
      out_at = count;
      fds[count++] = {child->out, POLLIN, 0};
    }
    if (streams & kChildError) {
      err_at = count;
      fds[count++] = {child->err, POLLIN, 0};
    }
    // A wake that goes missing (seen once under ThreadSanitizer) costs no
    // more than a look now and then.
    int left = kLookAgainMs;
    if (deadline >= 0) left = static_cast<int>(std::clamp<int64_t>(deadline - MonotonicMilliseconds(), 0, left));
    int ready = poll(fds, count, left);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready == 0 && deadline >= 0 && MonotonicMilliseconds() >= deadline) return 0;
    if (ready == 0) continue;
    WakeDrain();
    const short kReady = POLLIN | POLLHUP | POLLERR;
    if (ready > 0 && out_at >= 0 && (fds[out_at].revents & kReady)) seen |= kWaitOutput;
    if (ready > 0 && err_at >= 0 && (fds[err_at].revents & kReady)) seen |= kWaitError;
    if (!seen) continue;  // woken by a signal or the guardian: the loop's top tells what it was
    if (CancelTaken()) seen |= kWaitCancel;
    Reap(child);
    if (child->exited) seen |= kWaitChildEnded;
    return seen;
  }
}

void PosixPlatform::ChildGather(ChildHandle) {
  struct timespec pause = {0, 1000 * 1000};
  nanosleep(&pause, nullptr);
}

bool PosixPlatform::ChildEnded(ChildHandle child, ChildEnd* end) {
  Reap(child);
  if (!child->exited) return false;
  end->killed = WIFSIGNALED(child->status);
  end->signal = end->killed ? WTERMSIG(child->status) : 0;
  end->code = WIFEXITED(child->status) ? WEXITSTATUS(child->status) : 0;
  return true;
}

// The guardian holds the child unreaped: its numbers are still its own.
void PosixPlatform::ChildKill(ChildHandle child) {
  if (child->pid <= 0 || child->exited || child->guard <= 0) return;
  kill(-child->pid, SIGKILL);
  kill(child->pid, SIGKILL);
}

bool PosixPlatform::ChildEndGroup(ChildHandle child, int wait_ms) {
  if (child->pid <= 0) return true;
  if (child->watch < 0) return GroupLeft(child->pid, 0, -1) == 0;
  char command[1 + sizeof(int32_t)] = {kGuardEndGroup};
  int32_t ms = wait_ms;
  memcpy(command + 1, &ms, sizeof ms);
  bool sent = write(child->watch, command, sizeof command) == static_cast<ssize_t>(sizeof command);
  bool gone = false, told = false;
  int64_t deadline = MonotonicMilliseconds() + wait_ms + 2000;
  while (sent && !told && child->news >= 0) {
    GuardRecord record;
    ssize_t n = read(child->news, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) {
      if (record.kind == kNewsEnded) {
        child->exited = true;
        child->status = record.value;
      }
      if (record.kind == kNewsGroup) {
        told = true;
        gone = record.value == 1;
      }
      continue;
    }
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    int left = static_cast<int>(deadline - MonotonicMilliseconds());
    if (left <= 0) break;
    struct pollfd fd = {child->news, POLLIN, 0};
    poll(&fd, 1, std::min(left, kLookAgainMs));
  }
  close(child->watch);
  child->watch = -1;
  WaitForGuard(child);
  Reap(child);  // what the guardian left, killed, came here
  if (!child->exited) {
    child->exited = true;
    child->status = SIGKILL;
  }
  return told ? gone : GroupLeft(child->pid, 0, -1) == 0;
}

void PosixPlatform::ChildClose(ChildHandle child) {
  if (!child) return;
  if (child->watch >= 0) {
    char command = kGuardLetGo;
    ssize_t ignored = write(child->watch, &command, 1);
    (void)ignored;
    close(child->watch);
    child->watch = -1;
  }
  WaitForGuard(child);
  for (int fd : {child->in, child->out, child->err, child->news})
    if (fd >= 0) close(fd);
  delete child;
}

int PosixPlatform::InputWait() {
  for (;;) {
    if (CancelTaken()) return 0;
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    int count = g_wake_pipe[0] >= 0 ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents) return CancelTaken() ? 0 : 1;
    // A child's end only wakes it: that is seen by the caller's next turn.
    if (count > 1 && fds[1].revents) WakeDrain();
  }
}

void PosixPlatform::CancelRequestsHold() {
  sigset_t set;
  CancelSignals(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

int64_t PosixPlatform::MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool PosixPlatform::LocalTimeNow(LocalTime* now) {
  struct timespec clock;
  struct tm local;
  if (clock_gettime(CLOCK_REALTIME, &clock) != 0 || !localtime_r(&clock.tv_sec, &local)) return false;
  *now = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(clock.tv_nsec / 1000000)};
  return true;
}
