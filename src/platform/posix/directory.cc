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
  if (!NameValid(from_name) || !NameValid(to_name)) return -1;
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
