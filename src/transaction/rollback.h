// The steps that put a path back, shared by the rollback and the commit.
// Only the transaction's own sources use this.
#pragma once

#include <string>

#include "transaction/transaction.h"

// A file moved aside (no links here) that the run then did not write: the
// path gets its old file back, as a rollback would give it, so that the
// journal stays true until it goes.
bool WalRestoreUnwritten(Transaction* txn, std::string* error);
