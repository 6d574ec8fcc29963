/*
 * Carries a run's changes through two records that must agree: the journal in the installation
 * directory (run->txn) and the run's record of what it changes outside (run->machine). Beginning
 * opens the journal first, then the record; commit or rollback settles the journal, and only then
 * does RunTransactionEnd drop the record, at once or when the caller asks for it. Errors from the
 * layers below pass through HostPath before the caller sees them.
 */
#include "common/run_transaction.h"

#include <cstdio>

#include "common/host_paths.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

std::string HostPath(const std::string& path) { return PathToHost(path); }

// Compared with the number of journal entries: 256 are still synced one by one, 257 go by file
// system.
const size_t kSyncEachFileUpTo = 256;

}  // namespace

std::string Counted(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string RollbackCounts(const TransactionOutcome& outcome) {
  return Counted(outcome.restored, "file", "files") + " restored, " + std::to_string(outcome.removed) + " removed";
}

std::string RollbackFailures(const TransactionOutcome& outcome) {
  std::string text;
  for (const TransactionFailure& failure : outcome.failed)
    text += "  " + HostPath(failure.path) + ": " + failure.reason + "\n";
  return text;
}

std::string MachineCatalog() {
  char path[kPathBufferSize];
  PathInSystemDir(kCatalogFileName, path, sizeof path);
  return path[0] ? HostPath(path) : std::string();
}

bool RunTransactionBegin(RunTransaction* run, const std::string& install_dir, const char* tool,
                         const std::vector<ProcessMark>& processes, std::string* error) {
  std::string catalog = MachineCatalog();
  TransactionBeginResult begun = TransactionBegin(&run->txn, install_dir.c_str(), catalog.c_str(), error);
  if (begun != kTransactionStarted) {
    *error = HostPath(*error);
    return false;
  }
  // Set before the notes and the record are written: if either fails, the caller gets false with
  // begun true and must roll back. A false from the step above leaves begun as it was.
  run->begun = true;
  std::vector<TransactionNote> notes;
  for (const ProcessMark& mark : processes) notes.push_back({kNoteProcess, std::to_string(mark.id), mark.start});
  if (!TransactionRecordNotes(&run->txn, notes, error) ||
      !RunMachineBegin(&run->machine, install_dir, tool, processes, error)) {
    *error = HostPath(*error);
    return false;
  }
  return true;
}

// The journal is written first. When the record then fails, the result is false although the
// journal already holds the note.
bool RunTransactionNoteProcess(RunTransaction* run, const ProcessMark& mark, std::string* error) {
  if (TransactionRecordNotes(&run->txn, {{kNoteProcess, std::to_string(mark.id), mark.start}}, error) &&
      RunMachineNoteProcess(&run->machine, mark, error))
    return true;
  *error = HostPath(*error);
  return false;
}

bool RunTransactionRecord(RunTransaction* run, const std::vector<std::string>& paths, std::string* error) {
  if (TransactionRecordFiles(&run->txn, paths, kTransactionKeepLink, error)) return true;
  *error = HostPath(*error);
  return false;
}

bool RunTransactionMakeDirs(RunTransaction* run, const std::string& path, std::string* error) {
  if (TransactionMakeDirs(&run->txn, path.c_str(), error)) return true;
  *error = HostPath(*error);
  return false;
}

bool RunTransactionCommit(RunTransaction* run, std::string* error, bool keep_record) {
  // Past a few hundred files one sync of the file system is cheaper than
  // opening and syncing each file and its folder.
  bool synced = run->txn.entries.size() > kSyncEachFileUpTo ? TransactionSyncFileSystems(&run->txn, error)
                                                           : TransactionSyncRecorded(&run->txn, error);
  // A failed sync never reaches TransactionCommit, so the journal is not given up while the run's
  // files may not be on disk.
  TransactionCommitResult committed = synced ? TransactionCommit(&run->txn, error) : kTransactionNotCommitted;
  if (committed == kTransactionNotCommitted) {
    *error = HostPath(*error);
    return false;
  }
  // Here the error text comes with a success, so it is kept in left_behind and the function still
  // returns true.
  if (committed == kTransactionCommittedLeftover) run->left_behind = HostPath(*error);
  if (!keep_record) RunTransactionEnd(run);
  return true;
}

// A record that cannot be removed does not turn a finished run into a failed one; the reason is
// only kept in record_left.
void RunTransactionEnd(RunTransaction* run) {
  std::string error;
  if (!RunMachineCommitted(&run->machine, &error)) run->record_left = HostPath(error);
}

std::string LeftBehind(const std::string& install_dir, const std::string& why) {
  return PathHostJoined(install_dir, kTransactionDirName) + " could not be cleared (" + why + "); the next run on " + install_dir +
         " clears it";
}

TransactionOutcome RunTransactionRollback(RunTransaction* run, bool keep_record) {
  TransactionOutcome outcome;
  std::string error;
  // The catalog goes first because its failure must stop the rest: the journal is closed without
  // restoring a file, and the record stays, so a later recovery still finds both.
  if (run->machine.kept && !RunMachinePutBackCatalog(run->machine.catalog, run->machine.record, &error)) {
    TransactionClose(&run->txn);
    outcome.failed.push_back({run->machine.catalog, "its entry of this installation is not put back: " + error});
    return outcome;
  }
  TransactionRollback(&run->txn, &outcome);
  // An incomplete rollback keeps the record whatever keep_record says.
  if (outcome.complete && !keep_record) RunTransactionEnd(run);
  return outcome;
}
