// The sample product of examples/ as a running process, for whole-run tests
// on POSIX: an application that holds its lock (an abstract socket).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Whether a process holds the named lock, as kelvane's platform opens it.
inline bool LockExists(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un where;
  memset(&where, 0, sizeof where);
  where.sun_family = AF_UNIX;
  std::string address = "kelvane-event:" + name;
  memcpy(where.sun_path + 1, address.data(), address.size());
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + address.size());
  bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&where), length) == 0;
  close(fd);
  return connected;
}

// Started holding its lock; killed when the object goes, if still running.
struct SampleServer {
  explicit SampleServer(const std::string& lock) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {KELVANE_SAMPLE_SERVER_BINARY, "--lock", lock};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid > 0 && !LockExists(lock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SampleServer(const SampleServer&) = delete;
  SampleServer& operator=(const SampleServer&) = delete;
  ~SampleServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // True when the server has ended by itself within a few seconds.
  bool Ended() {
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  pid_t pid = -1;
};
