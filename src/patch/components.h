// Puts every component of a patch in place: registration, PreInstall
// scripts, backup, extraction requests and a status line per component, then
// the PostInstall scripts, last component first.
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
// Where an older revision is staged for its archive: backup_dir\tmp.
void ComponentStagingDir(const char* backup_dir, char* out, int size);

// The number of components handled, 0 for a patch without components, -1 on
// failure. script_exit_code is set at every PreInstall and PostInstall command.
int InstallComponents(Hive spec, Hive manifest, const char* patch, const char* install_dir, const char* backup_dir,
                      int backup, int* script_exit_code);
// Copies the component's scripts of one uninstall kind into the manifest.
void RecordUninstallScripts(Hive spec, Hive manifest, const char* component, const char* kind);
// Whether every line to the front end and to the log went out. A line that
// did not may have been a request the front end never carried out, or the
// account of what the run did: the run goes no further than it can vouch
// for. False says so (in the log, or to the front end when the log failed).
bool OutputsIntact();
// Announces that path is about to be created or replaced (JOURNAL) and
// waits for the front end to have kept it. False, with a log line, when the
// front end closed the dialogue instead: nothing may then be written there.
bool JournalConfirmed(const char* path);
// Deletes the staging directory of an older revision, once it is archived,
// with everything in it; 1 when it was removed.
int RemoveStagingDir(const char* path);
