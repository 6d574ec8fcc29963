// The lock file on POSIX hosts: an flock on the file linked at the name.
// The holder is whoever has the flock on the file now linked there; a file
// that is there but locked by nobody was left by a run that ended without
// removing it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_fault.h"
#include "platform/posix/handles.h"
#include "platform/posix/posix.h"

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The first line of what the holder wrote, read without taking the lock.
std::string HolderText(int fd) {
  char text[64] = {0};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  text[n] = '\0';
  char* end = strchr(text, '\n');
  if (end) *end = '\0';
  return text;
}

// Whether fd is still the file linked at path (its holder may have removed
// it between our open and our lock).
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace

int PosixPlatform::LockFileAcquire(const char* windows_path, PlatformHandle* lock, std::string* holder,
                                   bool* was_stale, LockFileStep* step) {
  std::string path = PosixHostPath(windows_path);
  *was_stale = false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool created = true;
    // A link planted at path would have the file it points to truncated.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: try again
    }
    if (fd < 0) {
      *step = errno == ELOOP ? kLockStepLink : kLockStepCreate;
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int lock_error = errno;
      if (lock_error != EWOULDBLOCK) {
        close(fd);
        errno = lock_error;
        *step = kLockStepLock;
        return -1;
      }
      *holder = HolderText(fd);
      close(fd);
      return 0;
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    *was_stale = !created;
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || !WriteAll(fd, text, static_cast<size_t>(length))) {
      int write_error = errno;
      unlink(path.c_str());
      close(fd);
      errno = write_error;
      *step = kLockStepWrite;
      return -1;
    }
    *lock = PosixHandleNew(PosixHandle::kLockFile, path);
    PosixHandleFind(*lock, PosixHandle::kLockFile)->fd = fd;
    return 1;
  }
  errno = EAGAIN;
  *step = kLockStepSettle;
  return -1;
}

bool PosixPlatform::LockFileRelease(PlatformHandle lock) {
  PosixHandle* record = PosixHandleFind(lock, PosixHandle::kLockFile);
  if (!record) return true;
  // The name goes while the lock is held: a run that takes the lock once it
  // is let go finds a file no longer named, and makes its own.
  int removed = unlink(record->name.c_str());
  int error = errno;
  TestPoint("lock-file-unlinked");
  close(record->fd);
  PosixHandleClose(lock, PosixHandle::kLockFile);
  if (removed == 0 || error == ENOENT) return true;
  errno = error;
  return false;
}
