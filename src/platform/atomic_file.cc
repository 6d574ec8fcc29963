#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_fault.h"

namespace {

const char kNameCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const int kRandomLength = 12;
// Each name is one of 36^12: only a planted file or a broken random source
// collides this often, and neither is waited out.
const int kNameAttempts = 100;

// Where the file name starts: after the last separator, or after the drive
// of a drive-relative path ("C:name").
size_t NameStart(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) return separator + 1;
  if (path.size() >= 2 && path[1] == ':') return 2;
  return 0;
}

// The directory to sync once the name is in place. Windows syncs none, so a
// drive-relative "C:name" may go to ".": on POSIX it is a name in the
// current directory.
std::string DirectoryOf(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  if (separator == 0) return path.substr(0, 1);  // the root itself
  return path.substr(0, separator);
}

// The target's directory, a dot, its name, ".new-" and the random part.
std::string TemporaryName(const std::string& path, const unsigned char* random) {
  size_t start = NameStart(path);
  std::string name = path.substr(0, start) + "." + path.substr(start) + ".new-";
  // 256 is not a multiple of 36; the first four characters come a little
  // more often, which costs a fraction of a bit of the 62.
  for (int i = 0; i < kRandomLength; ++i) name += kNameCharacters[random[i] % (sizeof kNameCharacters - 1)];
  return name;
}

}  // namespace

bool AtomicFileBegin(AtomicFile* atomic, const char* path, const char* stdio_mode, unsigned permissions) {
  atomic->path = path;
  atomic->temp_path.clear();
  atomic->file = nullptr;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char random[kRandomLength];
    if (!Plat().RandomBytes(random, sizeof random)) return false;
    // Kept on failure too, so that a caller can name what it could not create.
    atomic->temp_path = TemporaryName(atomic->path, random);
    atomic->file = Plat().FileCreateExclusive(atomic->temp_path.c_str(), stdio_mode, permissions);
    if (atomic->file) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

int AtomicFileCommit(AtomicFile* atomic) {
  FILE* file = atomic->file;
  if (!file) {
    errno = EBADF;
    return -1;
  }
  atomic->file = nullptr;
  // A write that failed earlier leaves a hole that no flush reports.
  bool written = !Plat().FileError(file);
  if (!written) errno = EIO;
  written = written && Plat().FileFlush(file) == 0 && (!atomic->sync || Plat().FileSync(file) == 0);
  int error = errno;
  if (Plat().FileClose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  // Where a writer killed leaves its temporary: a test holds it here.
  if (written) TestPoint(("atomic-replace:" + atomic->path.substr(NameStart(atomic->path))).c_str());
  if (written && Plat().FileReplace(atomic->temp_path.c_str(), atomic->path.c_str()) == 0)
    return !atomic->sync || Plat().DirectorySync(DirectoryOf(atomic->path).c_str()) == 0 ? 0 : -1;
  if (written) error = errno;
  Plat().FileRemove(atomic->temp_path.c_str());
  errno = error;
  return -1;
}

void AtomicFileAbort(AtomicFile* atomic) {
  if (!atomic->file) return;
  // The caller reports why it gave up after this; errno still says so.
  int error = errno;
  Plat().FileClose(atomic->file);
  atomic->file = nullptr;
  Plat().FileRemove(atomic->temp_path.c_str());
  errno = error;
}

bool AtomicFileIsTemporaryName(const std::string& name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".new-";
  if (name.size() != prefix.size() + kRandomLength || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!strchr(kNameCharacters, name[i]) || name[i] == '\0') return false;
  return true;
}
