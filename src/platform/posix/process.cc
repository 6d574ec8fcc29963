// Child processes on POSIX hosts. A Windows command line is split by the
// Windows rules and its program started directly with posix_spawn, never
// through a shell: no text of a spec file or of the front end can change what
// runs beyond naming the program and its arguments.
#include "platform/posix/posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

extern char** environ;

namespace {

struct SpawnCommand {
  std::string program;            // the host path to execute
  std::vector<std::string> args;  // args[0] is the program as mapped
  std::vector<char*> argv;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// As execvp looks a name up, but without its fallback of handing a file that
// is not an executable to the shell. A hit in a relative PATH entry is made
// absolute, since the child resolves it after changing its directory.
bool FindOnPath(const std::string& name, std::string* found) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (true) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) {
      if (candidate[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        candidate = std::string(cwd) + "/" + candidate;
      }
      *found = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The program is mapped as a path; the arguments go to the child as written.
bool PrepareCommand(const char* command_line, SpawnCommand* command) {
  command->args = CommandLineSplit(command_line);
  if (command->args.empty() || command->args[0].empty()) {
    errno = ENOENT;
    return false;
  }
  command->args[0] = PosixHostPath(command->args[0].c_str());
  const std::string& name = command->args[0];
  if (name.find('/') == std::string::npos) {
    if (!FindOnPath(name, &command->program)) {
      errno = ENOENT;
      return false;
    }
  } else {
    command->program = name;
  }
  for (std::string& arg : command->args) command->argv.push_back(arg.data());
  command->argv.push_back(nullptr);
  return true;
}

// Returns 0 or an errno value. Buffered text of kelvane's own goes out first,
// so that it is not overtaken by what the child writes to the same streams.
int Spawn(const SpawnCommand& command, posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes,
          pid_t* pid) {
  fflush(stdout);
  fflush(stderr);
  return posix_spawn(pid, command.program.c_str(), actions, attributes, command.argv.data(), environ);
}

// A child ended by a signal gives 128 plus the signal's number, so that it
// never counts as a success. When the status cannot be read the exit code
// stays 0, as on Windows when GetExitCodeProcess fails.
uint32_t WaitForExit(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return 0;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace

// There are no console windows to suppress here, so no_window changes nothing.
bool PosixPlatform::StartAndWait(const char* command_line, const char* work_dir, bool, uint32_t* exit_code) {
  SpawnCommand command;
  if (!PrepareCommand(command_line, &command)) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir;
  if (work_dir) {
    dir = PosixHostPath(work_dir);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  pid_t pid;
  int error = Spawn(command, &actions, nullptr, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return false;
  }
  *exit_code = WaitForExit(pid);
  return true;
}

// Windows hands a detached process none of kelvane's handles. Here its
// standard streams are /dev/null, every other descriptor is closed, and it
// gets a session of its own, so that it neither reads the front end's
// answers, nor writes into the dialogue, nor keeps kelvane's pipes open
// after kelvane has ended.
bool PosixPlatform::StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) {
  SpawnCommand command;
  if (!PrepareCommand(command_line, &command)) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string dir;
  if (work_dir) {
    dir = PosixHostPath(work_dir);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  int error = Spawn(command, &actions, &attributes, &pid);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return false;
  }
  *process_id = static_cast<uint32_t>(pid);
  return true;
}

// The child's standard output is a pipe; its other streams are kelvane's.
// After the first line the pipe is closed before the wait, so a child that
// writes more gets a broken pipe instead of blocking on a full one.
int PosixPlatform::CommandFirstLine(const char* command_line, char* line, int size, int* error) {
  SpawnCommand command;
  if (!PrepareCommand(command_line, &command)) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int spawn_error = Spawn(command, &actions, nullptr, &pid);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    errno = spawn_error;
    return -1;
  }
  FILE* output = fdopen(fds[0], "r");
  if (!output) {
    int open_error = errno;
    close(fds[0]);
    WaitForExit(pid);
    *error = open_error;
    return 0;
  }
  errno = 0;
  char* read = fgets(line, size, output);
  int read_error = errno;
  fclose(output);
  WaitForExit(pid);
  if (!read) {
    *error = read_error;
    return 0;
  }
  return 1;
}

// In steps of at most a second: the microseconds of a long pause would not
// fit in useconds_t.
void PosixPlatform::Sleep(uint32_t milliseconds) {
  while (milliseconds > 0) {
    uint32_t step = milliseconds < 1000 ? milliseconds : 1000;
    usleep(static_cast<useconds_t>(step) * 1000);
    milliseconds -= step;
  }
}
