/*
 * Works out what a component's backup holds, what its archive is called and how many threads
 * compress it. Paths recorded in the manifest enter a hash table first as mandatory, then the
 * patch's destinations as optional. The table's iteration order becomes the archive order, so
 * changing its sizes or the order of insertion can change the archive.
 */
#include "patch/backup_entries.h"

#include <cstdio>
#include <cstdlib>

#include "hive/keyed_table.h"
#include "layout/layout.h"
#include "patch/component_files.h"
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
  // Recorded paths are entered first, so one that both lists name stays mandatory.
  if (KeyedTableFind(list, relative, 0)) return;
  KeyedTableInsert(list, relative, 0, marker, sizeof *marker);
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
  // With 8 processors, "4" gives 4 and "16" gives 8, while "0" and "4x" leave it at 8.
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
      // The path is the node's value, not its name; nodes of other kinds are skipped.
      if (node->kind == HiveKindValue) AddBackupEntry(list, HiveNodeValue(node), &kMandatory);
    }
    HiveIterEnd(&it);
  }

  std::vector<ComponentFile> files;
  // This returns before anything is copied out, so entries stays empty even when the manifest
  // recorded files.
  if (!ComponentFiles(spec, nullptr, component, &files)) {
    KeyedTableDestroy(list);
    return 0;
  }
  for (const ComponentFile& file : files) AddBackupEntry(list, file.destination, &kOptional);

  KeyedTableIter table;
  KeyedTableIterBegin(&table, list);
  // The key is copied into a string and the marker reduced to a bool, so the entries outlive the
  // table destroyed below.
  while (KeyedTableEntry* entry = KeyedTableIterNext(&table))
    entries->push_back({static_cast<const char*>(entry->key), *static_cast<const int*>(entry->value) == kMandatory});
  KeyedTableIterEnd(&table);
  KeyedTableDestroy(list);
  return 1;
}

// "core" and 3 give "core-3.bak". BackupPrepare stores its candidates under a path with this name
// and BackupComponent looks them up by it, so both must build it here.
std::string BackupArchiveName(const char* component, int revision) {
  char name[kPathBufferSize];
  snprintf(name, sizeof name, "%s-%d.bak", component, revision);
  return name;
}
