// kelvane-sample-server.exe: the sample product on Windows.
//
// While it runs it holds its lock, the named event by which an installer
// finds it and asks it to stop: setting the event ends the server. It runs
// as an application in a console, or as a service that the service manager
// starts (registered with sc create, its command line ending in --service).
//
//   kelvane-sample-server --version        prints the product version
//   kelvane-sample-server [--lock NAME] [--log FILE]
//   kelvane-sample-server --service [--lock NAME] [--log FILE]
//
// A service runs in a session of its own, so it holds its event as
// Global\NAME, where an installer in the administrator's session finds it.
#include <windows.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kVersion[] = "7.1.0.3";
const char kDefaultLock[] = "KelvaneSampleServer";

std::string g_lock_name = kDefaultLock;
std::string g_log_file;
HANDLE g_stop = nullptr;  // set by a service stop or by Ctrl-C
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status = {};
int g_service_result = 0;

// A line to standard output, or to the log file when one is given (a
// service has no console).
void Say(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[1024];
  int used = snprintf(text, sizeof text, "%02u:%02u:%02u sample-server[%lu]: ", now.wHour, now.wMinute, now.wSecond,
                      GetCurrentProcessId());
  va_list args;
  va_start(args, format);
  vsnprintf(text + used, sizeof text - used, format, args);
  va_end(args);
  FILE* out = g_log_file.empty() ? stdout : fopen(g_log_file.c_str(), "a");
  if (!out) return;
  fprintf(out, "%s\n", text);
  if (out == stdout)
    fflush(out);
  else
    fclose(out);
}

// Holds the lock until it is set or the stop event is; 0 when asked to stop
// through either, 1 when the lock cannot be held.
int Serve(const std::string& event_name) {
  HANDLE lock = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  if (!lock) {
    Say("cannot hold the lock %s: error %lu", event_name.c_str(), GetLastError());
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    Say("the lock %s is held by another instance", event_name.c_str());
    CloseHandle(lock);
    return 1;
  }
  Say("version %s running; lock %s", kVersion, event_name.c_str());
  HANDLE waits[2] = {lock, g_stop};
  DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (woken == WAIT_OBJECT_0)
    Say("stop requested through the lock: shutting down");
  else
    Say("stopped");
  CloseHandle(lock);
  return 0;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

void Report(DWORD state, DWORD exit_code = NO_ERROR) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 3000 : 0;
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  // An own-process service: the service manager ignores the name.
  g_status_handle = RegisterServiceCtrlHandlerExA("", OnServiceControl, nullptr);
  if (!g_status_handle) {
    g_service_result = 1;
    return;
  }
  Report(SERVICE_START_PENDING);
  // Running once the lock is held: an installer that sees the service run
  // finds its lock too. The service's own default rights would let an
  // administrator only look at the event, not set it: SYSTEM and the
  // administrators get all of it (EVENT_ALL_ACCESS, 0x1F0003).
  std::string event_name = "Global\\" + g_lock_name;
  SECURITY_ATTRIBUTES rights = {sizeof rights, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x1f0003;;;SY)(A;;0x1f0003;;;BA)", SDDL_REVISION_1,
                                                            &rights.lpSecurityDescriptor, nullptr)) {
    Say("cannot make the lock's rights: error %lu", GetLastError());
    g_service_result = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  HANDLE lock = CreateEventA(&rights, TRUE, FALSE, event_name.c_str());
  DWORD error = GetLastError();
  LocalFree(rights.lpSecurityDescriptor);
  if (!lock || error == ERROR_ALREADY_EXISTS) {
    Say("cannot hold the lock %s: error %lu", event_name.c_str(), lock ? ERROR_ALREADY_EXISTS : error);
    if (lock) CloseHandle(lock);
    g_service_result = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(SERVICE_RUNNING);
  Say("version %s running as a service; lock %s", kVersion, event_name.c_str());
  HANDLE waits[2] = {lock, g_stop};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0)
    Say("stop requested through the lock: shutting down");
  else
    Say("service stopped");
  CloseHandle(lock);
  Report(SERVICE_STOPPED);
}

int Usage() {
  fprintf(stderr,
          "Usage: kelvane-sample-server --version\n"
          "       kelvane-sample-server [--service] [--lock NAME] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      printf("%s\n", kVersion);
      return 0;
    }
    if (arg == "--service") {
      service = true;
    } else if ((arg == "--lock" || arg == "--log") && i + 1 < argc) {
      (arg == "--lock" ? g_lock_name : g_log_file) = argv[++i];
    } else {
      return Usage();
    }
  }
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop) return 1;
  if (service) {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(""), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
      fprintf(stderr, "kelvane-sample-server: --service is for the service manager to start (error %lu)\n",
              GetLastError());
      return 1;
    }
    return g_service_result;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return Serve(g_lock_name);
}
