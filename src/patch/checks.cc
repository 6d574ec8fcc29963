/*
 * Decides whether a patch may go onto an installation by comparing revisions in the spec hive with
 * those in the manifest. PreInstallChecks looks for the core patch first; CheckDependencies then
 * walks the spec's components and hands the requirements of those newer than the installed ones to
 * CheckRequirements. Both loops carry on after a failure, so one run reports more than the first
 * problem. The checks return 1 for pass and 0 for fail.
 */
#include "patch/checks.h"

#include <climits>
#include <cstdlib>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"

int RevisionFromText(const char* text) {
  if (!text) return 0;
  // strtol instead of atoi: same reading, but a number beyond int is clamped
  // rather than undefined.
  long value = strtol(text, nullptr, 10);
  // Where long is wider than int, 3000000000 would not survive the cast below, so it becomes
  // INT_MAX.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int InstalledRevision(Hive manifest, const char* component) {
  int current = HiveGetInt(manifest, nullptr, 0, kManifestCurrentRevision, component);
  if (current != 0) return current;
  HiveSection revisions = HiveFindSection(manifest, nullptr, kManifestRevisions, component);
  if (!revisions) return 0;
  // Names are compared as numbers, not by hive order: sections 9 and 12 give 12. A name that is no
  // number reads as 0 and never wins.
  int highest = 0;
  HiveIter it;
  HiveIterBegin(&it, revisions);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindSection) continue;
    int revision = RevisionFromText(HiveNodeName(node));
    if (revision > highest) highest = revision;
  }
  HiveIterEnd(&it);
  return highest;
}

int PreInstallChecks(Hive spec, Hive manifest, const char* patch, int component_check, const char* core_patch) {
  LogMessage("Performing pre-installation checks for %s\n", patch);
  int result = 1;
  if (core_patch) {
    HiveSection patches = HiveFindSection(manifest, nullptr, "%s", kManifestPatches);
    if (!patches || !HiveFindChildSection(manifest, patches, "%s", core_patch)) {
      FrontEndMessage(
          "The required core product (%s) is not installed. Please check your installation directory.\n",
          core_patch);
      result = 0;
    }
  }
  // A missing core product already settles the answer, so the components are then not looked at.
  if (!component_check || !result) return result;
  result = CheckDependencies(spec, manifest);
  if (result) FrontEndMessage("All required components are present.\n\n");
  else FrontEndMessage("One or more required components are missing or out of date.\n");
  return result;
}

int CheckDependencies(Hive spec, Hive manifest) {
  FrontEndMessage("Checking dependencies...\n");
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return 1;
  int result = 1;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindSection) continue;
    const char* component = HiveNodeName(node);
    // A component without a revision reads as -1, below the 0 of one not installed, so it counts
    // as up to date and its requirements are skipped.
    int carried = HiveGetInt(spec, components, -1, kComponentRevision, component);
    LogMessage("\tComponent: %s revision %d\n", component, carried);
    int installed = InstalledRevision(manifest, component);
    if (installed >= carried) {
      LogMessage("\t\tUp to date - already have revision %d installed\n", installed);
      continue;
    }
    if (installed > 0) LogMessage("\t\tOut of date: revision %d is installed and will be upgraded.\n", installed);
    else LogMessage("\t\tNo revisions of this component are installed yet\n");
    HiveSection requirements = HiveFindSection(spec, components, kComponentRequires, component);
    if (!requirements) {
      LogMessage("\t\tRequires: nothing\n");
    } else if (!CheckRequirements(spec, manifest, requirements)) {
      result = 0;
    }
  }
  HiveIterEnd(&it);
  return result;
}

int CheckRequirements(Hive spec, Hive manifest, HiveSection requirements) {
  int result = 1;
  HiveIter it;
  HiveIterBegin(&it, requirements);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindValue) continue;
    const char* required = HiveNodeName(node);
    int needed = RevisionFromText(HiveNodeValue(node));
    LogMessage("\t\tRequires: %s revision %d - ", required, needed);
    // The patch's own revision is tried first. The default of -1 keeps a component the patch lacks
    // from meeting a needed revision of 0 here; the installed revision decides instead.
    int carried = HiveGetInt(spec, nullptr, -1, kSpecComponentRevision, required);
    if (carried >= needed) {
      LogMessage("OK (revision %d included in this patch)\n", carried);
      continue;
    }
    int installed = InstalledRevision(manifest, required);
    if (installed >= needed) {
      LogMessage("OK (have revision %d)\n", installed);
    } else {
      result = 0;
      if (installed <= 0) {
        LogMessage("FAILED (not installed)\n");
      } else {
        LogMessage("FAILED (only have revision %d)\n", installed);
        FrontEndMessage("An older revision %d is installed but is not sufficient.\n", installed);
      }
      FrontEndMessage("Missing prerequisite component: %s rev %d\n", required, needed);
    }
    // Reached only when the carried revision is too low, even if the installed one suffices. With
    // 5 needed, 3 carried and 4 installed, the check fails and this warning names 3.
    if (carried > 0) LogMessage("\t\tWarning: revision %d is included in this patch (a mistake?).\n", carried);
  }
  HiveIterEnd(&it);
  return result;
}
