// The one rule of what a patch does with a component, which the
// installation, the backups prepared before the stop and a run's plan
// all follow.
#pragma once

#include "hive/hive.h"

// What a patch does with one component, by its revision against the
// installed one and the backup choice.
enum ComponentCase {
  kComponentUpgradeBackedUp = 1,  // higher: the installed revision backed up, then the files installed
  kComponentUpgrade = 2,          // higher, no backup: the files installed
  kComponentSame = 3,             // equal: the same files extracted again
  kComponentArchiveOlder = 4,     // lower, backup: staged, archived under its own revision, not installed
  kComponentSkipOlder = 5,        // lower, no backup: nothing
};
ComponentCase ComponentCaseOf(int patch_revision, int installed, int backup);
// Cases 1 to 3: the files go into the installation directory and the
// component's PostInstall scripts run after the last component.
bool ComponentCaseInstalls(ComponentCase which);
// Whether the case writes a backup archive, and of which revision.
bool ComponentCaseBacksUp(ComponentCase which);
int ComponentCaseBackedUp(ComponentCase which, int patch_revision, int installed);
// The patch's revision of a component: its Revision, 0 without one.
int ComponentPatchRevision(Hive spec, const char* component);
