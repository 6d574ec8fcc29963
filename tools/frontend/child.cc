// The child process and its pipes.
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

namespace {

// How long the rest of a killed group may take to be gone.
const int kGroupEndMs = 3000;

const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_child_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_cancel_signal = 0;

void OnChildSignal(int) {
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(g_child_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void OnCancelSignal(int number) {
  if (!g_cancel_signal) g_cancel_signal = number;
  OnChildSignal(number);
}

void CancelSignals(sigset_t* set) {
  sigemptyset(set);
  for (int number : kCancelSignals) sigaddset(set, number);
}

void ReportErrno(int fd, int code) {
  ssize_t ignored = write(fd, &code, sizeof code);
  (void)ignored;
}

// In the child, after fork: only async-signal-safe calls. An errno that
// stops it is written to report.
[[noreturn]] void RunChild(const int in[2], const int out[2], const int err[2], int report, pid_t parent,
                           const std::string& program, const std::string& argument,
                           const std::string& work_dir) {
  setpgid(0, 0);
#ifdef __linux__
  // A kelvane that outlived a killed front end would change files that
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
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) {
    ReportErrno(report, errno);
    _exit(127);
  }
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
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

void WaitFor(ChildProcess* child) {
  while (waitpid(child->pid, &child->status, 0) < 0 && errno == EINTR) {
  }
  child->exited = true;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

bool ChildSignalsCatch(std::string* error) {
  if (pipe2(g_child_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnChildSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // No call is cut short: a question at the terminal waits on the pipe too.
  action.sa_handler = OnCancelSignal;
  action.sa_flags = SA_RESTART;
  for (int number : kCancelSignals) sigaction(number, &action, nullptr);
#ifdef __linux__
  // The scripts of a killed kelvane come to the front end, which reaps them
  // and so can see its group end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  return true;
}

int ChildSignalFd() { return g_child_signal_pipe[0]; }

int ChildCancelSignal() { return g_cancel_signal; }

void ChildSignalsHold() {
  sigset_t set;
  CancelSignals(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ChildSignalsDrain() {
  char drain[64];
  while (read(g_child_signal_pipe[0], drain, sizeof drain) > 0) {
  }
}

bool ChildStart(const std::string& program, const std::string& argument, const std::string& work_dir,
                ChildProcess* child, std::string* error) {
  int in[2], out[2], err[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make pipes: ") + strerror(errno);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a process: ") + strerror(errno);
    return false;
  }
  if (pid == 0) RunChild(in, out, err, report[1], parent, program, argument, work_dir);
  setpgid(pid, pid);  // here too, so that no kill can come before the child's own call
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  child->pid = pid;
  child->in = in[1];
  child->out = out[0];
  child->err = err[0];
  int code = StartFailure(report[0]);
  close(report[0]);
  if (code != 0) {
    *error = "cannot start " + program + (work_dir.empty() ? "" : " in " + work_dir) + ": " + strerror(code);
    WaitFor(child);
    return false;
  }
  SetNonBlocking(child->out);
  SetNonBlocking(child->err);
  return true;
}

ssize_t ChildRead(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

bool ChildWrite(ChildProcess* child, const std::string& data) {
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0 && !child->input_lost) {
    ssize_t n = write(child->in, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      child->input_lost = true;
      break;
    }
    next += n;
    left -= static_cast<size_t>(n);
  }
  return !child->input_lost;
}

void ChildCheck(ChildProcess* child) {
  // Orphans of the run come to this process (a subreaper) and are reaped
  // here as they end: a stopped service must not linger as a zombie.
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid != child->pid) continue;
    child->exited = true;
    child->status = status;
  }
}

void ChildKill(ChildProcess* child) {
  if (child->pid <= 0 || child->exited) return;
  kill(-child->pid, SIGKILL);
  kill(child->pid, SIGKILL);
}

void ChildKillAndWait(ChildProcess* child) {
  ChildKill(child);
  WaitFor(child);
}

bool ChildEndGroup(ChildProcess* child) {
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
    if (waited >= kGroupEndMs) return false;
    poll(nullptr, 0, 10);
  }
}

void ChildClose(ChildProcess* child) {
  for (int* fd : {&child->in, &child->out, &child->err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

