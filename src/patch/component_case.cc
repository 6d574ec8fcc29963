/*
 * Sorts a component into one case from two revisions and the backup choice, and answers from that
 * case alone what is installed or archived.
 */
#include "patch/component_case.h"

#include "layout/layout.h"

ComponentCase ComponentCaseOf(int patch_revision, int installed, int backup) {
  if (patch_revision > installed) return backup ? kComponentUpgradeBackedUp : kComponentUpgrade;
  if (patch_revision == installed) return kComponentSame;
  return backup ? kComponentArchiveOlder : kComponentSkipOlder;
}

// Relies on the enum's numbering: installing cases must stay at or below kComponentSame.
bool ComponentCaseInstalls(ComponentCase which) { return which <= kComponentSame; }

bool ComponentCaseBacksUp(ComponentCase which) {
  return which == kComponentUpgradeBackedUp || which == kComponentArchiveOlder;
}

// Patch 7 over installed 5 archives 5; patch 3 over 5 archives 3.
int ComponentCaseBackedUp(ComponentCase which, int patch_revision, int installed) {
  return which == kComponentUpgradeBackedUp ? installed : patch_revision;
}

int ComponentPatchRevision(Hive spec, const char* component) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  return components ? HiveGetInt(spec, components, 0, kComponentRevision, component) : 0;
}
