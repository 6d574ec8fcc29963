// Names, links and durability on POSIX hosts.
#include "platform/posix/posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The link kind can only come from a mode read with lstat, since stat and fstat report what a link
// leads to. FIFOs, sockets and devices all count as other.
uint32_t KindOf(mode_t mode) {
  if (S_ISREG(mode)) return kFileKindRegular;
  if (S_ISDIR(mode)) return kFileKindDirectory;
  if (S_ISLNK(mode)) return kFileKindLink;
  return kFileKindOther;
}

// Takes over fd and closes it on every path. A negative fd is a failed open, whose errno passes
// through untouched.
int SyncDescriptorAndClose(int fd) {
  if (fd < 0) return -1;
  int result = fsync(fd);
  // close may change errno, so the one from fsync is kept across it.
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

// The stream owns fd on success; on failure fd is closed here, so the caller never has to.
FILE* StreamOrClose(int fd, const char* mode) {
  FILE* file = fdopen(fd, mode);
  if (!file) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

// Widened before multiplying: 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const struct timespec& at) { return int64_t{at.tv_sec} * 1000000000 + at.tv_nsec; }

void IdentityOf(const struct stat& st, FileIdentity* identity) {
  identity->kind = KindOf(st.st_mode);
  identity->size = st.st_size;
  identity->modified_ns = Nanoseconds(st.st_mtim);
  identity->changed_ns = Nanoseconds(st.st_ctim);
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->file_id = static_cast<uint64_t>(st.st_ino);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  identity->mode = static_cast<uint32_t>(st.st_mode & 07777);
  identity->has_mode = true;
  identity->link = false;
}

}  // namespace

int PosixPlatform::FileIdentify(const char* path, FileIdentity* identity) {
  // One look for a name that is no link, which is what a backup mostly meets.
  std::string host = PosixHostPath(path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return -1;
  bool link = S_ISLNK(st.st_mode);
  // For a link, st is overwritten with its target's data, so the identity describes the target and
  // only the link flag tells of the link. A dangling link fails here.
  if (link && stat(host.c_str(), &st) != 0) return -1;
  IdentityOf(st, identity);
  identity->link = link;
  return 0;
}

int PosixPlatform::FileIdentifyOpen(FILE* file, FileIdentity* identity) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return -1;
  IdentityOf(st, identity);
  return 0;
}

int PosixPlatform::FileStatus(const char* path, FileStatusInfo* info) {
  struct stat st;
  // Unlike FileIdentify, a link is described itself, so a dangling one succeeds.
  if (lstat(PosixHostPath(path).c_str(), &st) != 0) return -1;
  info->kind = KindOf(st.st_mode);
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->size = st.st_size;
  info->volume = static_cast<uint64_t>(st.st_dev);
  info->file_id = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int PosixPlatform::FileLink(const char* existing, const char* link_path) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, where
  // plain link() may follow it on some systems.
  return linkat(AT_FDCWD, PosixHostPath(existing).c_str(), AT_FDCWD, PosixHostPath(link_path).c_str(), 0);
}

FILE* PosixPlatform::FileOpenNoFollow(const char* path) {
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  int fd = open(PosixHostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int error = 0;
  // Asked of the descriptor, not the path, so the file checked is the one that was opened.
  if (fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  if (error) {
    close(fd);
    errno = error;
    return nullptr;
  }
  // O_NONBLOCK was for the open alone; the stream's reads go back to blocking mode.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return StreamOrClose(fd, "rb");
}

int PosixPlatform::FileSyncPath(const char* path) {
  return SyncDescriptorAndClose(open(PosixHostPath(path).c_str(), O_RDONLY | O_CLOEXEC));
}

int PosixPlatform::FileSystemSync(const char* path) {
#ifdef __linux__
  int fd = open(PosixHostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The descriptor only selects the file system; everything on it is flushed, not just path.
  int result = syncfs(fd);
  int error = errno;
  close(fd);
  errno = error;
  return result;
#else
  (void)path;
  sync();
  return 0;
#endif
}

int PosixPlatform::DirectoryRemove(const char* path) { return rmdir(PosixHostPath(path).c_str()); }

int PosixPlatform::DirectoryList(const char* path, std::vector<std::string>* names) {
  DIR* dir = opendir(PosixHostPath(path).c_str());
  if (!dir) return -1;
  names->clear();
  // readdir returns null both at the end and on an error, and only errno tells them apart. After
  // an error, names keeps the entries read so far.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0 ? 0 : -1;
}

PathKind PosixPlatform::PathKindFollow(const char* path) {
  struct stat st;
  // A dangling link counts as missing. Other failures, such as a directory that may not be
  // searched, leave the answer unknown.
  if (stat(PosixHostPath(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kPathMissing : kPathUnknown;
  if (S_ISDIR(st.st_mode)) return kPathDirectory;
  return S_ISREG(st.st_mode) ? kPathFile : kPathOther;
}

ProgramState PosixPlatform::ProgramCheck(const char* path) {
  std::string host = PosixHostPath(path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return kProgramMissing;
  if (!S_ISREG(st.st_mode)) return kProgramNotAFile;
  // Some execute bit must be set, and access must also grant execution to this process.
  if ((st.st_mode & 0111) == 0 || access(host.c_str(), X_OK) != 0) return kProgramNotExecutable;
  return kProgramRunnable;
}

bool PosixPlatform::ProgramPath(char* buffer, size_t size) {
  if (size < 2) return false;
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  // readlink cuts silently, so a result that fills the room is refused: with size 16, at most 14
  // bytes are accepted.
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
  buffer[n] = '\0';
  return true;
}
