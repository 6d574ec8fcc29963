/*
 * Keeps the set of live handle records, shared by the whole process; a handle is the record's
 * address and is looked up there before use.
 */
#include "platform/posix/handles.h"

#include <set>

namespace {

std::set<PosixHandle*>& LiveHandles() {
  static std::set<PosixHandle*> handles;
  return handles;
}

}  // namespace

PlatformHandle PosixHandleNew(PosixHandle::Kind kind, const std::string& name) {
  PosixHandle* handle = new PosixHandle{kind, name};
  LiveHandles().insert(handle);
  return reinterpret_cast<PlatformHandle>(handle);
}

PosixHandle* PosixHandleFind(PlatformHandle handle, PosixHandle::Kind kind) {
  PosixHandle* record = reinterpret_cast<PosixHandle*>(handle);
  // Membership is tested first, since a closed handle's record is freed and its kind must not be
  // read.
  if (!LiveHandles().count(record) || record->kind != kind) return nullptr;
  return record;
}

void PosixHandleClose(PlatformHandle handle, PosixHandle::Kind kind) {
  PosixHandle* record = PosixHandleFind(handle, kind);
  if (!record) return;
  LiveHandles().erase(record);
  delete record;
}
