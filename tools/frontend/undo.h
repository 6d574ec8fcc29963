// The run's transaction: begun in the installation directory once the lock
// file is held, every file the run replaces or creates recorded before it
// changes, committed when the run succeeds and rolled back when it does not.
// A journal that a killed run left behind is rolled back first.
#pragma once

#include <string>
#include <vector>

#include "machine.h"
#include "transaction/transaction.h"

struct RunTransaction {
  bool begun = false;
  Transaction txn;
  RunMachine machine;  // what the run changes outside the installation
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
// Records that the files (host paths) are about to be replaced or created,
// in one batch; their old files are kept by hard link.
bool RunTransactionRecord(RunTransaction* run, const std::vector<std::string>& paths, std::string* error);
// Creates the directories above path, each recorded first.
bool RunTransactionMakeDirs(RunTransaction* run, const std::string& path, std::string* error);
// Makes what the run wrote durable, then commits. False: not committed.
bool RunTransactionCommit(RunTransaction* run, std::string* error);
// The catalog's entry put back, then every file. A catalog that cannot be
// put back (its lock held for long) leaves everything for a later recovery.
TransactionOutcome RunTransactionRollback(RunTransaction* run);
// After the commit or the rollback, once the product is as it is to be:
// the run's record goes. Until then a later recovery finishes that part.
void RunTransactionEnd(RunTransaction* run);

// "3 files restored, 1 removed".
std::string UndoCounts(const TransactionOutcome& outcome);
// One line for each path that could not be put back: "  PATH: REASON".
std::string UndoFailures(const TransactionOutcome& outcome);
// "1 file", "2 files".
std::string Counted(int count, const char* one, const char* many);
