// The installation's lock file: one run at a time in an installation, the
// front end's and kelvane-remove's alike.
#pragma once

#include <string>

#include "platform/platform.h"

struct InstallLock {
  std::string path;
  PlatformHandle handle = nullptr;
};

// 1: the lock is held; 0: another run holds it (*holder names it when known);
// -1: the lock file could not be made (*error).
int InstallLockAcquire(const std::string& path, InstallLock* lock, std::string* holder,
                       std::string* error, bool* was_stale);
// Lets go of the lock and removes its file; false, with *error saying why,
// when the file stays (the next run takes it over).
bool InstallLockRelease(InstallLock* lock, std::string* error);
