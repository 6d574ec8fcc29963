// The Windows implementation of the platform: the Win32 calls themselves,
// ANSI forms, paths passed through as they are (win32.h). Here: the error
// mapping, the standard streams and files, folders by name, and the rest
// of the system (memory, processors, the environment).

// rand_s, the C library's face of the system's random source, is declared
// only when this is set before the first include.
#define _CRT_RAND_S

#include "platform/win32/win32.h"

using namespace win32_platform;

namespace {

Platform* g_platform = nullptr;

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

}  // namespace

namespace win32_platform {

thread_local uint32_t g_last_error = 0;

uint32_t KeepLastError() {
  g_last_error = ::GetLastError();
  return g_last_error;
}

int ErrnoFromWindowsError(DWORD error) {
  g_mapped_errno = ErrnoOfWindowsError(error);
  g_mapped_error = error;
  return g_mapped_errno;
}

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

}  // namespace win32_platform

// Bytes that already hold their CR LF (another process's text output) would
// get a second CR through the text mode.
bool Win32Platform::StandardStreamWrite(int stream, const void* data, size_t size) {
  FILE* out = stream == 2 ? stderr : stdout;
  fflush(out);
  int mode = _setmode(_fileno(out), _O_BINARY);
  bool written = fwrite(data, 1, size, out) == size && fflush(out) == 0;
  if (mode != -1) _setmode(_fileno(out), mode);
  return written;
}

void Win32Platform::PrepareStandardStreams() {
  // The dialogue is line based and the front end waits on every line:
  // nothing may sit in a buffer, and line ends go out as CR LF.
  _setmode(_fileno(stdin), _O_TEXT);
  _setmode(_fileno(stdout), _O_TEXT);
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
}

FILE* Win32Platform::FileOpen(const char* path, const char* mode) { return fopen(path, mode); }

int Win32Platform::FileClose(FILE* file) { return fclose(file); }

size_t Win32Platform::FileRead(void* buffer, size_t size, FILE* file) { return fread(buffer, 1, size, file); }

char* Win32Platform::FileGets(char* buffer, int size, FILE* file) { return fgets(buffer, size, file); }

size_t Win32Platform::FileWrite(const void* buffer, size_t size, FILE* file) {
  return fwrite(buffer, 1, size, file);
}

bool Win32Platform::FileEof(FILE* file) { return feof(file) != 0; }

bool Win32Platform::FileError(FILE* file) { return ferror(file) != 0; }

void Win32Platform::FileClearError(FILE* file) { clearerr(file); }

int Win32Platform::FileSeek(FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence); }

int64_t Win32Platform::FileTell(FILE* file) { return _ftelli64(file); }

int Win32Platform::FileTruncate(FILE* file, int64_t size) {
  if (fflush(file) != 0) return -1;
  return _chsize_s(_fileno(file), size) == 0 ? 0 : -1;
}

int Win32Platform::FileSync(FILE* file) {
  if (fflush(file) != 0) return -1;
  return _commit(_fileno(file));
}

int64_t Win32Platform::FileSize(const char* path) {
  struct _stati64 st;
  if (_stati64(path, &st) != 0) return -1;
  return st.st_size;
}

PathKind Win32Platform::PathKindNoFollow(const char* path) {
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

int Win32Platform::FileReplace(const char* from, const char* to) {
  // The manifest is saved to a new file first and then put in place: the
  // old one must stay whole until the new one is on disk.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = ErrnoFromWindowsError(KeepLastError());
  return -1;
}

int Win32Platform::FileRemove(const char* path) { return ::remove(path); }

FILE* Win32Platform::FileCreateExclusive(const char* path, const char* mode, unsigned) {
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

int Win32Platform::FileFlush(FILE* file) { return fflush(file); }

// A directory cannot be synced here, and needs not be: FileReplace moves
// with MOVEFILE_WRITE_THROUGH, which returns once the move is on disk.
int Win32Platform::DirectorySync(const char*) { return 0; }

// NTFS keeps no POSIX permission bits; the read-only attribute is not
// one of them.
int Win32Platform::FileGetMode(const char*, uint32_t*) {
  errno = ENOSYS;
  return -1;
}

bool Win32Platform::RandomBytes(void* buffer, size_t size) {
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

bool Win32Platform::CreateDirectory(const char* path, uint32_t* last_error) {
  if (CreateDirectoryA(path, nullptr)) {
    *last_error = 0;
    return true;
  }
  FailWithLastError();
  *last_error = g_last_error;
  return false;
}

bool Win32Platform::RemoveTree(const char* path) {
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

bool Win32Platform::GetCurrentDirectory(char* buffer, uint32_t size) {
  DWORD length = GetCurrentDirectoryA(size, buffer);
  return length != 0 && length < size;
}

bool Win32Platform::SetCurrentDirectory(const char* path) { return SetCurrentDirectoryA(path) != 0; }

bool Win32Platform::GetSystemDirectory(char* buffer, uint32_t size) {
  UINT length = GetSystemDirectoryA(buffer, size);
  return length != 0 && length < size;
}

uint32_t Win32Platform::GetVersion() { return ::GetVersion(); }

uint32_t Win32Platform::GetLastError() { return g_last_error; }

void* Win32Platform::BlockAlloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void Win32Platform::BlockFree(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

// The process heap keeps freed blocks below its large-block size (about
// 1 MB on 64-bit Windows), which a compressor's are.
void Win32Platform::KeepFreedMemory() {}

std::string Win32Platform::ErrorText(int error) {
  if (error != 0 && error == g_mapped_errno && g_mapped_error != 0) return SystemMessage(g_mapped_error);
  return strerror(error);
}

std::string Win32Platform::LastErrorText(uint32_t code) { return SystemMessage(code); }

unsigned Win32Platform::ProcessorCount() {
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

bool Win32Platform::EnvironmentValue(const char* name, char* buffer, size_t size) {
  if (size == 0) return false;
  SetLastError(0);
  DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
  // An empty value is set all the same, as on POSIX hosts.
  if (length == 0) return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND && (buffer[0] = '\0', true);
  return length < size;
}

Platform& RealPlatform() {
  static Win32Platform platform;
  return platform;
}

Platform& Plat() { return g_platform ? *g_platform : RealPlatform(); }

void SetPlatform(Platform* platform) { g_platform = platform; }
