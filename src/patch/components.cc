#include "patch/components.h"

#include <vector>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "patch/backup.h"
#include "patch/checks.h"
#include "patch/install_files.h"
#include "layout/layout.h"
#include "patch/registration.h"
#include "patch/scripts.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Whether an earlier run of this patch registered the component already.
bool PatchUsesComponent(Hive manifest, const char* patch, const char* component) {
  HiveSection patches = HiveFindSection(manifest, nullptr, "%s", kManifestPatches);
  HiveSection record = patches ? HiveFindChildSection(manifest, patches, "%s", patch) : nullptr;
  return record && HiveGetInt(manifest, record, 0, kPatchUses, component) != 0;
}

}  // namespace

void RecordUninstallScripts(Hive spec, Hive manifest, const char* component, const char* kind) {
  HiveSection list = HiveFindSection(spec, nullptr, kSpecComponentScripts, component, kind);
  if (!list) return;
  HiveSection record = HiveMakeSection(manifest, nullptr, kManifestScripts, component, kind);
  if (!record) return;
  HiveIter it;
  HiveIterBegin(&it, list);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind == HiveKindValue) HiveSetChildString(manifest, record, HiveNodeValue(node), "%s", HiveNodeName(node));
  }
  HiveIterEnd(&it);
}

ComponentCase ComponentCaseOf(int patch_revision, int installed, int backup) {
  if (patch_revision > installed) return backup ? kComponentUpgradeBackedUp : kComponentUpgrade;
  if (patch_revision == installed) return kComponentSame;
  return backup ? kComponentArchiveOlder : kComponentSkipOlder;
}

bool ComponentCaseInstalls(ComponentCase which) { return which <= kComponentSame; }

bool ComponentCaseBacksUp(ComponentCase which) {
  return which == kComponentUpgradeBackedUp || which == kComponentArchiveOlder;
}

int ComponentCaseBackedUp(ComponentCase which, int patch_revision, int installed) {
  return which == kComponentUpgradeBackedUp ? installed : patch_revision;
}

int ComponentPatchRevision(Hive spec, const char* component) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  return components ? HiveGetInt(spec, components, 0, kComponentRevision, component) : 0;
}

void ComponentStagingDir(const char* backup_dir, char* out, int size) { PathJoin(backup_dir, "tmp", out, size); }

int RemoveStagingDir(const char* path) { return Plat().RemoveTree(path) ? 1 : 0; }

bool OutputsIntact() {
  int dialogue = FrontEndWriteError();
  int log = LogWriteError();
  // Said once: the run's later checks find the same failure.
  static int said_dialogue = 0, said_log = 0;
  if (dialogue == said_dialogue && log == said_log) return !dialogue && !log;
  said_dialogue = dialogue;
  said_log = log;
  if (dialogue) LogMessage(kLogCannotWriteFrontEnd,
                           Plat().ErrorText(dialogue).c_str());
  if (log) FrontEndMessage("Cannot write the diagnostic log: %s. The installation cannot go on.\n",
                           Plat().ErrorText(log).c_str());
  return !dialogue && !log;
}

// A front end that closed the dialogue at a SYNC cannot have extracted the
// files asked for: going on would record revisions whose files are missing.
bool ExtractionsConfirmed() {
  if (!OutputsIntact()) return false;
  if (FrontEndSync()) return true;
  LogMessage("The front end closed the dialogue before confirming the extractions.\n");
  return false;
}

bool JournalConfirmed(const char* path) {
  FrontEndJournal(path);
  if (!OutputsIntact()) return false;
  if (FrontEndSync()) return true;
  LogMessage("The front end closed the dialogue before confirming the journal of %s.\n", path);
  return false;
}

int InstallComponents(Hive spec, Hive manifest, const char* patch, const char* install_dir, const char* backup_dir,
                      int backup, int* script_exit_code) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) {
    LogMessage(kLogMissingFromSpec, kSpecComponents);
    return 0;
  }

  // Components whose files went into the installation directory, in the
  // order handled; names refer into the spec file. Grows with the patch.
  std::vector<const char*> pending;
  int count = 0;
  bool failed = false;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* component = HiveNodeName(node);
    int patch_revision = ComponentPatchRevision(spec, component);
    int installed = InstalledRevision(manifest, component);
    int now = patch_revision > installed ? patch_revision : installed;

    if (!PatchUsesComponent(manifest, patch, component)) {
      RegisterComponentRevision(manifest, component, patch_revision, patch);
      RecordUninstallScripts(spec, manifest, component, kScriptUninstall);
      RecordUninstallScripts(spec, manifest, component, kScriptPreUninstall);
      RecordUninstallScripts(spec, manifest, component, kScriptPostUninstall);
    }

    if (!RunScripts(spec, component, install_dir, nullptr, kScriptPreInstall, script_exit_code)) {
      failed = true;
      break;
    }
    FrontEndVerboseMessage("  %-18s ", component);

    ComponentCase which = ComponentCaseOf(patch_revision, installed, backup);
    int backed_up_revision = ComponentCaseBackedUp(which, patch_revision, installed);
    if (which == kComponentUpgradeBackedUp &&
        !BackupComponent(spec, manifest, component, installed, install_dir, backup_dir)) {
      failed = true;
      break;
    }
    if (ComponentCaseInstalls(which)) {
      pending.push_back(component);
      InstallFiles(spec, manifest, component, patch_revision, install_dir);
    } else if (which == kComponentArchiveOlder) {
      // An older revision than installed: archive it without installing it.
      char staging[kPathBufferSize];
      ComponentStagingDir(backup_dir, staging, sizeof staging);
      InstallFiles(spec, manifest, component, patch_revision, staging);
      if (!ExtractionsConfirmed() || !BackupComponent(spec, manifest, component, patch_revision, staging, backup_dir)) {
        failed = true;
        break;
      }
      RemoveStagingDir(staging);
    }

    FrontEndVerboseMessage("[revision %d, was %d, now %d", patch_revision, installed, now);
    if (ComponentCaseBacksUp(which)) FrontEndVerboseMessage(" and backed up %d]\n", backed_up_revision);
    else FrontEndVerboseMessage("]\n");
    ++count;
  }
  HiveIterEnd(&it);

  if (!ExtractionsConfirmed()) failed = true;
  if (failed) return -1;
  if (count == 0) return 0;
  for (size_t i = pending.size(); i-- > 0;) {
    if (!RunScripts(spec, pending[i], install_dir, install_dir, kScriptPostInstall, script_exit_code)) return -1;
  }
  return count;
}
