// Win32: what a path is and names (status, links, identity), opened without
// following a link, the syncs, listing and removing folders, programs.
#include "platform/win32/win32.h"

using namespace win32_platform;

namespace {

// FILETIME-style counts of 100 ns from 1601 as nanoseconds from 1970, which
// an int64 holds until 2262.
int64_t UnixNanoseconds(LONGLONG ticks) {
  const LONGLONG kTicksFrom1601To1970 = 116444736000000000LL;
  return static_cast<int64_t>(ticks - kTicksFrom1601To1970) * 100;
}

// The file index and volume say which file it is; ChangeTime moves with
// every change of its data or attributes.
int IdentifyHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &information) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return FailWithLastError();
  identity->kind = information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? kFileKindDirectory : kFileKindRegular;
  identity->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                                        information.nFileSizeLow);
  identity->modified_ns = UnixNanoseconds(basic.LastWriteTime.QuadPart);
  identity->changed_ns = basic.ChangeTime.QuadPart != 0 ? UnixNanoseconds(basic.ChangeTime.QuadPart) : 0;
  identity->volume = information.dwVolumeSerialNumber;
  identity->file_id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity->mode = 0;
  identity->has_mode = false;
  identity->link = false;
  return 0;
}

// A C stream over a handle; the handle is closed when that fails.
FILE* StreamOf(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  FILE* file = _fdopen(fd, mode);
  if (!file) {
    int error = errno;
    _close(fd);
    errno = error;
  }
  return file;
}

int FlushAndClose(HANDLE handle) {
  bool flushed = FlushFileBuffers(handle) != 0;
  if (!flushed) FailWithLastError();
  CloseHandle(handle);
  return flushed ? 0 : -1;
}

}  // namespace

int Win32Platform::FileStatus(const char* path, FileStatusInfo* info) {
  // Opened as the name itself (a reparse point is not followed), with no
  // access to the data, so that a file in use can still be examined.
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  BY_HANDLE_FILE_INFORMATION information;
  memset(&information, 0, sizeof information);
  bool identified = false;
  if (handle != INVALID_HANDLE_VALUE) {
    identified = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
  }
  if (!identified) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return FailWithLastError();
    information.dwFileAttributes = data.dwFileAttributes;
    information.nFileSizeHigh = data.nFileSizeHigh;
    information.nFileSizeLow = data.nFileSizeLow;
  }
  DWORD attributes = information.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) info->kind = kFileKindLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info->kind = kFileKindDirectory;
  else if (attributes & FILE_ATTRIBUTE_DEVICE) info->kind = kFileKindOther;
  else info->kind = kFileKindRegular;
  info->mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                                    information.nFileSizeLow);
  info->volume = identified ? information.dwVolumeSerialNumber : 0;
  info->file_id = identified ? (static_cast<uint64_t>(information.nFileIndexHigh) << 32) |
                                   information.nFileIndexLow
                             : 0;
  return 0;
}

int Win32Platform::FileLink(const char* existing, const char* link_path) {
  if (CreateHardLinkA(link_path, existing, nullptr)) return 0;
  return FailWithLastError();
}

FILE* Win32Platform::FileOpenNoFollow(const char* path) {
  // Opened as the reparse point itself, so that a link is seen, not its target.
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    FailWithLastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  int error = 0;
  if (!GetFileInformationByHandle(handle, &information)) error = ErrnoFromWindowsError(KeepLastError());
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) error = ELOOP;
  else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle) != FILE_TYPE_DISK)
    error = EINVAL;
  if (error) {
    CloseHandle(handle);
    errno = error;
    return nullptr;
  }
  return StreamOf(handle, _O_RDONLY | _O_BINARY, "rb");
}

int Win32Platform::FileSyncPath(const char* path) {
  HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailWithLastError();
  return FlushAndClose(handle);
}

int Win32Platform::FileSystemSync(const char* path) {
  // The volume is flushed as a whole through its device name, which takes
  // administrator rights, as installing does.
  char mount[MAX_PATH + 1];
  char volume[MAX_PATH + 1];
  if (!GetVolumePathNameA(path, mount, sizeof mount)) return FailWithLastError();
  if (!GetVolumeNameForVolumeMountPointA(mount, volume, sizeof volume)) return FailWithLastError();
  size_t length = strlen(volume);
  if (length > 0 && volume[length - 1] == '\\') volume[length - 1] = '\0';
  HANDLE handle = CreateFileA(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailWithLastError();
  return FlushAndClose(handle);
}

int Win32Platform::DirectoryRemove(const char* path) {
  if (RemoveDirectoryA(path)) return 0;
  return FailWithLastError();
}

int Win32Platform::DirectoryList(const char* path, std::vector<std::string>* names) {
  std::string pattern = std::string(path) + "\\*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  names->clear();
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    return FailWithLastError();
  }
  do {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) names->push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  DWORD error = ::GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    g_last_error = error;
    errno = ErrnoFromWindowsError(error);
    return -1;
  }
  return 0;
}

FILE* Win32Platform::FileAppendNoFollow(const char* path) {
  // Opened as the reparse point itself, so that a link is seen, not its target.
  HANDLE handle = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    FailWithLastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  int error = 0;
  if (!GetFileInformationByHandle(handle, &information)) error = ErrnoFromWindowsError(KeepLastError());
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) error = ELOOP;
  if (error) {
    CloseHandle(handle);
    errno = error;
    return nullptr;
  }
  return StreamOf(handle, _O_WRONLY | _O_APPEND | _O_TEXT, "a");
}

bool Win32Platform::ProgramPath(char* buffer, size_t size) {
  if (size == 0) return false;
  DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
  if (length == 0) {
    FailWithLastError();
    return false;
  }
  return length < size;  // a name that does not fit is cut short, perhaps without its terminator
}

PathKind Win32Platform::PathKindFollow(const char* path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open goes through a link to
  // its target; backup semantics let a folder be opened too.
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = KeepLastError();
    errno = ErrnoFromWindowsError(error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kPathMissing : kPathUnknown;
  }
  DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION information;
  bool known = type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (type != FILE_TYPE_DISK) return kPathOther;  // a device, a pipe, the console
  if (!known) return kPathUnknown;
  return information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? kPathDirectory : kPathFile;
}

int Win32Platform::FileIdentify(const char* path, FileIdentity* identity) {
  // Opened as FileOpen's "rb" opens it: for reading, sharing reading and
  // writing; without FILE_FLAG_OPEN_REPARSE_POINT, so that a link is
  // followed to what a read of the path reads.
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWindowsError(KeepLastError());
    return -1;
  }
  int result = IdentifyHandle(handle, identity);
  int error = errno;
  CloseHandle(handle);
  if (result == 0) {
    DWORD attributes = GetFileAttributesA(path);
    identity->link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  errno = error;
  return result;
}

int Win32Platform::FileIdentifyOpen(FILE* file, FileIdentity* identity) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return IdentifyHandle(handle, identity);
}

ProgramState Win32Platform::ProgramCheck(const char* path) {
  PathKind kind = PathKindFollow(path);
  if (kind == kPathMissing || kind == kPathUnknown) return kProgramMissing;
  if (kind != kPathFile) return kProgramNotAFile;
  // What CreateProcess starts (or hands to the command processor).
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  const char* dot = strrchr(name, '.');
  for (const char* extension : {".exe", ".com", ".bat", ".cmd"})
    if (dot && _stricmp(dot, extension) == 0) return kProgramRunnable;
  return kProgramNotExecutable;
}
