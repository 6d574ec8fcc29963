// The service manager stand-in on POSIX hosts: the host's service manager
// through systemctl (KELVANE_SYSTEMCTL, default "systemctl", searched on PATH
// when it has no slash). systemctl is started directly with an argument
// vector, never through a shell, so no service name can change what runs.
//   status = systemctl show --property=LoadState,ActiveState -- NAME
//   stop   = systemctl stop --no-block -- NAME
//   start  = systemctl start --no-block -- NAME
// A failing systemctl gives its exit code as the last-error code.
#include "platform/posix/handles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

enum : uint32_t { kErrorInvalidFunction = 1, kErrorInvalidHandle = 6 };

enum { kOutputLimit = 64 * 1024 };

// Runs systemctl with the arguments; its standard output (at most
// kOutputLimit bytes kept) in *output. Returns its exit code, or -1 with the
// last-error code set when it could not be run.
int RunSystemctl(const char* const* arguments, std::string* output) {
  const char* program = getenv("KELVANE_SYSTEMCTL");
  if (!program || !*program) program = "systemctl";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const char* const* a = arguments; *a; ++a) argv.push_back(const_cast<char*>(*a));
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    PosixSetLastError(kErrorInvalidFunction);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its complaints would otherwise interleave with kelvane's diagnostic log.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    PosixSetLastError(kErrorFileNotFound);
    return -1;
  }
  output->clear();
  char buffer[4096];
  while (true) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kOutputLimit - output->size();
    output->append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  close(out[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      PosixSetLastError(kErrorInvalidFunction);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The value of "NAME=value" among the lines of the output.
std::string Property(const std::string& output, const char* name) {
  std::string key = std::string(name) + "=";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (output.compare(start, key.size(), key) == 0) return output.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return std::string();
}

// The unit's load and active state; false with the last-error code set when
// systemctl could not tell.
bool ShowService(const std::string& name, std::string* load_state, std::string* active_state) {
  const char* arguments[] = {"show", "--property=LoadState,ActiveState", "--", name.c_str(), nullptr};
  std::string output;
  int code = RunSystemctl(arguments, &output);
  if (code < 0) return false;
  if (code != 0) {
    PosixSetLastError(static_cast<uint32_t>(code));
    return false;
  }
  *load_state = Property(output, "LoadState");
  *active_state = Property(output, "ActiveState");
  if (active_state->empty()) {
    PosixSetLastError(kErrorInvalidFunction);
    return false;
  }
  return true;
}

uint32_t StateOf(const std::string& active_state) {
  if (active_state == "active" || active_state == "reloading") return kServiceRunning;
  if (active_state == "activating") return kServiceStartPending;
  if (active_state == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

bool ServiceState(PlatformHandle service, uint32_t* state, std::string* name) {
  PosixHandle* handle = PosixHandleFind(service, PosixHandle::kService);
  if (!handle) {
    PosixSetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string load_state, active_state;
  if (!ShowService(handle->name, &load_state, &active_state)) return false;
  *state = StateOf(active_state);
  *name = handle->name;
  return true;
}

// Runs "systemctl VERB --no-block -- NAME"; false with its exit code as the
// last-error code when it fails.
bool ControlService(const char* verb, const std::string& name) {
  const char* arguments[] = {verb, "--no-block", "--", name.c_str(), nullptr};
  std::string output;
  int code = RunSystemctl(arguments, &output);
  if (code < 0) return false;
  if (code != 0) {
    PosixSetLastError(static_cast<uint32_t>(code));
    return false;
  }
  return true;
}

}  // namespace

PlatformHandle PosixPlatform::ServiceManagerOpen(bool) { return PosixHandleNew(PosixHandle::kServiceManager, ""); }

PlatformHandle PosixPlatform::ServiceOpen(PlatformHandle manager, const char* name, bool) {
  if (!PosixHandleFind(manager, PosixHandle::kServiceManager)) {
    PosixSetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  std::string service(name ? name : "");
  std::string load_state, active_state;
  if (!ShowService(service, &load_state, &active_state)) return nullptr;
  if (load_state == "not-found") {
    PosixSetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  return PosixHandleNew(PosixHandle::kService, service);
}

bool PosixPlatform::ServiceQueryState(PlatformHandle service, uint32_t* state) {
  std::string name;
  return ServiceState(service, state, &name);
}

bool PosixPlatform::ServiceControlStop(PlatformHandle service) {
  uint32_t state;
  std::string name;
  if (!ServiceState(service, &state, &name)) return false;
  if (state == kServiceStopped) {
    PosixSetLastError(kErrorServiceNotActive);
    return false;
  }
  return ControlService("stop", name);
}

bool PosixPlatform::ServiceStart(PlatformHandle service) {
  uint32_t state;
  std::string name;
  if (!ServiceState(service, &state, &name)) return false;
  if (state == kServiceRunning || state == kServiceStartPending) {
    PosixSetLastError(kErrorServiceAlreadyRunning);
    return false;
  }
  return ControlService("start", name);
}

void PosixPlatform::ServiceClose(PlatformHandle handle) {
  PosixHandleClose(handle, PosixHandle::kService);
  PosixHandleClose(handle, PosixHandle::kServiceManager);
}
