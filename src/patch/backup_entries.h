// What the backup of one component revision saves and where: its files in
// archive order, the archive's name and the threads that compress it. The
// backup itself (backup.h) and the archives prepared before the stop
// (backup_prepare.h) both work from these.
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

// One for each processor, at most KELVANE_BACKUP_THREADS when that is a
// number from 1 (1: the sequential writer); any other value is ignored.
int BackupThreads();
