// The installation's lock file, through the platform seam only: kelvane-remove
// is made for every host from it.
#include <cerrno>
#include <cstring>

#include "common/install_lock.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Reads errno when it is called, so it has to come right after the step that failed.
std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

}  // namespace

// *was_stale and *holder are reset first, so nothing from an earlier call shows through.
int InstallLockAcquire(const std::string& path, InstallLock* lock, std::string* holder,
                       std::string* error, bool* was_stale) {
  *was_stale = false;
  if (!PathMakeParents(path)) {
    *error = Reason("cannot create the folder of", path);
    return -1;
  }
  PlatformHandle handle = nullptr;
  // The starting value makes a failure that sets no step read as "cannot create".
  LockFileStep step = kLockStepCreate;
  holder->clear();
  int result = Plat().LockFileAcquire(path.c_str(), &handle, holder, was_stale, &step);
  // Only a positive result fills *lock. After 0 or -1 the caller's lock stays as it was.
  if (result > 0) {
    lock->path = path;
    lock->handle = handle;
  }
  if (result >= 0) return result;
  // A link gets a message without errno's text.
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
  // Cleared even when the file stays, so a second release returns true and does not use the handle
  // again.
  lock->handle = nullptr;
  if (!removed) *error = Reason("cannot remove the lock file", lock->path) + "; the next run takes it over";
  return removed;
}
