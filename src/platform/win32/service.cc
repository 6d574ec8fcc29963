// Win32: lock files, named events and the service manager.
#include "platform/win32/win32.h"

using namespace win32_platform;

namespace {

// The first line of a lock file's text, read beside its holder.
std::string LockHolderText(const char* path) {
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  char text[64] = {0};
  DWORD n = 0;
  bool read = ReadFile(handle, text, sizeof text - 1, &n, nullptr) != 0;
  CloseHandle(handle);
  if (!read) return "";
  std::string line(text, n);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct Win32LockFile {
  HANDLE handle;
  std::string path;
};

// Closed, then removed by name. Should another run open it in between, the
// removal fails, as its handle shares no deletion, and its lock stands.
// False when the file stays with nobody holding it.
bool CloseAndRemove(HANDLE handle, const std::string& path) {
  CloseHandle(handle);
  if (DeleteFileA(path.c_str())) return true;
  DWORD error = KeepLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND) return true;  // another run's, or gone
  FailWithLastError();
  return false;
}

}  // namespace

// The holder keeps the file open for writing and shares only reading, so
// a second holder's open fails with a sharing violation while a reader
// (type, an editor) can still see the holder's id; the system closes the
// handle, and so lets go, when the holder ends in any way.
int Win32Platform::LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                                   LockFileStep* step) {
  *was_stale = false;
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD opened = KeepLastError();
  if (handle == INVALID_HANDLE_VALUE) {
    if (opened == ERROR_SHARING_VIOLATION) {
      *holder = LockHolderText(path);
      return 0;
    }
    errno = ErrnoFromWindowsError(opened);
    *step = kLockStepCreate;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(handle);
    errno = ELOOP;
    *step = kLockStepLink;
    return -1;
  }
  char text[32];
  int length = snprintf(text, sizeof text, "%lu\r\n", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(handle) ||
      !WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr) ||
      written != static_cast<DWORD>(length)) {
    errno = ErrnoFromWindowsError(KeepLastError());
    int write_error = errno;
    CloseAndRemove(handle, path);
    errno = write_error;
    *step = kLockStepWrite;
    return -1;
  }
  *was_stale = opened == ERROR_ALREADY_EXISTS;
  *lock = reinterpret_cast<PlatformHandle>(new Win32LockFile{handle, path});
  return 1;
}

bool Win32Platform::LockFileRelease(PlatformHandle lock) {
  Win32LockFile* held = reinterpret_cast<Win32LockFile*>(lock);
  if (!held) return true;
  bool removed = CloseAndRemove(held->handle, held->path);
  int error = errno;
  delete held;
  errno = error;
  return removed;
}

PlatformHandle Win32Platform::EventOpen(const char* name) {
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  if (!event) KeepLastError();
  return reinterpret_cast<PlatformHandle>(event);
}

bool Win32Platform::EventSet(PlatformHandle event) { return SetEvent(reinterpret_cast<HANDLE>(event)) != 0; }

void Win32Platform::HandleClose(PlatformHandle handle) {
  if (handle) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

PlatformHandle Win32Platform::ServiceManagerOpen(bool full_access) {
  SC_HANDLE manager =
      OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, full_access ? SC_MANAGER_ALL_ACCESS : GENERIC_READ);
  if (!manager) KeepLastError();
  return reinterpret_cast<PlatformHandle>(manager);
}

PlatformHandle Win32Platform::ServiceOpen(PlatformHandle manager, const char* name, bool full_access) {
  SC_HANDLE service = OpenServiceA(reinterpret_cast<SC_HANDLE>(manager), name,
                                   full_access ? SERVICE_ALL_ACCESS : GENERIC_READ);
  if (!service) KeepLastError();
  return reinterpret_cast<PlatformHandle>(service);
}

bool Win32Platform::ServiceQueryState(PlatformHandle service, uint32_t* state) {
  SERVICE_STATUS status;
  memset(&status, 0, sizeof status);
  if (!QueryServiceStatus(reinterpret_cast<SC_HANDLE>(service), &status)) {
    KeepLastError();
    return false;
  }
  *state = status.dwCurrentState;
  return true;
}

bool Win32Platform::ServiceControlStop(PlatformHandle service) {
  SERVICE_STATUS status;
  memset(&status, 0, sizeof status);
  if (ControlService(reinterpret_cast<SC_HANDLE>(service), SERVICE_CONTROL_STOP, &status)) return true;
  KeepLastError();
  return false;
}

bool Win32Platform::ServiceStart(PlatformHandle service) {
  if (StartServiceA(reinterpret_cast<SC_HANDLE>(service), 0, nullptr)) return true;
  KeepLastError();
  return false;
}

void Win32Platform::ServiceClose(PlatformHandle handle) {
  if (handle) CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle));
}
