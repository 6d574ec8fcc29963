// The guardian, after fork (guardian.h): system calls alone. It starts the
// child, holds its end unreaped, tells this process of it, and ends the
// child's group when asked or when this process dies.
#include "platform/posix/guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/proc.h"

namespace posix_child {

namespace {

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

}  // namespace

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

void Pause(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000L * 1000L};
  nanosleep(&pause, nullptr);
}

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

}  // namespace posix_child
