/*
 * Undoes a run that stopped midway by rolling back the journal it left in the install directory,
 * and words the result for the user. RecoverEarlierRun does the undoing and returns a result with
 * its text, printing nothing and taking no lock. RecoverInstallation is the command around it: it
 * checks the directory, holds the install lock during the recovery, then logs, prints and picks
 * the exit code.
 */
#include "recovery.h"

#include <algorithm>
#include <cstdio>

#include "frontend_tool.h"
#include "install_log.h"
#include "layout/layout.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "staging.h"
#include "transaction/transaction.h"
#include "undo.h"

namespace {

std::string JournalDir(const std::string& install_dir) { return FrontEndJoin(install_dir, kTransactionDirName); }

std::string Again(const std::string& install_dir, const RecoveryWords& words) {
  return "once the cause is put right, run: " + std::string(words.tool) + " --recover " + install_dir;
}

// Used when the rollback was incomplete: it lists what was not put back and gives the command for
// another try, which works from the journal that stays.
std::string NotUndone(const std::string& install_dir, const RecoveryWords& words, const TransactionOutcome& outcome) {
  return "The unfinished " + std::string(words.run) + " in " + install_dir + " could not be undone completely (" +
         UndoCounts(outcome) + "). Not put back:\n" + UndoFailures(outcome) + "The journal stays in " +
         JournalDir(install_dir) + "; " + Again(install_dir, words);
}

// A journal directory that outlived its clearing holds something that is
// not the journal's (a folder, a file that cannot be removed): named, and
// the recovery counts as not done, so that nobody takes it for nothing left.
bool Cleared(const std::string& install_dir, const RecoveryWords& words, const std::string& undone,
             Recovery* recovery) {
  // The text in undone comes without a final stop, so that the sentence below can go on from it;
  // it is empty when there was only a leftover to clear.
  std::string dir = JournalDir(install_dir);
  if (Plat().PathKindNoFollow(dir.c_str()) == kPathMissing) return true;
  std::vector<std::string> names;
  std::string held;
  // If the listing fails, held stays empty and the message leaves out the names instead of hiding
  // the failure to clear.
  if (Plat().DirectoryList(dir.c_str(), &names) == 0) {
    // Sorted so that the message does not depend on the order in which the directory is read.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) held += (held.empty() ? "" : ", ") + name;
  }
  recovery->result = kRecoveryFailed;
  recovery->text = (undone.empty() ? "The journal directory " + dir + " of an unfinished " + words.run
                                   : undone + "; but its journal directory " + dir) +
                   " could not be cleared" + (held.empty() ? std::string() : "; it still holds: " + held) +
                   "; once it is taken away, run: " + words.tool + " --recover " + install_dir;
  return false;
}

}  // namespace

Recovery RecoverEarlierRun(const std::string& install_dir, const RecoveryWords& words) {
  Recovery recovery;
  std::string catalog = MachineCatalog();
  Transaction txn;
  std::string error;
  TransactionOpenResult found = TransactionOpen(&txn, install_dir.c_str(), catalog.c_str(), &error);
  switch (found) {
    case kJournalNone:
      return recovery;
    // Both failures return before the staging folder or the rollback is reached, so the directory
    // is left as it was found.
    case kJournalDamaged:
      recovery.result = kRecoveryFailed;
      recovery.text = "The journal of an unfinished " + std::string(words.run) + " in " + install_dir +
                      " is damaged; nothing of it was applied: " + FrontEndHostPath(error);
      return recovery;
    case kJournalError:
      recovery.result = kRecoveryFailed;
      recovery.text = "The journal of an unfinished " + std::string(words.run) + " in " + install_dir +
                      " cannot be read: " + FrontEndHostPath(error);
      return recovery;
    // A leftover takes the same path as a real journal, so its directory is cleared too; the two
    // differ only in what is reported.
    case kJournalLeftover:
    case kJournalFound:
      break;
  }
  // The staging folder is the front end's, not the journal's: it goes first,
  // and only beside a journal that was read and found sound.
  StagingRemoveLeftover(JournalDir(install_dir));
  TransactionOutcome outcome;
  TransactionRollback(&txn, &outcome);
  // Returns before Cleared, because here the journal directory is meant to remain and must not be
  // reported as one that could not be removed.
  if (!outcome.complete) {
    recovery.result = kRecoveryFailed;
    recovery.text = NotUndone(install_dir, words, outcome);
    return recovery;
  }
  std::string undone;
  // Only a found journal has changes to tell of; for a leftover the text stays empty, which
  // Cleared uses to choose its wording.
  if (found == kJournalFound)
    undone = "An unfinished earlier " + std::string(words.run) + " in " + install_dir + " has been undone: " +
             UndoCounts(outcome);
  if (!Cleared(install_dir, words, undone, &recovery)) return recovery;
  // The leftover is gone and nothing was undone, so the result stays as it was created, the same
  // as with no journal at all.
  if (found == kJournalLeftover) return recovery;
  recovery.result = kRecoveryUndone;
  recovery.text = undone + ".";
  return recovery;
}

int RecoverInstallation(const std::string& given) {
  // Trailing separators are cut next, but a root keeps its own: "/" is too short to be cut, and
  // "C:\" is spared by the test for three characters with a colon, since "C:" alone would mean the
  // drive's current directory.
  std::string dir = AbsolutePath(given);
  while (dir.size() > 1 && dir.back() == kHostPathSeparator && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  FileStatusInfo info;
  // Checked before locking, because the lock file lies inside this directory.
  if (Plat().FileStatus(dir.c_str(), &info) != 0 || info.kind != kFileKindDirectory) {
    fprintf(stderr, "kelvane-frontend: %s is not an installation directory\n", dir.c_str());
    return kExitRefused;
  }
  // A run that holds the lock is alive: its journal is no one else's to undo.
  InstallLock lock;
  std::string holder, error;
  bool stale = false;
  // 1 means the lock is held here, 0 that another process has it, and other values that it could
  // not be taken, with the reason in error.
  int held = InstallLockAcquire(FrontEndJoin(dir, kDefaultInstallLockFile), &lock, &holder, &error, &stale);
  if (held != 1) {
    if (held == 0)
      fprintf(stderr, "kelvane-frontend: an installation is running on %s%s; nothing is recovered\n", dir.c_str(),
              holder.empty() ? "" : (" (process " + holder + ")").c_str());
    else
      fprintf(stderr, "kelvane-frontend: cannot hold the lock file: %s; nothing is recovered\n", error.c_str());
    return kExitRefused;
  }
  // Runs under the lock, so no new run that takes it can start writing a journal while this one is
  // rolled back.
  Recovery recovery = RecoverEarlierRun(dir);
  std::string why;
  std::string said = recovery.result == kRecoveryNothing ? "No unfinished installation in " + dir + ": nothing to undo."
                                                         : recovery.text;
  // Logged before the lock is released, failures included. A log that cannot be written only
  // brings a warning: the exit code tells of the recovery alone, and the same holds for the
  // release below.
  if (!InstallLogRecord(dir, "recover: " + said, &why))
    fprintf(stderr, "kelvane-frontend: the installation's log does not hold this: %s\n", why.c_str());
  if (!InstallLockRelease(&lock, &error)) fprintf(stderr, "kelvane-frontend: %s\n", error.c_str());
  switch (recovery.result) {
    case kRecoveryNothing:
      printf("No unfinished installation in %s: nothing to undo.\n", dir.c_str());
      return kExitSucceeded;
    case kRecoveryUndone:
      printf("%s\n", recovery.text.c_str());
      return kExitSucceeded;
    // Leaves the switch for the error output below, so that a failed recovery ends with
    // kExitNotUndone, apart from the kExitRefused of a recovery that never began.
    case kRecoveryFailed:
      break;
  }
  fprintf(stderr, "kelvane-frontend: %s\n", recovery.text.c_str());
  return kExitNotUndone;
}
