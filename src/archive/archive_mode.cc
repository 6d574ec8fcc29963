// The permission bits of an entry, in the high half of its flags; kept
// apart from the writer so that the writer's own steps stay as they are.
#include "archive/archive.h"
#include "archive/archive_reader.h"

#include "platform/platform.h"

uint32_t ArchiveModeFlags(const char* path) {
  uint32_t mode = 0;
  if (Plat().FileGetMode(path, &mode) != 0) return 0;
  return kArchiveFlagMode | (mode & kArchiveModeBits) << kArchiveModeShift;
}

uint32_t ArchiveModeFlagsOf(const FileIdentity& identity) {
  if (!identity.has_mode) return 0;
  return kArchiveFlagMode | (identity.mode & kArchiveModeBits) << kArchiveModeShift;
}

bool ArchiveEntryMode(const ArchiveEntry* entry, uint32_t* mode) {
  if (!entry || !(entry->flags & kArchiveFlagMode)) return false;
  *mode = entry->flags >> kArchiveModeShift & kArchiveModeBits;
  return true;
}
