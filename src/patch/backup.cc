#include "patch/backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_batch.h"
#include "archive/archive_prepared.h"
#include "log/log.h"
#include "frontend/frontend.h"
#include "hive/keyed_table.h"
#include "patch/backup_prepare.h"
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

// 1 when the file was saved or may be missing; 0 stops the backup.
// The look at its turn of a prepared entry has seen whether its name is a
// link already.
int ArchiveOneFile(ArchiveBatch* batch, const char* archive_path, const ArchiveBatchFile& file, int mandatory,
                   const ArchivePrepared* prepared, size_t index) {
  const char* source = file.source.c_str();
  const char* relative = file.name.c_str();
  int error = 0;
  bool link = false;
  if (!ArchivePreparedSawLink(prepared, index, &link)) link = Plat().PathKindNoFollow(source) == kPathLink;
  if (link)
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

std::vector<ArchiveBatchFile> BackupBatchFiles(const std::vector<BackupEntry>& entries, const char* source_dir) {
  std::vector<ArchiveBatchFile> files;
  for (const BackupEntry& entry : entries) {
    char source[kPathBufferSize];
    PathJoin(source_dir, entry.relative.c_str(), source, sizeof source);
    files.push_back({source, entry.relative, 0, 1});
  }
  return files;
}

int BackupThreads() {
  int threads = static_cast<int>(Plat().ProcessorCount());
  char value[32];
  if (!Plat().EnvironmentValue("KELVANE_BACKUP_THREADS", value, sizeof value)) return threads;
  char* end = nullptr;
  long limit = strtol(value, &end, 10);
  if (end == value || *end != '\0' || limit < 1) return threads;
  return limit < threads ? static_cast<int>(limit) : threads;
}

int BackupEntries(Hive spec, Hive manifest, const char* component, int revision, std::vector<BackupEntry>* entries) {
  entries->clear();
  KeyedTable* list = KeyedTableCreate(0, 0, 256);
  if (!list) return -1;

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
    return 0;
  }
  HiveIter it;
  HiveIterBegin(&it, files);
  while (HiveNode* node = HiveIterNext(&it)) AddBackupEntry(list, FileDestination(node), &kOptional);
  HiveIterEnd(&it);

  KeyedTableIter table;
  KeyedTableIterBegin(&table, list);
  while (KeyedTableEntry* entry = KeyedTableIterNext(&table))
    entries->push_back({static_cast<const char*>(entry->key), *static_cast<const int*>(entry->value) == kMandatory});
  KeyedTableIterEnd(&table);
  KeyedTableDestroy(list);
  return 1;
}

std::string BackupArchiveName(const char* component, int revision) {
  char name[kPathBufferSize];
  snprintf(name, sizeof name, "%s-%d.bak", component, revision);
  return name;
}

int BackupComponent(Hive spec, Hive manifest, const char* component, int revision, const char* source_dir,
                    const char* backup_dir) {
  std::vector<BackupEntry> entries;
  int listed = BackupEntries(spec, manifest, component, revision, &entries);
  if (listed < 0) {
    LogMessage("Out of memory for the backup list of %s revision %d\n", component, revision);
    return 0;
  }
  if (listed == 0) return 1;

  std::string name = BackupArchiveName(component, revision);
  char path[kPathBufferSize];
  PathJoin(backup_dir, name.c_str(), path, sizeof path);
  LogMessage("Creating backup archive %s of %s revision %d:\n", name.c_str(), component, revision);
  if (!JournalConfirmed(path)) return 0;
  MakeDirs(path);

  // What was compressed before the product stopped, where its sources are
  // still as they were then.
  std::vector<ArchiveBatchFile> saved = BackupBatchFiles(entries, source_dir);
  ArchivePrepared* prepared = BackupPreparedTake(path);
  Archive* archive = prepared ? ArchivePreparedOpen(prepared, path, saved) : nullptr;
  int error = 0;
  if (!archive) {
    int left_error = 0;
    if (const char* left = ArchivePreparedLeftBehind(prepared, &left_error))
      LogMessage("The backup compressed ahead is left in %s: it cannot be told to be this run's file (%s).\n", left,
                 Plat().ErrorText(left_error).c_str());
    ArchivePreparedFree(prepared);
    prepared = nullptr;
    archive = ArchiveOpen(path, kArchiveCreate, 0, &error);
  }
  if (!archive) {
    LogMessage("Archivelib: Failed to open %s for creation/overwrite. error = %d (%s)\n", path, error,
               strerror(error));
    return 0;
  }

  int result = 1;
  ArchiveBatch* batch = ArchiveBatchBegin(archive, saved, BackupThreads(), prepared);
  for (size_t i = 0; i < saved.size(); ++i) {
    if (!ArchiveOneFile(batch, path, saved[i], entries[i].mandatory, prepared, i)) {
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
  ArchivePreparedFree(prepared);
  return result;
}
