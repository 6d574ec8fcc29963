// Directories held open on POSIX hosts: a descriptor, and the *at calls
// relative to it, so that no name is looked up again from the root.
#include "platform/posix/posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct DirectoryHandleTag {
  int fd;
};

namespace {

// One component: a name in the directory, never a way out of it.
bool NameValid(const char* name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strpbrk(name, "/\\")) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int Fd(DirectoryHandle dir) { return dir ? dir->fd : AT_FDCWD; }

// A name in a held directory, or a whole path where there is none.
bool PlaceValid(DirectoryHandle dir, const char* name) {
  if (dir) return NameValid(name);
  if (name && *name) return true;
  errno = ENOENT;
  return false;
}

std::string NameAt(DirectoryHandle dir, const char* name) { return dir ? std::string(name) : PosixHostPath(name); }

uint32_t KindOf(mode_t mode) {
  if (S_ISREG(mode)) return kFileKindRegular;
  if (S_ISDIR(mode)) return kFileKindDirectory;
  if (S_ISLNK(mode)) return kFileKindLink;
  return kFileKindOther;
}

void Fill(const struct stat& st, FileStatusInfo* info) {
  info->kind = KindOf(st.st_mode);
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->size = st.st_size;
  info->volume = static_cast<uint64_t>(st.st_dev);
  info->file_id = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

DirectoryHandle PosixPlatform::DirOpen(DirectoryHandle parent, const char* name) {
  std::string path = parent ? std::string(name ? name : "") : PosixHostPath(name);
  if (parent && !NameValid(name)) return nullptr;
  if (!parent && path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  int fd = openat(Fd(parent), path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link at the name is ENOTDIR under O_DIRECTORY on some hosts: told apart.
    int error = errno;
    struct stat st;
    if (error == ENOTDIR && fstatat(Fd(parent), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      error = ELOOP;
    errno = error;
    return nullptr;
  }
  return new DirectoryHandleTag{fd};
}

void PosixPlatform::DirClose(DirectoryHandle dir) {
  if (!dir) return;
  close(dir->fd);
  delete dir;
}

int PosixPlatform::DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) {
  struct stat st;
  if (name && !*name) {
    if (fstat(Fd(dir), &st) != 0) return -1;
  } else {
    if (!NameValid(name)) return -1;
    if (fstatat(Fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  }
  Fill(st, info);
  return 0;
}

int PosixPlatform::DirMake(DirectoryHandle dir, const char* name, unsigned permissions) {
  if (!NameValid(name)) return -1;
  if (mkdirat(Fd(dir), name, permissions & 07777) != 0) return -1;
  // mkdir leaves out what the umask masks.
  struct stat st;
  if (fstatat(Fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & 07777) != (permissions & 07777)) {
    int fd = openat(Fd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fchmod(fd, permissions & 07777);
      close(fd);
    }
  }
  return 0;
}

FILE* PosixPlatform::DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) {
  if (!NameValid(name)) return nullptr;
  int access = strchr(mode, '+') ? O_RDWR : O_WRONLY;
  int fd = openat(Fd(dir), name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions & 0777);
  if (fd < 0) return nullptr;
  struct stat st;
  bool moded = fstat(fd, &st) == 0 && ((st.st_mode & 07777) == (permissions & 07777) ||
                                       fchmod(fd, permissions & 07777) == 0);
  FILE* file = moded ? fdopen(fd, mode) : nullptr;
  if (!file) {
    int error = errno;
    close(fd);
    unlinkat(Fd(dir), name, 0);
    errno = error;
  }
  return file;
}

int PosixPlatform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                             const FileStatusInfo* expected) {
  if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
  std::string from_path = NameAt(from, from_name), to_path = NameAt(to, to_name);
  from_name = from_path.c_str();
  to_name = to_path.c_str();
  if (expected) {
    // Held directories are the run's own: between this look and the rename
    // nobody else can put anything at the name.
    struct stat st;
    if (fstatat(Fd(from), from_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != expected->volume ||
        static_cast<uint64_t>(st.st_ino) != expected->file_id) {
      errno = kErrnoNotTheFile;
      return -1;
    }
  }
  return renameat(Fd(from), from_name, Fd(to), to_name);
}

int PosixPlatform::DirRemove(DirectoryHandle dir, const char* name, bool directory) {
  if (!NameValid(name)) return -1;
  return unlinkat(Fd(dir), name, directory ? AT_REMOVEDIR : 0);
}

int PosixPlatform::DirList(DirectoryHandle dir, std::vector<std::string>* names) {
  // A descriptor of its own: the listing moves it.
  int fd = openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  names->clear();
  errno = 0;
  while (struct dirent* entry = readdir(listing))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
  int error = errno;
  closedir(listing);
  errno = error;
  return error == 0 ? 0 : -1;
}

int PosixPlatform::DirSync(DirectoryHandle dir) { return fsync(Fd(dir)); }

int PosixPlatform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
  // Without AT_SYMLINK_FOLLOW a link at from_name is linked itself.
  return linkat(Fd(from), NameAt(from, from_name).c_str(), Fd(to), NameAt(to, to_name).c_str(), 0);
}

FILE* PosixPlatform::DirOpenFile(DirectoryHandle dir, const char* name) {
  if (!NameValid(name)) return nullptr;
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  int fd = openat(Fd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  int flags = error ? -1 : fcntl(fd, F_GETFL);
  if (!error && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) error = errno;
  FILE* file = error ? nullptr : fdopen(fd, "rb");
  if (!file) {
    if (!error) error = errno;
    close(fd);
    errno = error;
  }
  return file;
}
