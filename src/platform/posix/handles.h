// Event and service handles of the POSIX platform: a handle is a record that
// names what it stands for. Only handles made here are accepted back.
#pragma once

#include <string>

#include "platform/posix/posix.h"

struct PosixHandle {
  enum Kind { kEvent, kServiceManager, kService, kLockFile } kind;
  std::string name;
  int fd = -1;  // a lock file's descriptor
};

PlatformHandle PosixHandleNew(PosixHandle::Kind kind, const std::string& name);
// The record of a live handle of that kind, or null.
PosixHandle* PosixHandleFind(PlatformHandle handle, PosixHandle::Kind kind);
// Releases a live handle of that kind; anything else is left alone.
void PosixHandleClose(PlatformHandle handle, PosixHandle::Kind kind);
