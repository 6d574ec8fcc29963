// Files, directories and the process-wide seam on POSIX hosts.
#include "platform/posix/posix.h"

#include "platform/posix/pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries the program's Windows-style requests to the host's C library and kernel. Paths lose
// their backslashes in PosixHostPath on the way in and get them back in PosixWindowsPath on the
// way out, while PosixWindowsError turns an errno into a code the callers can compare. Callers
// reach all this through Plat(), which gives the platform set with SetPlatform, or else the one
// RealPlatform builds. The last-error code and the errno behind the latest mapping are kept per
// thread, so a failure must be asked about on the thread that met it.
Platform* g_platform = nullptr;
thread_local uint32_t g_last_error = 0;
// The errno behind the code PosixWindowsError last gave on this thread: its
// text is the host's own, where the code stands for several.
thread_local int g_mapped_errno = 0;
thread_local uint32_t g_mapped_code = 0;

// Called by nftw for each entry; remove takes files, links and empty directories alike. A nonzero
// result stops the walk and becomes nftw's own result.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// open leaves out what the umask masks, and never sets the set-id and sticky
// bits; a copy must keep its original's. The change is made only when
// needed: it dirties the new inode once more.
bool HasMode(int fd, unsigned permissions) {
  struct stat st;
  // With a umask of 022, a file asked for as 0666 is opened as 0644, so the comparison fails and
  // fchmod sets the rest.
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == permissions) return true;
  return fchmod(fd, permissions) == 0;
}

}  // namespace

std::string PosixHostPath(const char* windows_path) {
  // A null path becomes an empty one, which the host's path calls refuse with ENOENT.
  std::string host(windows_path ? windows_path : "");
  for (char& c : host)
    if (c == '\\') c = '/';
  return host;
}

// Works in place: the length stays the same, so the buffer needs no spare room, only its
// terminator.
void PosixWindowsPath(char* host_path) {
  for (char* p = host_path; *p; ++p)
    if (*p == '/') *p = '\\';
}

void PosixSetLastError(uint32_t error) { g_last_error = error; }

namespace {

uint32_t WindowsErrorOf(int error) {
  switch (error) {
    case EEXIST: return kErrorAlreadyExists;
    // A missing file also comes out as kErrorPathNotFound; kErrorFileNotFound is not produced
    // here.
    case ENOENT: return kErrorPathNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    default: return 1000000u + static_cast<uint32_t>(error);
  }
}

}  // namespace

// Remembers the pair for LastErrorText but does not touch the last-error code; the caller sets
// that itself, as CreateDirectory does.
uint32_t PosixWindowsError(int error) {
  g_mapped_errno = error;
  g_mapped_code = WindowsErrorOf(error);
  return g_mapped_code;
}

void PosixPlatform::PrepareStandardStreams() {
  // Without a buffer, stdio reads no input ahead, so what the program has not asked for stays in
  // the descriptor.
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
}

bool PosixPlatform::StandardStreamWrite(int stream, const void* data, size_t size) {
  FILE* out = stream == 2 ? stderr : stdout;
  // The flush makes a failed write, such as on a full disk or a closed pipe, show in this call's
  // result and not in a later one's.
  return fwrite(data, 1, size, out) == size && fflush(out) == 0;
}

FILE* PosixPlatform::FileOpen(const char* path, const char* mode) {
  // The converted string lives until the end of the full expression, so c_str() stays valid for
  // the whole call.
  return fopen(PosixHostPath(path).c_str(), mode);
}

int PosixPlatform::FileClose(FILE* file) { return fclose(file); }

size_t PosixPlatform::FileRead(void* buffer, size_t size, FILE* file) { return fread(buffer, 1, size, file); }

char* PosixPlatform::FileGets(char* buffer, int size, FILE* file) { return fgets(buffer, size, file); }

size_t PosixPlatform::FileWrite(const void* buffer, size_t size, FILE* file) {
  return fwrite(buffer, 1, size, file);
}

bool PosixPlatform::FileEof(FILE* file) { return feof(file) != 0; }

bool PosixPlatform::FileError(FILE* file) { return ferror(file) != 0; }

void PosixPlatform::FileClearError(FILE* file) { clearerr(file); }

int PosixPlatform::FileSeek(FILE* file, int64_t offset, int whence) {
  return fseeko(file, static_cast<off_t>(offset), whence);
}

int64_t PosixPlatform::FileTell(FILE* file) { return ftello(file); }

int PosixPlatform::FileTruncate(FILE* file, int64_t size) {
  // Bytes still in the stdio buffer have to go out first; flushed after the cut, they could make
  // the file longer again.
  if (fflush(file) != 0) return -1;
  return ftruncate(fileno(file), static_cast<off_t>(size));
}

int PosixPlatform::FileSync(FILE* file) {
  // fsync sees only what the kernel already has, not what stdio still holds.
  if (fflush(file) != 0) return -1;
  return fsync(fileno(file));
}

int64_t PosixPlatform::FileSize(const char* path) {
  struct stat st;
  if (stat(PosixHostPath(path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

PathKind PosixPlatform::PathKindNoFollow(const char* path) {
  struct stat st;
  if (lstat(PosixHostPath(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kPathMissing : kPathUnknown;
  // Links are told first because lstat describes the link itself, whatever its target is.
  if (S_ISLNK(st.st_mode)) return kPathLink;
  if (S_ISDIR(st.st_mode)) return kPathDirectory;
  return S_ISREG(st.st_mode) ? kPathFile : kPathOther;
}

int PosixPlatform::FileReplace(const char* from, const char* to) {
  return rename(PosixHostPath(from).c_str(), PosixHostPath(to).c_str());
}

int PosixPlatform::FileRemove(const char* path) { return ::remove(PosixHostPath(path).c_str()); }

FILE* PosixPlatform::FileCreateExclusive(const char* path, const char* mode, unsigned permissions) {
  std::string host = PosixHostPath(path);
  // The descriptor's access has to agree with the mode given to fdopen below: "w+b" needs O_RDWR,
  // "wb" only O_WRONLY.
  int access = strchr(mode, '+') ? O_RDWR : O_WRONLY;
  // O_EXCL fails with EEXIST if the name is taken at all, even by a dangling link. Only the nine
  // permission bits go in here; HasMode adds the others.
  int fd = open(host.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions & 0777);
  if (fd < 0) return nullptr;
  FILE* file = HasMode(fd, permissions & 07777) ? fdopen(fd, mode) : nullptr;
  if (!file) {
    // close and unlink may change errno, so the reason for the failure is put back after them. The
    // new file is removed because, left behind, it would make the next exclusive create fail.
    int error = errno;
    close(fd);
    unlink(host.c_str());
    errno = error;
  }
  return file;
}

int PosixPlatform::FileFlush(FILE* file) { return fflush(file); }

int PosixPlatform::DirectorySync(const char* path) {
  int fd = open(PosixHostPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fsync(fd);
  // Kept over close, so that the caller reads the errno of fsync.
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

bool PosixPlatform::RandomBytes(void* buffer, size_t size) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // May give fewer bytes than asked for: if 300 are wanted and 256 come, the loop goes round
    // again for the other 44.
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int PosixPlatform::FileGetMode(const char* path, uint32_t* mode) {
  struct stat st;
  if (stat(PosixHostPath(path).c_str(), &st) != 0) return -1;
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return 0;
}

bool PosixPlatform::CreateDirectory(const char* path, uint32_t* last_error) {
  if (mkdir(PosixHostPath(path).c_str(), 0777) == 0) {
    *last_error = 0;
    // The thread's last-error code is left as it was; only the caller's variable is cleared.
    return true;
  }
  *last_error = PosixWindowsError(errno);
  PosixSetLastError(*last_error);
  return false;
}

bool PosixPlatform::RemoveTree(const char* path) {
  std::string host = PosixHostPath(path);
  if (host.empty()) return false;
  // FTW_DEPTH reports a directory after its contents, so it is empty when remove gets to it.
  // FTW_PHYS keeps the walk from following links. The 16 limits how many directories are held open
  // at once.
  return nftw(host.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool PosixPlatform::GetCurrentDirectory(char* buffer, uint32_t size) {
  // Fails when the path and its terminator do not fit in size bytes.
  if (!getcwd(buffer, size)) return false;
  PosixWindowsPath(buffer);
  return true;
}

bool PosixPlatform::SetCurrentDirectory(const char* path) { return chdir(PosixHostPath(path).c_str()) == 0; }

bool PosixPlatform::GetSystemDirectory(char* buffer, uint32_t size) {
  const char* dir = getenv("KELVANE_SYSTEM_DIR");
  // A variable set to nothing counts as unset. The default has 16 characters, so it needs a buffer
  // of at least 17.
  if (!dir || !*dir) dir = "/var/lib/kelvane";
  if (size == 0 || strlen(dir) >= size) return false;
  strcpy(buffer, dir);
  PosixWindowsPath(buffer);
  return true;
}

uint32_t PosixPlatform::GetVersion() { return 0x0A00u; }  // always the NT family

#if KELVANE_POOL_ASAN
// The sanitizer's own heap, so that a table never released is reported as
// a leak; the pool is tested on its own.
void* PosixPlatform::BlockAlloc(size_t size) { return malloc(size); }

void PosixPlatform::BlockFree(void* block) { free(block); }
#else
void* PosixPlatform::BlockAlloc(size_t size) { return BlockPoolAlloc(size); }

// Takes blocks of either origin: the pool knows its own by their address and passes the others to
// free.
void PosixPlatform::BlockFree(void* block) { BlockPoolFree(block); }
#endif

uint32_t PosixPlatform::GetLastError() { return g_last_error; }

// glibc maps blocks from 128 KB on and gives them back at the free, and
// trims the heap's free top; both thresholds go up to what it allows.
void PosixPlatform::KeepFreedMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A freed 4 MB block now stays in the heap, and the next request of that size finds its pages
  // still mapped.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

// The affinity mask, so that a run pinned with taskset counts only its own.
unsigned PosixPlatform::ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // Reached when the mask cannot be read, for instance on a host with more processors than
  // cpu_set_t has room for.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string PosixPlatform::ErrorText(int error) { return strerror(error); }

std::string PosixPlatform::LastErrorText(uint32_t code) {
  // Tells apart errnos that share a code: after EROFS, kErrorAccessDenied reads as a read-only
  // file system, while the table below would give the text of EACCES.
  if (code != 0 && code == g_mapped_code && g_mapped_errno != 0) return strerror(g_mapped_errno);
  switch (code) {
    case kErrorAlreadyExists: return strerror(EEXIST);
    case kErrorFileNotFound:
    case kErrorPathNotFound: return strerror(ENOENT);
    case kErrorAccessDenied: return strerror(EACCES);
  }
  // Undoes the default case of WindowsErrorOf: 1000028 becomes the text of errno 28.
  if (code > 1000000u && code < 1000000u + 4096u) return strerror(static_cast<int>(code - 1000000u));
  return "error " + std::to_string(code);
}

bool PosixPlatform::EnvironmentValue(const char* name, char* buffer, size_t size) {
  const char* value = getenv(name);
  // A value that does not fit is refused, not cut short, and the buffer is left untouched.
  if (!value || strlen(value) >= size) return false;
  strcpy(buffer, value);
  return true;
}

Platform& RealPlatform() {
  // Built at the first call, which the language makes safe between threads, so code running before
  // main can use it too.
  static PosixPlatform platform;
  return platform;
}

Platform& Plat() { return g_platform ? *g_platform : RealPlatform(); }

// The pointer is not owned, so the object must outlive its use. Null brings the real platform
// back.
void SetPlatform(Platform* platform) { g_platform = platform; }
