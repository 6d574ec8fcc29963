/*
 * Wraps the transaction library for one installation run and rolls back what an earlier run left
 * unfinished. A RunTransaction carries the open transaction from the begin through recording and
 * directory creation to either a commit or a rollback. Recovery needs only the installation
 * directory: leftover staging goes first, then the journal is rolled back and the result becomes a
 * Recovery with a text for the user. RecoverInstallation is the command-line entry, which holds
 * the install lock around that recovery and turns its result into an exit code.
 */
#include "undo.h"

#include <cstdio>

#include "frontend_tool.h"
#include "install_log.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "staging.h"

namespace {

// Also applied to whole error messages, not just to bare paths.
std::string HostPath(const std::string& path) { return FrontEndHostPath(path); }

const size_t kSyncEachFileUpTo = 256;

std::string JournalDir(const std::string& install_dir) { return FrontEndJoin(install_dir, kTransactionDirName); }

// UndoFailures ends each of its lines with a newline, so the sentence about the journal can follow
// it directly and still start on a line of its own.
std::string FailedRecovery(const std::string& install_dir, const TransactionOutcome& outcome) {
  return "The unfinished installation in " + install_dir + " could not be undone completely (" +
         UndoCounts(outcome) + "). Not put back:\n" + UndoFailures(outcome) + "The journal stays in " +
         JournalDir(install_dir) + "; once the cause is put right, run: kelvane-frontend --recover " + install_dir;
}

}  // namespace

std::string Counted(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Only the first count carries the noun: 1 restored and 2 removed give "1 file restored, 2
// removed".
std::string UndoCounts(const TransactionOutcome& outcome) {
  return Counted(outcome.restored, "file", "files") + " restored, " + std::to_string(outcome.removed) + " removed";
}

std::string UndoFailures(const TransactionOutcome& outcome) {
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

namespace {

// The staging area an ended run left goes before its journal is rolled
// back (the journal clears only its own files); beside a journal that is
// damaged or unreadable everything stays as found.
void ClearLeftoverStaging(const std::string& install_dir, const std::string& catalog) {
  // This transaction is opened only to learn the journal's state. It is closed whatever the open
  // returned, and before TransactionRecover opens the same journal.
  Transaction txn;
  std::string error;
  TransactionOpenResult found = TransactionOpen(&txn, install_dir.c_str(), catalog.c_str(), &error);
  TransactionClose(&txn);
  if (found == kJournalFound || found == kJournalLeftover) StagingRemoveLeftover(JournalDir(install_dir));
}

}  // namespace

Recovery RecoverEarlierRun(const std::string& install_dir) {
  ClearLeftoverStaging(install_dir, MachineCatalog());
  Recovery recovery;
  TransactionOutcome outcome;
  std::string error;
  std::string catalog = MachineCatalog();
  TransactionOpenResult found = TransactionRecover(install_dir.c_str(), catalog.c_str(), &outcome, &error);
  switch (found) {
    case kJournalNone:
    case kJournalLeftover:
      // With no journal the outcome is not consulted. A leftover journal counts as a failure when
      // its outcome is incomplete; otherwise the Recovery goes back as it was constructed.
      if (outcome.complete || found == kJournalNone) return recovery;
      recovery.result = kRecoveryFailed;
      recovery.text = FailedRecovery(install_dir, outcome);
      return recovery;
    case kJournalFound:
      if (!outcome.complete) {
        recovery.result = kRecoveryFailed;
        recovery.text = FailedRecovery(install_dir, outcome);
        return recovery;
      }
      recovery.result = kRecoveryUndone;
      recovery.text = "An unfinished earlier installation in " + install_dir + " has been undone: " +
                      UndoCounts(outcome) + ".";
      return recovery;
    case kJournalDamaged:
      recovery.result = kRecoveryFailed;
      recovery.text = "The journal of an unfinished installation in " + install_dir +
                      " is damaged; nothing of it was applied: " + HostPath(error);
      return recovery;
    // Leaves the switch for the shared ending below, which also catches a result that no case
    // names.
    case kJournalError:
      break;
  }
  recovery.result = kRecoveryFailed;
  recovery.text = "The journal of an unfinished installation in " + install_dir + " cannot be read: " +
                  HostPath(error);
  return recovery;
}

bool RunTransactionBegin(RunTransaction* run, const std::string& install_dir, std::string* error) {
  std::string catalog = MachineCatalog();
  TransactionBeginResult begun = TransactionBegin(&run->txn, install_dir.c_str(), catalog.c_str(), error);
  // On this path begun stays false, so the caller has nothing to roll back.
  if (begun != kTransactionStarted) {
    *error = HostPath(*error);
    return false;
  }
  // Set before the catalog is recorded: if that record fails, the function returns false with
  // begun true, which tells the caller that a rollback is still due.
  run->begun = true;
  // Kept by copy, as it may live on another file system.
  if (!catalog.empty() && !RunTransactionRecord(run, {catalog}, error)) return false;
  return true;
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

// The sync comes before the commit, so the journal is not given up while the new files may still
// be unwritten. 256 entries are synced one by one, 257 by file system.
bool RunTransactionCommit(RunTransaction* run, std::string* error) {
  // Past a few hundred files one sync of the file system is cheaper than
  // opening and syncing each file and its folder.
  bool synced = run->txn.entries.size() > kSyncEachFileUpTo ? TransactionSyncFileSystems(&run->txn, error)
                                                           : TransactionSyncRecorded(&run->txn, error);
  // A failed sync short-circuits the commit, and error then holds the reason from the sync.
  if (!synced ||
      TransactionCommit(&run->txn, error) == kTransactionNotCommitted) {
    *error = HostPath(*error);
    return false;
  }
  return true;
}

// There is no error string here: the caller has to look at the outcome, whose failures
// UndoFailures can turn into text.
TransactionOutcome RunTransactionRollback(RunTransaction* run) {
  TransactionOutcome outcome;
  TransactionRollback(&run->txn, &outcome);
  return outcome;
}

// Returns kExitRefused when the recovery was not attempted, kExitNotUndone when it failed, and
// kExitSucceeded both when something was undone and when there was nothing to undo.
int RecoverInstallation(const std::string& given) {
  // Trailing separators are stripped, but a root keeps its own: "/opt/app//" becomes "/opt/app",
  // while "/" and "C:\" stay whole, since "C:" alone would mean something else on Windows.
  std::string dir = AbsolutePath(given);
  while (dir.size() > 1 && dir.back() == kHostPathSeparator && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  FileStatusInfo info;
  if (Plat().FileStatus(dir.c_str(), &info) != 0 || info.kind != kFileKindDirectory) {
    fprintf(stderr, "kelvane-frontend: %s is not an installation directory\n", dir.c_str());
    return kExitRefused;
  }
  // A run that holds the lock is alive: its journal is no one else's to undo.
  InstallLock lock;
  std::string holder, error;
  bool stale = false;
  int held = InstallLockAcquire(FrontEndJoin(dir, kDefaultInstallLockFile), &lock, &holder, &error, &stale);
  // 1 means the lock is held, 0 that another run holds it, and other values that the lock file
  // could not be used. The holder's process is named only if it is known.
  if (held != 1) {
    if (held == 0)
      fprintf(stderr, "kelvane-frontend: an installation is running on %s%s; nothing is recovered\n", dir.c_str(),
              holder.empty() ? "" : (" (process " + holder + ")").c_str());
    else
      fprintf(stderr, "kelvane-frontend: cannot hold the lock file: %s; nothing is recovered\n", error.c_str());
    return kExitRefused;
  }
  Recovery recovery = RecoverEarlierRun(dir);
  std::string why;
  std::string said = recovery.result == kRecoveryNothing ? "No unfinished installation in " + dir + ": nothing to undo."
                                                         : recovery.text;
  // Logged while the lock is still held, so another run that takes the lock cannot get in between
  // the recovery and its entry. A failed log write only warns and leaves the exit code alone.
  if (!InstallLogRecord(dir, "recover: " + said, &why))
    fprintf(stderr, "kelvane-frontend: the installation's log does not hold this: %s\n", why.c_str());
  InstallLockRelease(&lock);
  switch (recovery.result) {
    case kRecoveryNothing:
      printf("No unfinished installation in %s: nothing to undo.\n", dir.c_str());
      return kExitSucceeded;
    case kRecoveryUndone:
      printf("%s\n", recovery.text.c_str());
      return kExitSucceeded;
    case kRecoveryFailed:
      break;
  }
  fprintf(stderr, "kelvane-frontend: %s\n", recovery.text.c_str());
  return kExitNotUndone;
}
