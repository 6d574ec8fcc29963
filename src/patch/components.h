// Puts every component of a patch in place: registration, PreInstall
// scripts, backup, extraction requests and a status line per component, then
// the PostInstall scripts, last component first.
#pragma once

#include "hive/hive.h"

// Where an older revision is staged for its archive: backup_dir\tmp.
void ComponentStagingDir(const char* backup_dir, char* out, int size);

// The number of components handled, 0 for a patch without components, -1 on
// failure. script_exit_code is set at every PreInstall and PostInstall command.
int InstallComponents(Hive spec, Hive manifest, const char* patch, const char* install_dir, const char* backup_dir,
                      int backup, int* script_exit_code);
// Copies the component's scripts of one uninstall kind into the manifest.
void RecordUninstallScripts(Hive spec, Hive manifest, const char* component, const char* kind);
// Deletes the staging directory of an older revision, once it is archived,
// with everything in it; 1 when it was removed.
int RemoveStagingDir(const char* path);
