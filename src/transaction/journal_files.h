// The journal's folder and the files in it and beside the recorded paths, as
// the transaction's actions and its rollback both use them. Only the
// transaction's own sources use this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "platform/platform.h"
#include "transaction/transaction.h"

// Resets *txn to a transaction of install_dir (its paths spelled with '\').
void JournalSetPaths(Transaction* txn, const char* install_dir, const char* catalog);

// "WHAT PATH: the host's text for errno".
std::string JournalReason(const char* what, const std::string& path);

// What stands at path, a link not followed: 1 something (in *info), 0
// nothing, -1 error.
int JournalStatus(const std::string& path, FileStatusInfo* info);
bool JournalSameFile(const FileStatusInfo& a, const FileStatusInfo& b);

// The folder that holds a path of the installation ("." for a bare name).
std::string JournalDirOf(const std::string& path);

// The kept file of record seq.
std::string JournalKeptPath(const Transaction& txn, int seq);

// The directories between the installation directory and the entry's path
// must be directories, never links. *missing: one of them is not there.
// known (may be null): directories found so in the same step, which need
// no second look.
bool JournalParentsSafe(const Transaction& txn, const TransactionEntry& entry, bool* missing, std::string* error,
                        std::set<std::string>* known = nullptr);

// Copies the regular file from to a fresh file temp (its bytes and mode),
// synced and closed; a stale name at temp is removed, never written through.
bool JournalCopyTo(const std::string& from, const std::string& temp, std::string* error);

// The whole file at path, a link there refused.
bool JournalReadAll(const std::string& path, std::string* data, std::string* error);

// Removes the journal directory with everything in it, twice if need be:
// once the run is finished what stays is only a leftover, which the next
// run clears. False with *error naming what is left.
bool JournalClearDirAgain(const Transaction& txn, std::string* error);
