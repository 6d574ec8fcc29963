// The product running as a Windows service: while it runs it holds its lock
// event (named by the first argument of its registered command line); a stop
// control closes the event and stops the service. Each start and stop is
// appended to the file named by the second argument, if any.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

char g_name[256] = "KelvaneTestService";
char g_lock[256] = "KelvaneTestLock";
char g_journal[MAX_PATH] = "";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status;
HANDLE g_stop = nullptr;

void Journal(const char* line) {
  if (!g_journal[0]) return;
  FILE* file = fopen(g_journal, "a");
  if (!file) return;
  fprintf(file, "%s\n", line);
  fclose(file);
}

void Report(DWORD state) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  g_status.dwWin32ExitCode = NO_ERROR;
  g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char**) {
  g_status_handle = RegisterServiceCtrlHandlerExA(g_name, Control, nullptr);
  if (!g_status_handle) return;
  Report(SERVICE_START_PENDING);
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE lock = CreateEventA(nullptr, FALSE, FALSE, g_lock);
  Journal("started");
  Report(SERVICE_RUNNING);
  // The lock can be set by an installer of the old family too: that also
  // ends the service.
  HANDLE waits[2] = {g_stop, lock};
  WaitForMultipleObjects(lock ? 2 : 1, waits, FALSE, INFINITE);
  if (lock) CloseHandle(lock);
  Journal("stopped");
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) snprintf(g_lock, sizeof g_lock, "%s", argv[1]);
  if (argc > 2) snprintf(g_journal, sizeof g_journal, "%s", argv[2]);
  if (argc > 3) snprintf(g_name, sizeof g_name, "%s", argv[3]);
  SERVICE_TABLE_ENTRYA table[] = {{g_name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
