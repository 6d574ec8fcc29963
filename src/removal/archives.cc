/*
 * Decides whether a backup archive can be restored from, before anything is taken out of it.
 * BackupArchiveCheck refuses links, opens the archive and has VerifyEntries test each name and its
 * data, stopping at the first fault. The outcome is a record, not an error: a problem text, or the
 * list of entries. BackupArchiveCached keeps these records by path.
 */
#include "removal/archives.h"

#include <cerrno>
#include <cstring>

#include "archive/archive_reader.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "removal/paths.h"

namespace {

std::string ErrorText(int error) {
  if (error == kArchiveErrorDamaged) return "data damaged, or not of the recorded size";
  // The bzip2 library's failures are EIO's number too: the file's own
  // I/O error would be misnamed as the library's.
  if (error == kArchiveErrorBzip2) return Plat().ErrorText(error) + " (reading the file, or in the bzip2 library)";
  return Plat().ErrorText(error);
}

// Every entry decompressed and checked, and named where it can be restored;
// the first fault found, or empty.
std::string VerifyEntries(Archive* archive, BackupArchive* out) {
  uint32_t count = ArchiveEntryCount(archive);
  for (uint32_t i = 0; i < count; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    RemovalName name;
    if (const char* problem = RemovalNameRead(entry->name, &name))
      return "its entry " + entry->name + " " + problem + ", which would lead out of the installation directory";
    int error = 0;
    // The null argument means that no data is wanted back; the read serves only to show whether
    // the entry is intact.
    if (!ArchiveReadEntry(archive, i, nullptr, &error)) return "its entry " + entry->name + ": " + ErrorText(error);
    // Reached only by entries that passed both tests; i is kept as the entry's place in the
    // archive.
    out->entries.push_back({entry->name, i});
  }
  return "";
}

}  // namespace

std::string BackupArchiveName(const std::string& component, int revision) {
  return component + "-" + std::to_string(revision) + ".bak";
}

BackupArchive BackupArchiveCheck(const std::string& backup_dir, const std::string& component, int revision) {
  BackupArchive out;
  out.name = BackupArchiveName(component, revision);
  out.component = component;
  out.revision = revision;
  out.path = PathJoined(backup_dir, out.name);
  // Tested before opening, so that a link is reported as one and its target is not read.
  if (Plat().PathKindNoFollow(out.path.c_str()) == kPathLink) {
    out.exists = true;
    out.problem = "it is a link, which is not followed";
    return out;
  }
  int error = 0;
  Archive* archive = ArchiveOpenForReading(out.path.c_str(), 0, &error);
  if (!archive) {
    // These two errors mean that nothing is at the path. With others, such as a refused
    // permission, the archive counts as present but unusable.
    out.exists = error != ENOENT && error != ENOTDIR;
    if (error == kArchiveErrorDamaged) out.problem = "it is not a backup archive, or its index is damaged";
    else out.problem = ErrorText(error);
    return out;
  }
  out.exists = true;
  out.problem = VerifyEntries(archive, &out);
  out.verifies = out.problem.empty();
  // A fault in the third entry would leave the first two listed; clearing them means that entries
  // are never offered from an archive that failed.
  if (!out.verifies) out.entries.clear();
  ArchiveClose(archive, 0, &error);
  return out;
}

const BackupArchive& BackupArchiveCached(BackupArchiveCache* cache, const std::string& backup_dir,
                                         const std::string& component, int revision) {
  std::string path = PathJoined(backup_dir, BackupArchiveName(component, revision));
  // Failed checks are found here too, so an archive that changes later keeps its first result for
  // the life of the cache.
  for (const BackupArchive& archive : cache->checked)
    if (archive.path == path) return archive;
  // The deque matters: push_back leaves references to its earlier elements valid, whereas a vector
  // could move them.
  cache->checked.push_back(BackupArchiveCheck(backup_dir, component, revision));
  return cache->checked.back();
}
