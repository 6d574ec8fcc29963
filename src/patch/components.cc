/*
 * Carries out a patch component by component: InstallComponents registers each one in the
 * manifest, runs its PreInstall scripts, then lets its ComponentCase decide between installing,
 * archiving through a staging directory and skipping. PostInstall scripts wait until the whole
 * loop has succeeded. The result is the number of components handled, skipped ones included, 0
 * when there are none, or -1 on failure.
 */
#include "patch/components.h"

#include <vector>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "patch/backup.h"
#include "patch/checks.h"
#include "patch/component_case.h"
#include "patch/confirm.h"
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
  // A patch with no record in the manifest yet counts as not using the component, which makes the
  // caller register it.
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
    // The name goes through "%s" so that a percent sign in it is not read as a format.
    if (node->kind == HiveKindValue) HiveSetChildString(manifest, record, HiveNodeValue(node), "%s", HiveNodeName(node));
  }
  HiveIterEnd(&it);
}

void ComponentStagingDir(const char* backup_dir, char* out, int size) { PathJoin(backup_dir, "tmp", out, size); }

int RemoveStagingDir(const char* path) { return Plat().RemoveTree(path) ? 1 : 0; }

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
    // Read before the registration below, so that the case rests on what the manifest held before
    // this component was touched.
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
    // The backup must come before InstallFiles, which puts the new files into the same
    // install_dir; a failed backup stops the run with this component's old files still in place.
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
      // Extraction is confirmed before archiving, so that an incomplete staging directory does not
      // become a backup.
      if (!ExtractionsConfirmed() || !BackupComponent(spec, manifest, component, patch_revision, staging, backup_dir)) {
        failed = true;
        break;
      }
      // Each archived component stages in the same tmp directory, so files left there could end up
      // in the next one's archive.
      RemoveStagingDir(staging);
    }

    FrontEndVerboseMessage("[revision %d, was %d, now %d", patch_revision, installed, now);
    if (ComponentCaseBacksUp(which)) FrontEndVerboseMessage(" and backed up %d]\n", backed_up_revision);
    else FrontEndVerboseMessage("]\n");
    ++count;
  }
  HiveIterEnd(&it);

  // Covers the files installed directly, whose extraction the loop did not check. It stands before
  // the PostInstall scripts so that they do not run on unconfirmed files.
  if (!ExtractionsConfirmed()) failed = true;
  if (failed) return -1;
  if (count == 0) return 0;
  // Runs in reverse order of handling: components A, B, C run their scripts as C, B, A. The first
  // failure ends the run, leaving the remaining scripts unrun.
  for (size_t i = pending.size(); i-- > 0;) {
    if (!RunScripts(spec, pending[i], install_dir, install_dir, kScriptPostInstall, script_exit_code)) return -1;
  }
  return count;
}
