// Saves the installed files of one component revision into its backup
// archive "{component}-{revision}.bak" before they are replaced. The files
// are compressed on BackupThreads() threads and go into the archive in
// order, as the sequential writer (one thread) puts them there.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_batch.h"
#include "hive/hive.h"

// One file of a backup: its path relative to the source directory, and
// whether the manifest records it (then it must be saved).
struct BackupEntry {
  std::string relative;
  bool mandatory = false;
};

// The files a backup of the revision saves, in the order they go into the
// archive: the manifest's record of the revision, then the destinations of
// the patch's file list, each path once with its first marker. 1 with the
// list; 0 when the spec file has no file list (no archive is made); -1 when
// the list cannot be made.
int BackupEntries(Hive spec, Hive manifest, const char* component, int revision, std::vector<BackupEntry>* entries);

// The entries as the archive's files, each from the source directory,
// compressed with 100 000-byte blocks.
std::vector<ArchiveBatchFile> BackupBatchFiles(const std::vector<BackupEntry>& entries, const char* source_dir);

// "{component}-{revision}.bak".
std::string BackupArchiveName(const char* component, int revision);

// 1 when every file the manifest records for the revision was saved (or the
// patch lists no files for the component), 0 otherwise.
int BackupComponent(Hive spec, Hive manifest, const char* component, int revision, const char* source_dir,
                    const char* backup_dir);

// One for each processor, at most KELVANE_BACKUP_THREADS when that is a
// number from 1 (1: the sequential writer); any other value is ignored.
int BackupThreads();
