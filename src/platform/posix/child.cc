// A child process on pipes, and the waits that its end and the cancel
// requests wake, on POSIX hosts. SIGCHLD and the cancel requests each write a
// byte to one self-pipe; a wait polls it beside what it waits for.
//
// The child is started by a guardian (guardian.cc): a second process of this
// program (a fork, no new program) that is the child's parent. It holds the
// child's end unreaped, so that neither the child's number nor its group's
// can go to another process while this one may still kill them, tells this
// process of it, and ends the group when asked. When this process dies, even
// by SIGKILL, the pipe the guardian watches closes and it ends the child's
// group at once, and every process of the run that left the group: it is
// their subreaper, so they come to it as their parents end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/posix/guardian.h"
#include "platform/posix/posix.h"
#include "platform/posix/proc.h"

using namespace posix_child;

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

int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_cancel_pending = 0;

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

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseAll(int* fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i] >= 0) close(fds[i]);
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
