/*
 * Writes the installed files of one component revision into a backup archive and logs the outcome
 * of each. The entry list fixes the order of the files. An archive compressed ahead is used if it
 * can be opened; otherwise a new one is created. A batch then adds the files one by one, and a
 * mandatory file that fails stops it. The backup succeeds only if the archive also closes without
 * error.
 */
#include "patch/backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_batch.h"
#include "archive/archive_prepared.h"
#include "log/log.h"
#include "dialogue/dialogue.h"
#include "patch/backup_prepare.h"
#include "patch/backup_entries.h"
#include "patch/confirm.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// 1 when the file was saved or may be missing; 0 stops the backup.
// The look at its turn of a prepared entry has seen whether its name is a
// link already.
int ArchiveOneFile(ArchiveBatch* batch, const char* archive_path, const ArchiveBatchFile& file, int mandatory,
                   const ArchivePrepared* prepared, size_t index) {
  const char* source = file.source.c_str();
  const char* relative = file.name.c_str();
  int error = 0;
  bool link = false;
  // The disk is asked only when the prepared archive has no answer for this entry. A link adds a
  // log line and does not change the result.
  if (!ArchivePreparedSawLink(prepared, index, &link)) link = Plat().PathKindNoFollow(source) == kPathLink;
  if (link)
    LogMessage("\t`%s' is a link: what it points to is archived\n", source);
  ArchiveBatchNext(batch, &error);
  // Any error on an optional file counts as missing: error 2 gives MISSING and a return of 1
  // there, but FAILED and 0 for a mandatory file.
  const char* status = error == 0 ? "OK" : mandatory ? "FAILED (mandatory file!)" : "MISSING (ignored)";
  LogMessage("\tArchiving `%s' to %s - %s\n", source, archive_path, status);
  if (error == 0 || !mandatory) return 1;
  // These are EPERM and EACCES, which get the wording about permissions.
  if (error == 1 || error == 13) {
    FrontEndMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative, error);
    LogMessage("Archivelib: Insufficient permissions to add %s to backup archive. error = %d\n", relative, error);
  } else {
    FrontEndMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
                    strerror(error));
    LogMessage("Archivelib: Failed to add %s to backup archive. error = %d (%s)\n", relative, error,
               strerror(error));
  }
  return 0;
}

}  // namespace

int BackupComponent(Hive spec, Hive manifest, const char* component, int revision, const char* source_dir,
                    const char* backup_dir) {
  std::vector<BackupEntry> entries;
  int listed = BackupEntries(spec, manifest, component, revision, &entries);
  if (listed < 0) {
    LogMessage("Out of memory for the backup list of %s revision %d\n", component, revision);
    return 0;
  }
  // Without a file list in the spec this is a success with no archive, even if the manifest
  // records files for the revision.
  if (listed == 0) return 1;

  std::string name = BackupArchiveName(component, revision);
  char path[kPathBufferSize];
  PathJoin(backup_dir, name.c_str(), path, sizeof path);
  LogMessage("Creating backup archive %s of %s revision %d:\n", name.c_str(), component, revision);
  if (!JournalConfirmed(path)) return 0;
  MakeDirs(path);

  // What was compressed before the product stopped, where its sources are
  // still as they were then.
  std::vector<ArchiveBatchFile> saved = BackupBatchFiles(entries, source_dir);
  // Taking the candidate makes this function its owner, so every path below has to free it once.
  ArchivePrepared* prepared = BackupPreparedTake(path);
  Archive* archive = prepared ? ArchivePreparedOpen(prepared, path, saved) : nullptr;
  int error = 0;
  if (!archive) {
    int left_error = 0;
    // This has to be asked before the candidate is freed.
    if (const char* left = ArchivePreparedLeftBehind(prepared, &left_error))
      LogMessage("The backup compressed ahead is left in %s: it cannot be told to be this run's file (%s).\n", left,
                 Plat().ErrorText(left_error).c_str());
    ArchivePreparedFree(prepared);
    // From here null means that nothing was prepared; the batch, the link check and the last free
    // must not see the freed candidate.
    prepared = nullptr;
    archive = ArchiveOpen(path, kArchiveCreate, 0, &error);
  }
  if (!archive) {
    LogMessage("Archivelib: Failed to open %s for creation/overwrite. error = %d (%s)\n", path, error,
               strerror(error));
    return 0;
  }

  int result = 1;
  ArchiveBatch* batch = ArchiveBatchBegin(archive, saved, BackupThreads(), prepared);
  // saved was built from entries one for one, so index i means the same file in both.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (!ArchiveOneFile(batch, path, saved[i], entries[i].mandatory, prepared, i)) {
      result = 0;
      break;
    }
  }
  // The batch is ended before its archive is closed, also when the loop stopped early.
  ArchiveBatchEnd(batch);

  // An archive whose index could not be written cannot give the files back:
  // the backup has failed although every file went in.
  if (!ArchiveClose(archive, 1, &error) && result) {
    FrontEndMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error,
                    strerror(error));
    LogMessage("Archivelib: Failed to complete backup archive %s. error = %d (%s)\n", path, error, strerror(error));
    result = 0;
  }
  ArchivePreparedFree(prepared);
  return result;
}
