// A program run as a real process, with no input, its two output streams
// caught whole (POSIX).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

struct Outcome {
  int exit_code = -1;  // -1: not started, or ended by a signal
  std::string out;
  std::string err;
};

// Runs program with args (args[0] included) and the environment given.
inline Outcome RunProgram(const char* program, const std::vector<std::string>& args, char** env = environ) {
  TempDir dir;
  std::string out = dir / "out", err = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  Outcome outcome;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), env) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadBytes(out);
  outcome.err = ReadBytes(err);
  return outcome;
}
