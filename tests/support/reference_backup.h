// The backup of a component as kelvane wrote it before its archives were
// compressed ahead: one file after the other at the archive's turn, with
// the same log lines, messages and results. The tests hold what the run
// writes now against it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "dialogue/dialogue.h"
#include "log/log.h"
#include "patch/backup_entries.h"
#include "patch/confirm.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

// Lists a component's files, opens one archive for them and adds them in list order, logging each
// outcome. It returns 1 when the archive is complete or there is nothing to back up, and 0 on a
// failure. A missing optional file is only logged, while a mandatory one that cannot be added ends
// the loop. Once opened, the archive is closed on both paths.
inline int ReferenceBackupComponent(Hive spec, Hive manifest, const char* component, int revision,
                                    const char* source_dir, const char* backup_dir) {
  std::vector<BackupEntry> entries;
  // Negative means the list could not be made, and zero that it is empty, which counts as success
  // and creates no archive.
  int listed = BackupEntries(spec, manifest, component, revision, &entries);
  if (listed < 0) {
    LogMessage("Out of memory for the backup list of %s revision %d\n", component, revision);
    return 0;
  }
  if (listed == 0) return 1;
  std::string name = BackupArchiveName(component, revision);
  char path[kPathBufferSize];
  PathJoin(backup_dir, name.c_str(), path, sizeof path);
  LogMessage("Creating backup archive %s of %s revision %d:\n", name.c_str(), component, revision);
  // Asked before any directory or archive is created, so a refusal leaves neither behind.
  if (!JournalConfirmed(path)) return 0;
  MakeDirs(path);
  int error = 0;
  Archive* archive = ArchiveOpen(path, kArchiveCreate, 0, &error);
  if (!archive) {
    LogMessage("Archivelib: Failed to open %s for creation/overwrite. error = %d (%s)\n", path, error,
               strerror(error));
    return 0;
  }
  int result = 1;
  for (const BackupEntry& entry : entries) {
    char source[kPathBufferSize];
    PathJoin(source_dir, entry.relative.c_str(), source, sizeof source);
    const char* relative = entry.relative.c_str();
    if (Plat().PathKindNoFollow(source) == kPathLink)
      LogMessage("\t`%s' is a link: what it points to is archived\n", source);
    ArchiveAddFile(archive, source, relative, 0, 1, &error);
    // The outcome is read from error, not from the call's result; the entry's mandatory flag only
    // chooses the wording here.
    const char* status = error == 0 ? "OK" : entry.mandatory ? "FAILED (mandatory file!)" : "MISSING (ignored)";
    LogMessage("\tArchiving `%s' to %s - %s\n", source, path, status);
    if (error == 0 || !entry.mandatory) continue;
    // On POSIX these are EPERM and EACCES, which get a message about permissions instead of the
    // general one.
    if (error == 1 || error == 13) {
      FrontEndMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative,
                      error);
      LogMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative, error);
    } else {
      FrontEndMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
                      strerror(error));
      LogMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
                 strerror(error));
    }
    result = 0;
    break;
  }
  // The close stands first in the condition so that it runs after a failed entry too; its own
  // failure is reported only if none was before.
  if (!ArchiveClose(archive, 1, &error) && result) {
    FrontEndMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error,
                    strerror(error));
    LogMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error, strerror(error));
    result = 0;
  }
  return result;
}
