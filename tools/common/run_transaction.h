// The run's transaction: begun in the installation directory once the lock
// file is held, every file the run replaces or creates recorded before it
// changes, committed when the run succeeds and rolled back when it does not.
// A journal that a killed run left behind is rolled back first.
#pragma once

#include <string>
#include <vector>

#include "common/machine.h"
#include "transaction/transaction.h"

struct RunTransaction {
  bool begun = false;
  Transaction txn;
  RunMachine machine;  // what the run changes outside the installation
  // Committed, but the journal's directory could not be cleared: why.
  std::string left_behind;
  // Ended, but the run's record beside the catalog could not be removed: why.
  std::string record_left;
};

// The machine's catalog, the one file outside the installation that a run
// changes (only its own entry, never in the installation's journal); empty
// where the platform has no system directory.
std::string MachineCatalog();

// Begins the transaction, notes the run's processes in it and keeps the
// run's record beside the catalog. False with *error set; the transaction
// is then begun only if it must be rolled back.
bool RunTransactionBegin(RunTransaction* run, const std::string& install_dir, const char* tool,
                         const std::vector<ProcessMark>& processes, std::string* error);
// A process the run started later (a removal's script), noted as the
// processes at the beginning are: in the journal and the record.
bool RunTransactionNoteProcess(RunTransaction* run, const ProcessMark& mark, std::string* error);
// Records that the files (host paths) are about to be replaced or created,
// in one batch; their old files are kept by hard link.
bool RunTransactionRecord(RunTransaction* run, const std::vector<std::string>& paths, std::string* error);
// Creates the directories above path, each recorded first.
bool RunTransactionMakeDirs(RunTransaction* run, const std::string& path, std::string* error);
// Makes what the run wrote durable, then commits; the run's record goes
// unless kept for the caller's RunTransactionEnd. False: not committed.
// Committed with the journal's directory left behind: true, and
// run->left_behind says why.
bool RunTransactionCommit(RunTransaction* run, std::string* error, bool keep_record = false);
// The catalog's entry put back, then every file; once all is back the run's
// record goes, unless kept for the caller's RunTransactionEnd. A catalog that
// cannot be put back (its lock held for long) leaves everything for a later
// recovery.
TransactionOutcome RunTransactionRollback(RunTransaction* run, bool keep_record = false);
// Once the product is as it is to be (its service started again): the
// record kept above goes. Until then a later recovery finishes that part.
// What stays is said in run->record_left.
void RunTransactionEnd(RunTransaction* run);

// "3 files restored, 1 removed".
std::string RollbackCounts(const TransactionOutcome& outcome);
// One line for each path that could not be put back: "  PATH: REASON".
std::string RollbackFailures(const TransactionOutcome& outcome);
// What the person is told of a journal directory that stays after a
// finished run: its place, why, and that the next run clears it.
std::string LeftBehind(const std::string& install_dir, const std::string& why);
// "1 file", "2 files".
std::string Counted(int count, const char* one, const char* many);
