// The run's backups compressed while the product still runs. Before the
// stop, every archive the run will write for an upgrade with a backup
// (the installed revision's files in the installation directory) is
// compressed on all processors into a candidate beside it; at the
// archive's turn BackupComponent takes its candidate and uses what is
// unchanged (archive_prepared.h). Nothing of this is logged or told to the
// front end: the run's dialogue and log are what they are without it.
#pragma once

#include "archive/archive_prepared.h"
#include "hive/hive.h"

// Prepares the archives of the components that the run will back up from
// install_dir into backup_dir, a folder that exists (no link): the
// candidates are temporaries inside it, and nothing is made where it is
// missing.
void BackupPrepare(Hive spec, Hive manifest, const char* install_dir, const char* backup_dir);

// The candidate prepared for the archive at path, handed over (the caller
// frees it); null when there is none.
ArchivePrepared* BackupPreparedTake(const char* archive_path);

// Removes every candidate not taken, as a run does that ends before their
// turn came.
void BackupPreparedDiscard();
