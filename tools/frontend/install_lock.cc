// The installation's lock file and the paths that name it, through the
// platform seam only: kelvane-remove is made for every host from these.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "frontend_tool.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

const char kHostSeparator = kHostPathSeparator;

// Where the host's separator is a backslash both marks count; elsewhere a backslash is an ordinary
// character of a name.
bool IsSeparator(char c) { return c == '/' || c == kHostSeparator; }

std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

}  // namespace

bool FrontEndPathIsAbsolute(const std::string& path) {
  return !path.empty() && (IsSeparator(path[0]) || (kHostSeparator == '\\' && PathIsAbsolute(path.c_str())));
}

bool FrontEndHasSeparator(const std::string& path) {
  return path.find_first_of(kHostSeparator == '\\' ? "/\\:" : "/") != std::string::npos;
}

std::vector<std::string> FrontEndSearchPath() {
  std::vector<std::string> dirs;
  std::vector<char> value(65536);
  if (!Plat().EnvironmentValue("PATH", value.data(), value.size())) return dirs;
  std::string list = value.data();
  size_t start = 0;
  for (;;) {
    size_t end = list.find(kHostPathListSeparator, start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty entries are dropped, not read as the current directory: with a colon as separator,
    // /bin::/usr/bin gives two folders.
    if (!dir.empty()) dirs.push_back(dir);
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}

std::string FrontEndJournalName(const std::string& path) {
  std::string name = path;
  // A drive's colon cannot stand inside a path: C:\x is kept as C\x.
  if (name.size() >= 3 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
      (name[2] == '/' || name[2] == '\\'))
    name.erase(1, 1);
  // Leading separators go so that the name can be joined below another folder: /etc/a.conf gives
  // etc/a.conf.
  size_t skip = 0;
  while (skip < name.size() && IsSeparator(name[skip])) ++skip;
  return name.substr(skip);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || FrontEndPathIsAbsolute(path)) return path;
  char cwd[4096];
  if (!Plat().GetCurrentDirectory(cwd, sizeof cwd)) return path;
  return PathToHost(cwd) + kHostSeparator + path;
}

int InstallLockAcquire(const std::string& path, InstallLock* lock, std::string* holder,
                       std::string* error, bool* was_stale) {
  *was_stale = false;
  if (!PathMakeParents(path)) {
    *error = Reason("cannot create the folder of", path);
    return -1;
  }
  PlatformHandle handle = nullptr;
  LockFileStep step = kLockStepCreate;
  holder->clear();
  int result = Plat().LockFileAcquire(path.c_str(), &handle, holder, was_stale, &step);
  if (result > 0) {
    lock->path = path;
    lock->handle = handle;
  }
  if (result >= 0) return result;
  switch (step) {
    case kLockStepLink: *error = path + " is a link, which is never followed"; break;
    case kLockStepLock: *error = Reason("cannot lock", path); break;
    case kLockStepWrite: *error = Reason("cannot write", path); break;
    case kLockStepSettle: *error = Reason("cannot settle the lock file", path); break;
    case kLockStepCreate: *error = Reason("cannot create", path); break;
  }
  return -1;
}

bool InstallLockRelease(InstallLock* lock, std::string* error) {
  if (!lock->handle) return true;
  bool removed = Plat().LockFileRelease(lock->handle);
  lock->handle = nullptr;
  if (!removed) *error = Reason("cannot remove the lock file", lock->path) + "; the next run takes it over";
  return removed;
}
