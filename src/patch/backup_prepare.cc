#include "patch/backup_prepare.h"

#include <string>
#include <utility>
#include <vector>

#include "layout/layout.h"
#include "patch/backup_entries.h"
#include "patch/checks.h"
#include "patch/component_case.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Each candidate holds its file open until its turn: a patch of very many
// components must not use up the streams the run needs (Windows' C library
// has 512); the archives past these are written at their turn as before.
const size_t kMostCandidates = 64;

// The candidates made, by archive path, until their turn or the run's end.
std::vector<std::pair<std::string, ArchivePrepared*>>& Prepared() {
  static std::vector<std::pair<std::string, ArchivePrepared*>> prepared;
  return prepared;
}

}  // namespace

void BackupPrepare(Hive spec, Hive manifest, const char* install_dir, const char* backup_dir) {
  if (Plat().PathKindNoFollow(backup_dir) != kPathDirectory) return;
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (Prepared().size() >= kMostCandidates) break;
    const char* component = HiveNodeName(node);
    int installed = InstalledRevision(manifest, component);
    if (ComponentCaseOf(ComponentPatchRevision(spec, component), installed, 1) != kComponentUpgradeBackedUp) continue;
    std::vector<BackupEntry> entries;
    if (BackupEntries(spec, manifest, component, installed, &entries) != 1 || entries.empty()) continue;
    char path[kPathBufferSize];
    PathJoin(backup_dir, BackupArchiveName(component, installed).c_str(), path, sizeof path);
    ArchivePrepared* prepared = ArchivePrepare(path, BackupBatchFiles(entries, install_dir), BackupThreads());
    if (prepared) Prepared().emplace_back(path, prepared);
  }
  HiveIterEnd(&it);
}

ArchivePrepared* BackupPreparedTake(const char* archive_path) {
  auto& prepared = Prepared();
  for (auto it = prepared.begin(); it != prepared.end(); ++it) {
    if (it->first != archive_path) continue;
    ArchivePrepared* taken = it->second;
    prepared.erase(it);
    return taken;
  }
  return nullptr;
}

void BackupPreparedDiscard() {
  for (auto& [path, prepared] : Prepared()) ArchivePreparedFree(prepared);
  Prepared().clear();
}
