// A child process on pipes, and the waits that its end and the cancel
// requests wake, on POSIX hosts. SIGCHLD and the cancel requests each write a
// byte to one self-pipe; a wait polls it beside what it waits for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "platform/posix/posix.h"

struct ChildProcessTag {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  bool input_lost = false;  // a write failed: the child no longer reads
  bool exited = false;
  int status = 0;  // as waitpid gives it, once exited
};

namespace {

const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long a wait goes without looking whether the child has ended.
const int kLookAgainMs = 100;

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
  // The scripts of a killed child come to this process, which reaps them
  // and so can see its group end.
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
  // A child that outlived a killed parent would change files that nobody
  // records any more.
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

void WaitFor(ChildHandle child) {
  while (waitpid(child->pid, &child->status, 0) < 0 && errno == EINTR) {
  }
  child->exited = true;
}

// Orphans of the child's group come to this process (a subreaper) and are
// reaped here as they end: a stopped service must not linger as a zombie.
void Reap(ChildHandle child) {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid != child->pid) continue;
    child->exited = true;
    child->status = status;
  }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseAll(int* fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i] >= 0) close(fds[i]);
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
  int fds[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int* in = fds;
  int* out = fds + 2;
  int* err = fds + 4;
  int* report = fds + 6;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make pipes: ") + strerror(errno);
    CloseAll(fds, 8);
    return false;
  }
  pid_t parent = getpid();
  long open_max = sysconf(_SC_OPEN_MAX);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a process: ") + strerror(errno);
    CloseAll(fds, 8);
    return false;
  }
  if (pid == 0) RunChild(in, out, err, report[1], parent, open_max, program, argument, work_dir);
  setpgid(pid, pid);  // here too, so that no kill can come before the child's own call
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  ChildHandle started = new ChildProcessTag;
  started->pid = pid;
  started->in = in[1];
  started->out = out[0];
  started->err = err[0];
  int code = StartFailure(report[0]);
  close(report[0]);
  if (code != 0) {
    *error = std::string("cannot start ") + program + (*work_dir ? std::string(" in ") + work_dir : "") + ": " +
             strerror(code);
    WaitFor(started);
    ChildClose(started);
    return false;
  }
  SetNonBlocking(started->out);
  SetNonBlocking(started->err);
  *child = started;
  return true;
}

uint32_t PosixPlatform::ChildProcessId(ChildHandle child) { return static_cast<uint32_t>(child->pid); }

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
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {g_wake_pipe[0], POLLIN, 0};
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
    if (!seen) continue;  // woken by a signal: the loop's top tells what it was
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

void PosixPlatform::ChildKill(ChildHandle child) {
  if (child->pid <= 0 || child->exited) return;
  kill(-child->pid, SIGKILL);
  kill(child->pid, SIGKILL);
}

bool PosixPlatform::ChildEndGroup(ChildHandle child, int wait_ms) {
  if (child->pid <= 0) return true;
  kill(-child->pid, SIGKILL);
  if (!child->exited) {
    kill(child->pid, SIGKILL);
    WaitFor(child);
  }
  for (int waited = 0;; waited += 10) {
    // Orphans of the group were given to this process to reap.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (kill(-child->pid, 0) != 0 && errno == ESRCH) return true;
    if (waited >= wait_ms) return false;
    poll(nullptr, 0, 10);
  }
}

void PosixPlatform::ChildClose(ChildHandle child) {
  if (!child) return;
  for (int fd : {child->in, child->out, child->err})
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
