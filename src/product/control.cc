#include "product/control.h"

#include <cstdio>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "platform/limits.h"

namespace {

enum {
  kGlobalNameSize = 1024,
  kStopTimeoutSeconds = 60,
  kPauseMs = 500,  // between lock signals, stop polls, re-checks and start polls
  kStopRechecks = 3,
  kStartRetryPauseMs = 5000,
  // At kPauseMs each, 1800 polls wait 900 seconds, or 15 minutes, for a service to leave
  // start-pending.
  kStartPolls = 1800,
  kRunServicesValueSize = 256,
};

const char kRunServicesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";

// GetVersion sets the top bit on the Windows 9x family and leaves it clear on NT-based systems.
bool IsWindows9x() { return (Plat().GetVersion() & 0x80000000u) != 0; }

// Turns a timeout into a number of 500 ms rounds: 60 seconds give 60 * 1000 / 500 = 120. The
// product is computed in int, so timeouts above 2147483 seconds would overflow.
int SignalCount(int timeout_seconds) { return timeout_seconds * 1000 / kPauseMs; }

// Missing rights are told apart from a service that is not there, so that
// the user can be asked to change to a user who has them.
int OpenFailure(uint32_t error) { return error == kErrorAccessDenied ? -1 : 0; }

int StopThroughManager(const char* service, int timeout_seconds) {
  LogFunction hook = ServiceLogHook();
  PlatformHandle manager = Plat().ServiceManagerOpen(true);
  if (!manager) {
    uint32_t error = Plat().GetLastError();
    hook("ServiceStop: Failed to open SCM: %lu\n", static_cast<unsigned long>(error));
    return OpenFailure(error);
  }
  PlatformHandle handle = Plat().ServiceOpen(manager, service, true);
  if (!handle) {
    uint32_t error = Plat().GetLastError();
    hook("ServiceStop: Failed to open service %s: %lu\n", service, static_cast<unsigned long>(error));
    Plat().ServiceClose(manager);
    return OpenFailure(error);
  }
  int result;
  if (Plat().ServiceControlStop(handle)) {
    // Looked at before the first pause: a service that stopped at once
    // costs none. A look that fails leaves the polls as they are.
    uint32_t state = 0;
    if (!Plat().ServiceQueryState(handle, &state)) state = 0;
    int polls = SignalCount(timeout_seconds);
    for (int poll = 0; poll < polls && state != kServiceStopped; ++poll) {
      Plat().Sleep(kPauseMs);
      if (!Plat().ServiceQueryState(handle, &state)) {
        state = kServiceStopPending;
        break;
      }
    }
    result = state == kServiceStopped ? 1 : 0;
  } else {
    uint32_t error = Plat().GetLastError();
    if (error == kErrorServiceNotActive) {
      hook("ServiceStop: Service is already stopped.\n");
      result = 1;
    } else {
      hook("ServiceStop: Failed to stop due to error %lu\n", static_cast<unsigned long>(error));
      result = 0;
    }
  }
  Plat().ServiceClose(handle);
  Plat().ServiceClose(manager);
  return result;
}

// Returns 1 once the process has been created; it does not wait for the service to become ready.
int StartFromRunServices(const char* service) {
  LogFunction hook = ServiceLogHook();
  RegistryKey key;
  if (Plat().RegistryOpen(kRegistryLocalMachine, kRunServicesKey, &key) != 0) {
    hook("Failed to open RunServices registry key.\n");
    return 0;
  }
  int result = 0;
  char command[kRunServicesValueSize] = {};
  uint32_t type = 0;
  // One byte is held back for the terminator written after the query, since registry string data
  // need not end in a null.
  uint32_t size = kRunServicesValueSize - 1;
  long queried = Plat().RegistryQueryValue(key, service, &type, reinterpret_cast<unsigned char*>(command), &size);
  command[kRunServicesValueSize - 1] = '\0';
  if (queried != 0) {
    hook("Failed to query RunServices value `%s'. Is the service registered?\n", service);
  } else {
    char system_dir[kPathBufferSize] = {};
    // An empty string marks a failed lookup and makes the launch below receive nullptr instead of
    // a directory.
    if (!Plat().GetSystemDirectory(system_dir, sizeof system_dir)) system_dir[0] = '\0';
    hook("Windows system directory is: %s\n", system_dir);
    hook("Got service path for %s: %s\n", service, command);
    uint32_t process_id = 0;
    if (Plat().StartDetached(command, system_dir[0] ? system_dir : nullptr, &process_id)) {
      hook("Service started: PID %lu\n", static_cast<unsigned long>(process_id));
      result = 1;
    } else {
      hook("CreateProcess failed to start service. Error %#x\n", static_cast<unsigned>(Plat().GetLastError()));
    }
  }
  Plat().RegistryClose(key);
  return result;
}

int StartThroughManager(const char* service) {
  LogFunction hook = ServiceLogHook();
  PlatformHandle manager = Plat().ServiceManagerOpen(true);
  if (!manager) {
    hook("ServiceStart: Failed to open SCM: %lu\n", static_cast<unsigned long>(Plat().GetLastError()));
    return 0;
  }
  PlatformHandle handle = Plat().ServiceOpen(manager, service, true);
  if (!handle) {
    hook("ServiceStart: Failed to open service %s: %lu\n", service,
         static_cast<unsigned long>(Plat().GetLastError()));
    Plat().ServiceClose(manager);
    return 0;
  }
  bool started = Plat().ServiceStart(handle);
  uint32_t start_error = 0;
  if (!started) {
    Plat().Sleep(kStartRetryPauseMs);
    started = Plat().ServiceStart(handle);
    // Only the second attempt's error is kept, and it is read before ServiceQueryState can
    // overwrite it.
    if (!started) start_error = Plat().GetLastError();
  }
  uint32_t state = 0;
  bool queried = Plat().ServiceQueryState(handle, &state);
  int result = 0;
  // The pending state is tested before the start result, so a service that is already coming up is
  // waited for even when both start calls failed.
  if (queried && state == kServiceStartPending) {
    // A query that fails counts as still start-pending.
    for (int poll = 0; poll < kStartPolls; ++poll) {
      if (Plat().ServiceQueryState(handle, &state) && state != kServiceStartPending) {
        result = 1;
        break;
      }
      Plat().Sleep(kPauseMs);
    }
    if (!result) hook("ServiceStart: Timeout waiting for service start.\n");
  } else if (started) {
    // Started and already past start-pending: a started service is a success.
    result = 1;
  } else if (start_error == kErrorServiceAlreadyRunning) {
    hook("ServiceStart: Service is already running.\n");
    result = 1;
  } else {
    hook("ServiceStart: Failed to start due to error %lu\n", static_cast<unsigned long>(start_error));
  }
  Plat().ServiceClose(handle);
  Plat().ServiceClose(manager);
  return result;
}

}  // namespace

// Tries the plain name first, then the same name in the Global namespace, which reaches events
// created in another session. The prefix takes 7 characters, so names up to 1016 fit the buffer
// and longer ones are cut. The caller must close the returned handle.
PlatformHandle LockOpen(uint32_t, int, const char* name) {
  // The platform opens events with full access and never inheritable, which
  // is all that is asked for here.
  PlatformHandle handle = Plat().EventOpen(name);
  if (handle) return handle;
  char global[kGlobalNameSize];
  snprintf(global, sizeof global, "Global\\%s", name);
  return Plat().EventOpen(global);
}

int LockProbe(const char* name) {
  PlatformHandle handle = LockOpen(kEventAllAccess, 0, name);
  if (!handle) return 0;
  Plat().HandleClose(handle);
  return 1;
}

int LockSignalStop(const char* name, int timeout_seconds) {
  int signals = SignalCount(timeout_seconds);
  for (int sent = 0;;) {
    PlatformHandle handle = LockOpen(kEventAllAccess, 0, name);
    if (!handle) return 1;
    Plat().EventSet(handle);
    Plat().HandleClose(handle);
    // After the first signal the lock is looked at before the pause: a
    // product that ends at once costs none.
    if (sent == 0 && !LockProbe(name)) return 1;
    Plat().Sleep(kPauseMs);
    if (++sent >= signals) return 0;
  }
}

int ServiceIsRunning(const char* service, const char* lock) {
  if (IsWindows9x()) return LockProbe(lock);
  PlatformHandle manager = Plat().ServiceManagerOpen(false);
  if (!manager) return OpenFailure(Plat().GetLastError());
  PlatformHandle handle = Plat().ServiceOpen(manager, service, false);
  if (!handle) {
    int result = OpenFailure(Plat().GetLastError());
    Plat().ServiceClose(manager);
    return result;
  }
  uint32_t state = 0;
  // Start-pending and paused services count as running, while stop-pending counts as not running.
  // A failed query gives 0, not -1.
  int running = Plat().ServiceQueryState(handle, &state) && state != kServiceStopped && state != kServiceStopPending;
  Plat().ServiceClose(handle);
  Plat().ServiceClose(manager);
  return running;
}

int ServiceStop(const char* service, const char* lock, int timeout_seconds) {
  LogFunction hook = ServiceLogHook();
  hook("ServiceStop: Stopping %s, timeout=%d sec\n", service, timeout_seconds);
  int result = IsWindows9x() ? LockSignalStop(lock, timeout_seconds) : StopThroughManager(service, timeout_seconds);
  // Looks at the service whatever the stop attempt reported. If it still runs, the re-checks
  // decide: a timed-out stop (0) becomes 1 once the service is seen gone, and a reported success
  // becomes 0 if it is still there after three looks.
  if (ServiceIsRunning(service, lock) == 1) {
    bool stopped = false;
    for (int check = 1; check <= kStopRechecks && !stopped; ++check) {
      Plat().Sleep(kPauseMs);
      // "STop" is verbatim, like every text of the log.
      hook("ServiceSTop: %d Checking if service %s has stopped: ", check, service);
      // Only a service seen not running has stopped; one that may not be
      // looked at has not been seen to.
      stopped = ServiceIsRunning(service, lock) == 0;
      hook("%s\n", stopped ? "True" : "False");
    }
    if (stopped) result = 1;
    else if (result != -1) result = 0;
  }
  hook("ServiceStop: %s\n", result == 1 ? "SUCCESS" : "FAILED");
  return result;
}

int ServiceStart(const char* service) {
  return IsWindows9x() ? StartFromRunServices(service) : StartThroughManager(service);
}

// Returns 2 when rights are missing and 0 otherwise, even if stopping failed; that failure shows
// only in *stopped. Both output flags are written in one direction only, *was_a_service to 1 and
// *stopped to 0, so the caller must initialise them. The lock buffer must be writable, and an
// empty one means there is nothing to do.
int StopProduct(const char* title, const char* service, char* lock, int* was_a_service, int* stopped) {
  while (lock[0]) {
    int running = ServiceIsRunning(service, lock);
    if (running < 0) {
      FrontEndMessage(
          "Insufficient permissions to determine if %s is running. Please change to a user with sufficient "
          "permissions and try again.\n",
          title);
      *stopped = 0;
      return 2;
    }
    int pass_ok = 1;
    if (running) {
      *was_a_service = 1;
      FrontEndMessage("%s is running as a service. Stopping...\n", title);
      int result = ServiceStop(service, lock, kStopTimeoutSeconds);
      if (result < 0) {
        // The line break before ". Installation failed" is verbatim.
        FrontEndMessage(
            "Insufficient permissions to stop %s\n. Installation failed. Please change to a user with "
            "sufficient permissions and try again.\n",
            title);
        *stopped = 0;
        return 2;
      }
      pass_ok = result == 1;
      FrontEndMessage("%s %s.\n", title, pass_ok ? "has stopped" : "failed to stop");
      FrontEndSetVar(kVarRestartService, pass_ok ? "y" : "n");
    } else {
      FrontEndMessage("%s is not running as a service.\n", title);
      LogMessage("Checking for process via lock `%s'\n", lock);
      if (LockProbe(lock)) {
        FrontEndMessage("%s is running as an application. Stopping...\n", title);
        pass_ok = LockSignalStop(lock, kStopTimeoutSeconds);
        FrontEndMessage("%s %s.\n", title, pass_ok ? "has stopped" : "failed to stop");
      }
    }
    if (!pass_ok) *stopped = 0;
    // The lock decides whether the work is done, not the pass result. If a service stopped but an
    // application still holds the lock, the next pass finds no running service and signals the
    // application instead. Clearing the name ends the loop and tells the caller the lock is gone.
    if (!LockProbe(lock)) {
      lock[0] = '\0';
    } else if (!pass_ok) {
      // The installation has failed with this pass; more passes would only
      // keep it waiting a minute each for as long as the lock lives.
      break;
    }
  }
  return 0;
}
