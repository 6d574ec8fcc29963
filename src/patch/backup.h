// Saves the installed files of one component revision into its backup
// archive "{component}-{revision}.bak" before they are replaced. The files
// are compressed on BackupThreads() threads and go into the archive in
// order, as the sequential writer (one thread) puts them there.
#pragma once

#include "hive/hive.h"

// 1 when every file the manifest records for the revision was saved (or the
// patch lists no files for the component), 0 otherwise.
int BackupComponent(Hive spec, Hive manifest, const char* component, int revision, const char* source_dir,
                    const char* backup_dir);
