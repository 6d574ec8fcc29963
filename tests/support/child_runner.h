// Programs run as children by whole-run tests: their standard streams on
// pipes, a watchdog that kills a child's process group at its deadline and
// fails the test, and the reading of a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

using Clock = std::chrono::steady_clock;

// The runners' safety net: a child that has not ended by its deadline is
// killed with its process group (what it started goes too), and the test
// fails saying so instead of hanging.
struct Watchdog {
  pid_t pid = -1;  // leads its own process group
  std::string what;
  int limit_ms = 0;
  Clock::time_point deadline;
  bool fired = false;
};

inline Watchdog WatchdogFor(pid_t pid, const std::string& what, int limit_ms) {
  return {pid, what, limit_ms, Clock::now() + std::chrono::milliseconds(limit_ms), false};
}

inline int RemainingMs(const Watchdog& dog) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dog.deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

inline void Fire(Watchdog* dog) {
  if (dog->fired || dog->pid <= 0) return;
  dog->fired = true;
  kill(-dog->pid, SIGKILL);
  kill(dog->pid, SIGKILL);
  ADD_FAILURE() << dog->what << " did not finish within " << dog->limit_ms << " ms; it was killed with its process group";
}

// The child's wait status; the watchdog fires at the deadline.
inline int WaitForExit(Watchdog* dog) {
  int status = 0;
  for (;;) {
    pid_t got = waitpid(dog->pid, &status, dog->fired ? 0 : WNOHANG);
    if (got == dog->pid) return status;
    if (got < 0 && errno != EINTR) return status;
    if (got == 0 && RemainingMs(*dog) == 0) Fire(dog);
    if (got == 0) poll(nullptr, 0, 5);
  }
}

// How a child is started.
struct Launch {
  std::string input{};  // written to its standard input at the start
  std::string cwd{};
  std::vector<std::string> env{};  // added to the inherited environment
  int timeout_ms = 60000;
  rlim_t file_size_limit = RLIM_INFINITY;  // writes beyond it fail with EFBIG
};

// A child with its three standard streams on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;
  Watchdog watchdog;
};

// In the child, after fork.
[[noreturn]] inline void Exec(const int in[2], const int out[2], const int err[2], const Launch& launch,
                       const std::vector<char*>& argv, const std::vector<char*>& envp) {
  setpgid(0, 0);
  dup2(in[0], 0);
  dup2(out[1], 1);
  dup2(err[1], 2);
  if (launch.file_size_limit != RLIM_INFINITY) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of killing
    struct rlimit limit = {launch.file_size_limit, launch.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

inline Child Start(const std::vector<std::string>& args, const Launch& launch = {}) {
  Child child;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes: " << strerror(errno);
    return child;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  for (const std::string& setting : launch.env) environment.push_back(setting);
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) Exec(in, out, err, launch, argv, envp);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start a process: " << strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return child;
  }
  setpgid(pid, pid);  // also here, so that the watchdog cannot come before the child's own call
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  child.watchdog = WatchdogFor(pid, args[0] + (args.size() > 1 ? " ... " + args.back() : ""), launch.timeout_ms);
  return child;
}

inline void WriteInput(Child* child, const std::string& text) {
  if (child->in < 0) return;
  ssize_t ignored = write(child->in, text.data(), text.size());
  (void)ignored;
}

inline void CloseInput(Child* child) {
  if (child->in >= 0) close(child->in);
  child->in = -1;
}

inline void CloseOutput(Child* child) {
  for (int* fd : {&child->out, &child->err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Reads both streams until the child's output holds marker or both end.
inline bool ReadUntil(Child* child, const std::string& marker) {
  while (child->out >= 0 || child->err >= 0) {
    if (!marker.empty() && child->out_text.find(marker) != std::string::npos) return true;
    struct pollfd fds[2];
    int count = 0;
    if (child->out >= 0) fds[count++] = {child->out, POLLIN, 0};
    if (child->err >= 0) fds[count++] = {child->err, POLLIN, 0};
    int ready = poll(fds, count, RemainingMs(child->watchdog));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) Fire(&child->watchdog);
      CloseOutput(child);
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      bool is_out = fds[i].fd == child->out;
      if (n <= 0) {
        close(fds[i].fd);
        (is_out ? child->out : child->err) = -1;
      } else {
        (is_out ? child->out_text : child->err_text).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  return !marker.empty() && child->out_text.find(marker) != std::string::npos;
}

// Writes a line to the fifo that the child waits on, once it opens it.
inline bool TellThroughFifo(const std::string& fifo, Child* child) {
  for (;;) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      bool written = write(fd, "go\n", 3) == 3;
      close(fd);
      return written;
    }
    if (errno != ENXIO) return false;  // ENXIO: no reader yet
    if (RemainingMs(child->watchdog) == 0) {
      Fire(&child->watchdog);
      return false;
    }
    poll(nullptr, 0, 5);
  }
}

inline int Wait(Child* child) {
  CloseInput(child);
  if (child->pid < 0) return -1;
  ReadUntil(child, "");
  int status = WaitForExit(&child->watchdog);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// What the program on the terminal shows until it closes it (or is killed).
inline std::string ReadTerminal(int terminal, Watchdog* watchdog) {
  std::string shown;
  for (;;) {
    struct pollfd fd = {terminal, POLLIN, 0};
    int ready = poll(&fd, 1, RemainingMs(*watchdog));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Fire(watchdog);
    if (ready <= 0) return shown;
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return shown;  // EIO once the terminal is closed on the other side
    shown.append(buffer, static_cast<size_t>(n));
  }
}

struct Result {
  int code = -1;
  std::string out, err;
};

inline Result RunProgram(const std::vector<std::string>& args, const Launch& launch = {}) {
  Child child = Start(args, launch);
  WriteInput(&child, launch.input);
  Result result;
  result.code = Wait(&child);
  result.out = child.out_text;
  result.err = child.err_text;
  return result;
}
