// The backup archives of an installation, opened and verified entry by entry
// before anything is taken from them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct BackupArchiveEntry {
  std::string name;  // as recorded, relative to the installation directory
  uint32_t index;    // its place in the archive
};

struct BackupArchive {
  std::string name;  // "core-1.bak"
  std::string component;
  int revision = 0;
  std::string path;
  bool exists = false;
  // Not a link, opened, every entry intact and every entry named below the
  // directory it is restored to.
  bool verifies = false;
  std::string problem;  // why it does not verify; empty when it does
  std::vector<BackupArchiveEntry> entries;
};

std::string BackupArchiveName(const std::string& component, int revision);

// Opens and verifies {component}-{revision}.bak in backup_dir; the component
// name must have passed RemovalComponentProblem.
BackupArchive BackupArchiveCheck(const std::string& backup_dir, const std::string& component, int revision);

// Each archive is read once, however many plans ask for it; what
// BackupArchiveCached returns stays valid as long as the cache.
struct BackupArchiveCache {
  std::deque<BackupArchive> checked;
};

const BackupArchive& BackupArchiveCached(BackupArchiveCache* cache, const std::string& backup_dir,
                                         const std::string& component, int revision);
