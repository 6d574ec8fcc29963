// Runs a program to its end with its output captured, for whole-run tests
// on POSIX hosts. A program that has not ended by the deadline is killed
// with its process group, and the test fails saying so.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

struct RunResult {
  int code = -1;  // the exit code, or 128 + the signal
  std::string out, err;
};

struct RunOptions {
  std::vector<std::string> env{};  // added to the inherited environment
  std::string cwd{};
  int timeout_ms = 60000;
  // Started in place of args[0], which the program then sees as its name.
  std::string program{};
  // The environment is env alone, nothing inherited.
  bool clean_env = false;
};

inline RunResult RunProgram(const std::vector<std::string>& args, const RunOptions& options = {}) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes: " << strerror(errno);
    return result;
  }
  std::vector<std::string> environment;
  if (!options.clean_env)
    for (char** e = environ; *e; ++e) environment.push_back(*e);
  environment.insert(environment.end(), options.env.begin(), options.env.end());
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(options.program.empty() ? argv[0] : options.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << strerror(errno);
    close(out[0]);
    close(err[0]);
    return result;
  }
  setpgid(pid, pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  int fds[2] = {out[0], err[0]};
  std::string* texts[2] = {&result.out, &result.err};
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd polled[2];
    int count = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polled[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = poll(polled, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    for (int k = 0; k < count; ++k) {
      if (!polled[k].revents) continue;
      char buffer[4096];
      ssize_t n = read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[which[k]]->append(buffer, static_cast<size_t>(n));
      } else {
        close(polled[k].fd);
        fds[which[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << args[0] << " did not end within " << options.timeout_ms << " ms and was killed";
  result.code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}
