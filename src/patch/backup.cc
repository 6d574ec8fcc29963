#include "patch/backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_batch.h"
#include "log/log.h"
#include "frontend/frontend.h"
#include "hive/keyed_table.h"
#include "patch/components.h"
#include "patch/install_files.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// The markers are stored by reference: the list holds their addresses.
const int kMandatory = 1;
const int kOptional = 0;

// A path keeps the marker it was first entered with; one of 256 characters or
// more does not fit the list's key slots and is not entered.
void AddBackupEntry(KeyedTable* list, const char* relative, const int* marker) {
  if (KeyedTableFind(list, relative, 0)) return;
  KeyedTableInsert(list, relative, 0, marker, sizeof *marker);
}

// The files in the list's order, each from the installation directory,
// compressed with 100 000-byte blocks.
std::vector<ArchiveBatchFile> BatchFiles(KeyedTable* list, const char* source_dir, std::vector<int>* mandatory) {
  std::vector<ArchiveBatchFile> files;
  KeyedTableIter entries;
  KeyedTableIterBegin(&entries, list);
  while (KeyedTableEntry* entry = KeyedTableIterNext(&entries)) {
    const char* relative = static_cast<const char*>(entry->key);
    char source[kPathBufferSize];
    PathJoin(source_dir, relative, source, sizeof source);
    files.push_back({source, relative, 0, 1});
    mandatory->push_back(*static_cast<const int*>(entry->value));
  }
  KeyedTableIterEnd(&entries);
  return files;
}

// 1 when the file was saved or may be missing; 0 stops the backup.
int ArchiveOneFile(ArchiveBatch* batch, const char* archive_path, const ArchiveBatchFile& file, int mandatory) {
  const char* source = file.source.c_str();
  const char* relative = file.name.c_str();
  int error = 0;
  if (Plat().PathKindNoFollow(source) == kPathLink)
    LogMessage("\t`%s' is a link: what it points to is archived\n", source);
  ArchiveBatchNext(batch, &error);
  const char* status = error == 0 ? "OK" : mandatory ? "FAILED (mandatory file!)" : "MISSING (ignored)";
  LogMessage("\tArchiving `%s' to %s - %s\n", source, archive_path, status);
  if (error == 0 || !mandatory) return 1;
  if (error == 1 || error == 13) {
    FrontEndMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative, error);
    LogMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative, error);
  } else {
    FrontEndMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
                    strerror(error));
    LogMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
               strerror(error));
  }
  return 0;
}

}  // namespace

int BackupThreads() {
  int threads = static_cast<int>(Plat().ProcessorCount());
  char value[32];
  if (!Plat().EnvironmentValue("KELVANE_BACKUP_THREADS", value, sizeof value)) return threads;
  char* end = nullptr;
  long limit = strtol(value, &end, 10);
  if (end == value || *end != '\0' || limit < 1) return threads;
  return limit < threads ? static_cast<int>(limit) : threads;
}

int BackupComponent(Hive spec, Hive manifest, const char* component, int revision, const char* source_dir,
                    const char* backup_dir) {
  KeyedTable* list = KeyedTableCreate(0, 0, 256);
  if (!list) {
    LogMessage("Out of memory for the backup list of %s revision %d\n", component, revision);
    return 0;
  }

  HiveSection recorded = HiveFindSection(manifest, nullptr, kManifestRevisionFiles, component, revision);
  if (recorded) {
    HiveIter it;
    HiveIterBegin(&it, recorded);
    while (HiveNode* node = HiveIterNext(&it)) {
      if (node->kind == HiveKindValue) AddBackupEntry(list, HiveNodeValue(node), &kMandatory);
    }
    HiveIterEnd(&it);
  }

  HiveSection files = HiveFindSection(spec, nullptr, kSpecComponentFiles, component);
  if (!files) {
    KeyedTableDestroy(list);
    return 1;
  }
  HiveIter it;
  HiveIterBegin(&it, files);
  while (HiveNode* node = HiveIterNext(&it)) AddBackupEntry(list, FileDestination(node), &kOptional);
  HiveIterEnd(&it);

  char name[kPathBufferSize];
  snprintf(name, sizeof name, "%s-%d.bak", component, revision);
  char path[kPathBufferSize];
  PathJoin(backup_dir, name, path, sizeof path);
  LogMessage("Creating backup archive %s of %s revision %d:\n", name, component, revision);
  if (!JournalConfirmed(path)) {
    KeyedTableDestroy(list);
    return 0;
  }
  MakeDirs(path);

  int error = 0;
  Archive* archive = ArchiveOpen(path, kArchiveCreate, 0, &error);
  if (!archive) {
    LogMessage("Archivelib: Failed to open %s for creation/overwrite. error = %d (%s)\n", path, error,
               strerror(error));
    KeyedTableDestroy(list);
    return 0;
  }

  int result = 1;
  std::vector<int> mandatory;
  std::vector<ArchiveBatchFile> saved = BatchFiles(list, source_dir, &mandatory);
  ArchiveBatch* batch = ArchiveBatchBegin(archive, saved, BackupThreads());
  for (size_t i = 0; i < saved.size(); ++i) {
    if (!ArchiveOneFile(batch, path, saved[i], mandatory[i])) {
      result = 0;
      break;
    }
  }
  ArchiveBatchEnd(batch);

  // An archive whose index could not be written cannot give the files back:
  // the backup has failed although every file went in.
  if (!ArchiveClose(archive, 1, &error) && result) {
    FrontEndMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error,
                    strerror(error));
    LogMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error, strerror(error));
    result = 0;
  }
  KeyedTableDestroy(list);
  return result;
}
