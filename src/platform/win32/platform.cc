// The Windows implementation of the platform: the Win32 calls themselves,
// ANSI forms, paths passed through as they are.

// rand_s, the C library's face of the system's random source, is declared
// only when this is set before the first include.
#define _CRT_RAND_S

#include "platform/platform.h"
#include "platform/win32/child.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winver.h>

// windows.h maps these names to their A/W forms; Platform's methods of the
// same names must stay as the portable code sees them.
#undef CreateDirectory
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef GetSystemDirectory

namespace {

Platform* g_platform = nullptr;
// The last-error code right after the most recent platform call that the
// logic may ask about, kept apart so that the C library's own calls in
// between (logging, formatting) cannot change it.
thread_local uint32_t g_last_error = 0;

uint32_t KeepLastError() {
  g_last_error = ::GetLastError();
  return g_last_error;
}

// The Windows error behind the errno that the last failing call of this
// thread set, so that its message can be told rather than the errno's.
thread_local int g_mapped_errno = 0;
thread_local DWORD g_mapped_error = 0;

int ErrnoOfWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
  }
}

int ErrnoFromWindowsError(DWORD error) {
  g_mapped_errno = ErrnoOfWindowsError(error);
  g_mapped_error = error;
  return g_mapped_errno;
}

// The system's message for a Windows error, without its line end.
std::string SystemMessage(DWORD error) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                        text[length - 1] == '.'))
    --length;
  if (length == 0) return "error " + std::to_string(error);
  return std::string(text, length);
}

HKEY WindowsKey(RegistryKey key) {
  // The portable constant is the 32-bit value of the predefined key; the
  // 64-bit Windows headers sign-extend it.
  if (key == kRegistryLocalMachine) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(key);
}

// FILETIME-style counts of 100 ns from 1601 as nanoseconds from 1970, which
// an int64 holds until 2262.
int64_t UnixNanoseconds(LONGLONG ticks) {
  const LONGLONG kTicksFrom1601To1970 = 116444736000000000LL;
  return static_cast<int64_t>(ticks - kTicksFrom1601To1970) * 100;
}

// errno for the journal's file calls, which tell a few more cases apart
// than ErrnoFromWindowsError does.
int FailWithLastError() {
  DWORD error = KeepLastError();
  switch (error) {
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: errno = EPERM; break;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME: errno = ELOOP; break;
    default: errno = ErrnoFromWindowsError(error);
  }
  g_mapped_errno = errno;
  g_mapped_error = error;
  return -1;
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

// A mutable copy: CreateProcessA may write into its command line.
std::string CommandCopy(const char* command_line) { return std::string(command_line ? command_line : ""); }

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

}  // namespace

// A directory held open: its handle shares no deletion, so neither it nor
// (NTFS refuses to move a folder with an open handle inside) a folder above
// it can be renamed or removed while it is held; names in it are used by
// its path, which thus keeps naming it.
struct DirectoryHandleTag {
  HANDLE handle;
  std::string path;
};

namespace {

bool DirNameValid(const char* name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strpbrk(name, "/\\:")) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A name in a held directory, or a whole path where there is none.
bool PlaceValid(DirectoryHandle dir, const char* name) {
  if (dir) return DirNameValid(name);
  if (name && *name) return true;
  errno = ENOENT;
  return false;
}

std::string InDirectory(DirectoryHandle dir, const char* name) {
  return dir ? dir->path + "\\" + name : std::string(name);
}

// The name itself opened (a reparse point not followed) for the access
// given; INVALID_HANDLE_VALUE with errno set.
HANDLE OpenName(const std::string& path, DWORD access, DWORD share) {
  HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) FailWithLastError();
  return handle;
}

void FillStatus(const BY_HANDLE_FILE_INFORMATION& information, FileStatusInfo* info) {
  DWORD attributes = information.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) info->kind = kFileKindLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info->kind = kFileKindDirectory;
  else if (attributes & FILE_ATTRIBUTE_DEVICE) info->kind = kFileKindOther;
  else info->kind = kFileKindRegular;
  info->mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
  info->volume = information.dwVolumeSerialNumber;
  info->file_id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

// The path in the wide characters a rename by handle takes.
std::wstring Wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  wide.resize(static_cast<size_t>(size - 1));
  return wide;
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

void (*g_on_cancel)(int request) = nullptr;

// The numbers a POSIX host gives the same requests, so that messages agree.
BOOL WINAPI OnConsoleControl(DWORD event) {
  int request = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 21 : 1;
  // Held back while an undo runs: neither the callback nor a wake.
  if (!Win32CancelHeld()) {
    if (g_on_cancel) g_on_cancel(request);
    Win32CancelWake();
  }
  // After a close the system ends the process once this returns: the main
  // thread gets the time it is given to put things back.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

class Win32Platform : public Platform {
 public:
  void PrepareStandardStreams() override {
    // The dialogue is line based and the front end waits on every line:
    // nothing may sit in a buffer, and line ends go out as CR LF.
    _setmode(_fileno(stdin), _O_TEXT);
    _setmode(_fileno(stdout), _O_TEXT);
    setvbuf(stdin, nullptr, _IONBF, 0);
    setvbuf(stdout, nullptr, _IONBF, 0);
  }

  FILE* FileOpen(const char* path, const char* mode) override { return fopen(path, mode); }
  int FileClose(FILE* file) override { return fclose(file); }
  size_t FileRead(void* buffer, size_t size, FILE* file) override { return fread(buffer, 1, size, file); }
  char* FileGets(char* buffer, int size, FILE* file) override { return fgets(buffer, size, file); }
  size_t FileWrite(const void* buffer, size_t size, FILE* file) override {
    return fwrite(buffer, 1, size, file);
  }
  bool FileEof(FILE* file) override { return feof(file) != 0; }
  bool FileError(FILE* file) override { return ferror(file) != 0; }
  void FileClearError(FILE* file) override { clearerr(file); }
  int FileSeek(FILE* file, int64_t offset, int whence) override { return _fseeki64(file, offset, whence); }
  int64_t FileTell(FILE* file) override { return _ftelli64(file); }

  int FileTruncate(FILE* file, int64_t size) override {
    if (fflush(file) != 0) return -1;
    return _chsize_s(_fileno(file), size) == 0 ? 0 : -1;
  }

  int FileSync(FILE* file) override {
    if (fflush(file) != 0) return -1;
    return _commit(_fileno(file));
  }

  int64_t FileSize(const char* path) override {
    struct _stati64 st;
    if (_stati64(path, &st) != 0) return -1;
    return st.st_size;
  }

  PathKind PathKindNoFollow(const char* path) override {
    // A link, junction or mount point carries the reparse-point attribute;
    // GetFileAttributesA reports the name's own attributes, not its target's.
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = KeepLastError();
      errno = ErrnoFromWindowsError(error);
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kPathMissing : kPathUnknown;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kPathLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kPathDirectory;
    return attributes & FILE_ATTRIBUTE_DEVICE ? kPathOther : kPathFile;
  }

  int FileReplace(const char* from, const char* to) override {
    // The manifest is saved to a new file first and then put in place: the
    // old one must stay whole until the new one is on disk.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = ErrnoFromWindowsError(KeepLastError());
    return -1;
  }

  int FileRemove(const char* path) override { return ::remove(path); }

  FILE* FileCreateExclusive(const char* path, const char* mode, unsigned) override {
    // CREATE_NEW fails on any name that exists, a link included, so nothing
    // planted there is ever opened.
    bool update = strchr(mode, '+') != nullptr;
    DWORD access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
    HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      errno = ErrnoFromWindowsError(KeepLastError());
      return nullptr;
    }
    int flags = (update ? _O_RDWR : _O_WRONLY) | (strchr(mode, 'b') ? _O_BINARY : _O_TEXT);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    FILE* file = fd >= 0 ? _fdopen(fd, mode) : nullptr;
    if (!file) {
      int error = errno;
      if (fd >= 0)
        _close(fd);
      else
        CloseHandle(handle);
      DeleteFileA(path);
      errno = error;
    }
    return file;
  }

  int FileFlush(FILE* file) override { return fflush(file); }

  // A directory cannot be synced here, and needs not be: FileReplace moves
  // with MOVEFILE_WRITE_THROUGH, which returns once the move is on disk.
  int DirectorySync(const char*) override { return 0; }

  // NTFS keeps no POSIX permission bits; the read-only attribute is not
  // one of them.
  int FileGetMode(const char*, uint32_t*) override {
    errno = ENOSYS;
    return -1;
  }
  bool RandomBytes(void* buffer, size_t size) override {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      unsigned int value = 0;
      errno_t error = rand_s(&value);
      if (error != 0) {
        errno = error;
        return false;
      }
      size_t n = size < sizeof value ? size : sizeof value;
      memcpy(out, &value, n);
      out += n;
      size -= n;
    }
    return true;
  }

  bool CreateDirectory(const char* path, uint32_t* last_error) override {
    if (CreateDirectoryA(path, nullptr)) {
      *last_error = 0;
      return true;
    }
    FailWithLastError();
    *last_error = g_last_error;
    return false;
  }

  bool RemoveTree(const char* path) override {
    // The shell takes a list of names, each ended by a NUL, the list by a
    // second one. It also expands wildcards, which no directory name can
    // hold: such a path is refused rather than widened. A path too long for
    // the buffer is refused too, never cut (the cut could name a parent).
    if (!path || !*path || strpbrk(path, "*?")) return false;
    char from[MAX_PATH + 2];
    size_t length = strlen(path);
    if (length > MAX_PATH - 1) return false;
    // Unlike every other file call, the shell operation does not take '/'
    // as a separator, and PathJoin keeps a base written with it.
    for (size_t i = 0; i < length; ++i) from[i] = path[i] == '/' ? '\\' : path[i];
    from[length] = '\0';
    from[length + 1] = '\0';
    SHFILEOPSTRUCTA operation;
    memset(&operation, 0, sizeof operation);
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = from;
    operation.pTo = nullptr;
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION;  // 0x0014
    return SHFileOperationA(&operation) == 0;
  }

  bool GetCurrentDirectory(char* buffer, uint32_t size) override {
    DWORD length = GetCurrentDirectoryA(size, buffer);
    return length != 0 && length < size;
  }

  bool SetCurrentDirectory(const char* path) override { return SetCurrentDirectoryA(path) != 0; }

  bool GetSystemDirectory(char* buffer, uint32_t size) override {
    UINT length = GetSystemDirectoryA(buffer, size);
    return length != 0 && length < size;
  }

  uint32_t GetVersion() override { return ::GetVersion(); }

  int FileStatus(const char* path, FileStatusInfo* info) override {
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

  int FileLink(const char* existing, const char* link_path) override {
    if (CreateHardLinkA(link_path, existing, nullptr)) return 0;
    return FailWithLastError();
  }

  FILE* FileOpenNoFollow(const char* path) override {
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

  int FileSyncPath(const char* path) override {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailWithLastError();
    return FlushAndClose(handle);
  }

  int FileSystemSync(const char* path) override {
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

  int DirectoryRemove(const char* path) override {
    if (RemoveDirectoryA(path)) return 0;
    return FailWithLastError();
  }

  int DirectoryList(const char* path, std::vector<std::string>* names) override {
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

  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                    uint32_t* exit_code) override {
    // The child gets kelvane's own startup record and inheritable handles,
    // so its standard streams are the ones kelvane was started with.
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    std::string command = CommandCopy(command_line);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, no_window ? CREATE_NO_WINDOW : 0,
                        nullptr, work_dir, &startup, &process)) {
      KeepLastError();
      return false;
    }
    DWORD code = 0;
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    *exit_code = code;
    return true;
  }

  bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) override {
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    std::string command = CommandCopy(command_line);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    // What is started so (the product, started again) outlives the run: out
    // of a job that kills what it holds once the run has ended, where the
    // job lets it go.
    BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                                  nullptr, work_dir, &startup, &process);
    if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
      started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, work_dir, &startup,
                               &process);
    if (!started) {
      KeepLastError();
      return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    *process_id = process.dwProcessId;
    return true;
  }

  int CommandFirstLine(const char* command_line, char* line, int size, int* error) override {
    // Started directly, not through cmd.exe: the command line comes from the
    // spec file and the installation directory that the front end gave, and
    // no text in them may change what runs (no &, |, > or %VAR% expansion).
    SECURITY_ATTRIBUTES inherit;
    memset(&inherit, 0, sizeof inherit);
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
      KeepLastError();
      return -1;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    // Like a command pipe opened for reading: standard input and error stay
    // kelvane's own, standard output goes to the pipe.
    HANDLE self = GetCurrentProcess();
    HANDLE input = nullptr;
    HANDLE errors = nullptr;
    HANDLE std_input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE std_error = GetStdHandle(STD_ERROR_HANDLE);
    if (std_input && std_input != INVALID_HANDLE_VALUE)
      DuplicateHandle(self, std_input, self, &input, 0, TRUE, DUPLICATE_SAME_ACCESS);
    if (std_error && std_error != INVALID_HANDLE_VALUE)
      DuplicateHandle(self, std_error, self, &errors, 0, TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write_end;
    startup.hStdError = errors;
    std::string command = CommandCopy(command_line);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    if (!started) KeepLastError();
    // Only the child may hold the write end now, so that its end is the
    // pipe's end.
    CloseHandle(write_end);
    if (input) CloseHandle(input);
    if (errors) CloseHandle(errors);
    if (!started) {
      CloseHandle(read_end);
      return -1;
    }
    CloseHandle(process.hThread);

    // Text mode, as a command pipe reads: CR LF arrives as LF.
    int result = -1;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_TEXT);
    FILE* pipe = fd >= 0 ? _fdopen(fd, "r") : nullptr;
    if (!pipe) {
      if (fd >= 0)
        _close(fd);
      else
        CloseHandle(read_end);
      *error = errno;
    } else {
      errno = 0;
      if (fgets(line, size, pipe)) {
        result = 1;
      } else {
        *error = errno;
        result = 0;
      }
      fclose(pipe);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    return result < 0 ? 0 : result;
  }

  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

  long RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) override {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(WindowsKey(parent), sub_key, 0, KEY_READ, &opened);
    *key = result == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(opened) : nullptr;
    return result;
  }

  long RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) override {
    DWORD length = *name_length;
    FILETIME written;
    LONG result = RegEnumKeyExA(WindowsKey(key), index, name, &length, nullptr, nullptr, nullptr, &written);
    *name_length = length;
    return result;
  }

  long RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type, unsigned char* data,
                          uint32_t* size) override {
    DWORD value_type = 0;
    DWORD value_size = *size;
    LONG result = RegQueryValueExA(WindowsKey(key), value_name, nullptr, &value_type, data, &value_size);
    *type = value_type;
    *size = value_size;
    return result;
  }

  void RegistryClose(RegistryKey key) override {
    if (key && key != kRegistryLocalMachine) RegCloseKey(WindowsKey(key));
  }

  uint32_t VersionInfoSize(const char* path) override {
    DWORD handle = 0;
    return GetFileVersionInfoSizeA(path, &handle);
  }

  bool VersionInfoRead(const char* path, uint32_t size, void* block) override {
    return GetFileVersionInfoA(path, 0, size, block) != 0;
  }

  bool VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) override {
    UINT item_length = 0;
    LPVOID pointer = nullptr;
    if (!VerQueryValueA(block, sub_block, &pointer, &item_length)) return false;
    *item = pointer;
    *length = item_length;
    return true;
  }

  bool StreamIsConsole(int stream) override {
    static const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (stream < 0 || stream > 2) return false;
    // The NUL device passes _isatty; only a console has a console mode.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(kStandard[stream]), &mode) != 0;
  }

  int ConsoleColumns() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }

  // The console takes the sequences once asked to (Windows 10 and later);
  // an older one cannot, and shows no progress line then.
  bool ConsoleLineControl() override {
    const DWORD kVirtualTerminalProcessing = 0x0004;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    return (mode & kVirtualTerminalProcessing) || SetConsoleMode(out, mode | kVirtualTerminalProcessing);
  }

  void CancelRequestsCatch(void (*on_cancel)(int request)) override {
    g_on_cancel = on_cancel;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  }

  // The child, the waits and the clock are in child.cc.
  bool ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                  std::string* error) override {
    return Win32ChildStart(program, argument, work_dir, child, error);
  }
  long ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) override {
    return Win32ChildRead(child, stream, buffer, size);
  }
  bool ChildWrite(ChildHandle child, const char* data, size_t size) override {
    return Win32ChildWrite(child, data, size);
  }
  unsigned ChildWait(ChildHandle child, unsigned streams, int timeout_ms) override {
    return Win32ChildWait(child, streams, timeout_ms);
  }
  void ChildGather(ChildHandle) override {}
  bool ChildEnded(ChildHandle child, ChildEnd* end) override { return Win32ChildEnded(child, end); }
  void ChildKill(ChildHandle child) override { Win32ChildKill(child); }
  bool ChildEndGroup(ChildHandle child, int wait_ms) override { return Win32ChildEndGroup(child, wait_ms); }
  void ChildClose(ChildHandle child) override { Win32ChildClose(child); }
  uint32_t ChildProcessId(ChildHandle child) override { return Win32ChildProcessId(child); }
  bool ChildMark(ChildHandle child, ProcessMark* mark) override { return Win32ChildMark(child, mark); }
  int MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) override {
    return Win32MarkedProcesses(mark, end, wait_ms, left);
  }
  int InputWait() override { return Win32InputWait(); }
  void CancelRequestsHold() override { Win32CancelHold(); }
  int64_t MonotonicMilliseconds() override { return Win32MonotonicMilliseconds(); }
  bool LocalTimeNow(LocalTime* now) override {
    SYSTEMTIME local;
    GetLocalTime(&local);
    *now = {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
    return true;
  }

  FILE* FileAppendNoFollow(const char* path) override {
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

  // The holder keeps the file open for writing and shares only reading, so
  // a second holder's open fails with a sharing violation while a reader
  // (type, an editor) can still see the holder's id; the system closes the
  // handle, and so lets go, when the holder ends in any way.
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override {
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

  bool LockFileRelease(PlatformHandle lock) override {
    Win32LockFile* held = reinterpret_cast<Win32LockFile*>(lock);
    if (!held) return true;
    bool removed = CloseAndRemove(held->handle, held->path);
    int error = errno;
    delete held;
    errno = error;
    return removed;
  }

  PlatformHandle EventOpen(const char* name) override {
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    if (!event) KeepLastError();
    return reinterpret_cast<PlatformHandle>(event);
  }

  bool EventSet(PlatformHandle event) override { return SetEvent(reinterpret_cast<HANDLE>(event)) != 0; }

  void HandleClose(PlatformHandle handle) override {
    if (handle) CloseHandle(reinterpret_cast<HANDLE>(handle));
  }

  PlatformHandle ServiceManagerOpen(bool full_access) override {
    SC_HANDLE manager =
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, full_access ? SC_MANAGER_ALL_ACCESS : GENERIC_READ);
    if (!manager) KeepLastError();
    return reinterpret_cast<PlatformHandle>(manager);
  }

  PlatformHandle ServiceOpen(PlatformHandle manager, const char* name, bool full_access) override {
    SC_HANDLE service = OpenServiceA(reinterpret_cast<SC_HANDLE>(manager), name,
                                     full_access ? SERVICE_ALL_ACCESS : GENERIC_READ);
    if (!service) KeepLastError();
    return reinterpret_cast<PlatformHandle>(service);
  }

  bool ServiceQueryState(PlatformHandle service, uint32_t* state) override {
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    if (!QueryServiceStatus(reinterpret_cast<SC_HANDLE>(service), &status)) {
      KeepLastError();
      return false;
    }
    *state = status.dwCurrentState;
    return true;
  }

  bool ServiceControlStop(PlatformHandle service) override {
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    if (ControlService(reinterpret_cast<SC_HANDLE>(service), SERVICE_CONTROL_STOP, &status)) return true;
    KeepLastError();
    return false;
  }

  bool ServiceStart(PlatformHandle service) override {
    if (StartServiceA(reinterpret_cast<SC_HANDLE>(service), 0, nullptr)) return true;
    KeepLastError();
    return false;
  }

  void ServiceClose(PlatformHandle handle) override {
    if (handle) CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle));
  }

  uint32_t GetLastError() override { return g_last_error; }

  void* BlockAlloc(size_t size) override { return HeapAlloc(GetProcessHeap(), 0, size); }

  void BlockFree(void* block) override {
    if (block) HeapFree(GetProcessHeap(), 0, block);
  }

  // The process heap keeps freed blocks below its large-block size (about
  // 1 MB on 64-bit Windows), which a compressor's are.
  void KeepFreedMemory() override {}

  // The affinity mask, so that a process limited to some processors counts
  // only those.
  DirectoryHandle DirOpen(DirectoryHandle parent, const char* name) override {
    if (parent && !DirNameValid(name)) return nullptr;
    std::string path = InDirectory(parent, name ? name : "");
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    HANDLE handle = OpenName(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION information;
    int error = 0;
    if (!GetFileInformationByHandle(handle, &information)) error = ErrnoFromWindowsError(KeepLastError());
    else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) error = ELOOP;
    else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) error = ENOTDIR;
    if (error) {
      CloseHandle(handle);
      errno = error;
      return nullptr;
    }
    return new DirectoryHandleTag{handle, path};
  }

  void DirClose(DirectoryHandle dir) override {
    if (!dir) return;
    CloseHandle(dir->handle);
    delete dir;
  }

  int DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) override {
    BY_HANDLE_FILE_INFORMATION information;
    if (dir && name && !*name) {
      if (!GetFileInformationByHandle(dir->handle, &information)) return FailWithLastError();
      FillStatus(information, info);
      return 0;
    }
    if (!DirNameValid(name)) return -1;
    HANDLE handle = OpenName(InDirectory(dir, name), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    bool got = GetFileInformationByHandle(handle, &information) != 0;
    if (!got) FailWithLastError();
    CloseHandle(handle);
    if (!got) return -1;
    FillStatus(information, info);
    return 0;
  }

  int DirMake(DirectoryHandle dir, const char* name, unsigned) override {
    if (!DirNameValid(name)) return -1;
    if (CreateDirectoryA(InDirectory(dir, name).c_str(), nullptr)) return 0;
    return FailWithLastError();
  }

  FILE* DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) override {
    if (!DirNameValid(name)) return nullptr;
    return FileCreateExclusive(InDirectory(dir, name).c_str(), mode, permissions);
  }

  // The file itself is opened and renamed by its handle: what was checked
  // is what moves.
  int DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                const FileStatusInfo* expected) override {
    if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
    HANDLE handle = OpenName(InDirectory(from, from_name), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    if (expected) {
      BY_HANDLE_FILE_INFORMATION information;
      FileStatusInfo found;
      if (!GetFileInformationByHandle(handle, &information)) {
        FailWithLastError();
        CloseHandle(handle);
        return -1;
      }
      FillStatus(information, &found);
      if (found.kind != kFileKindRegular || found.volume != expected->volume || found.file_id != expected->file_id) {
        CloseHandle(handle);
        errno = kErrnoNotTheFile;
        return -1;
      }
    }
    std::wstring target = Wide(InDirectory(to, to_name));
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    bool renamed = SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != 0;
    if (!renamed) FailWithLastError();
    CloseHandle(handle);
    return renamed ? 0 : -1;
  }

  int DirRemove(DirectoryHandle dir, const char* name, bool directory) override {
    if (!DirNameValid(name)) return -1;
    std::string path = InDirectory(dir, name);
    if (directory ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str())) return 0;
    return FailWithLastError();
  }

  int DirList(DirectoryHandle dir, std::vector<std::string>* names) override {
    return DirectoryList(dir ? dir->path.c_str() : ".", names);
  }

  // As DirectorySync: a rename here is on disk once it returns.
  int DirSync(DirectoryHandle) override { return 0; }

  // The held directory keeps its path naming it, so the link is made by path.
  int DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) override {
    if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
    return FileLink(InDirectory(from, from_name).c_str(), InDirectory(to, to_name).c_str());
  }

  FILE* DirOpenFile(DirectoryHandle dir, const char* name) override {
    if (!DirNameValid(name)) return nullptr;
    FILE* file = FileOpenNoFollow(InDirectory(dir, name).c_str());
    // A folder refuses to open as a file: told as POSIX tells it.
    FileStatusInfo info;
    if (!file && errno == EACCES && DirStatus(dir, name, &info) == 0 && info.kind == kFileKindDirectory) errno = EINVAL;
    return file;
  }

  std::string ErrorText(int error) override {
    if (error != 0 && error == g_mapped_errno && g_mapped_error != 0) return SystemMessage(g_mapped_error);
    return strerror(error);
  }

  std::string LastErrorText(uint32_t code) override { return SystemMessage(code); }

  unsigned ProcessorCount() override {
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
      for (; process_mask; process_mask &= process_mask - 1) ++count;
    }
    if (count > 0) return count;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  }

  bool EnvironmentValue(const char* name, char* buffer, size_t size) override {
    if (size == 0) return false;
    SetLastError(0);
    DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
    // An empty value is set all the same, as on POSIX hosts.
    if (length == 0) return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND && (buffer[0] = '\0', true);
    return length < size;
  }

  std::string SignalText(int number) override {
    // The console's events, numbered as OnConsoleControl numbers them.
    if (number == 2) return "Ctrl-C";
    if (number == 21) return "Ctrl-Break";
    if (number == 1) return "the console's closing";
    return "request " + std::to_string(number);
  }

  bool ProgramPath(char* buffer, size_t size) override {
    if (size == 0) return false;
    DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    if (length == 0) {
      FailWithLastError();
      return false;
    }
    return length < size;  // a name that does not fit is cut short, perhaps without its terminator
  }

  PathKind PathKindFollow(const char* path) override {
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

  int FileIdentify(const char* path, FileIdentity* identity) override {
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

  int FileIdentifyOpen(FILE* file, FileIdentity* identity) override {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
      errno = EBADF;
      return -1;
    }
    return IdentifyHandle(handle, identity);
  }

  ProgramState ProgramCheck(const char* path) override {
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
};

}  // namespace

Platform& RealPlatform() {
  static Win32Platform platform;
  return platform;
}

Platform& Plat() { return g_platform ? *g_platform : RealPlatform(); }

void SetPlatform(Platform* platform) { g_platform = platform; }
