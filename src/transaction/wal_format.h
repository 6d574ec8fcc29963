// The write-ahead log's text: one record a line, each line checked by its
// CRC-32, and the reading of a whole log back into its records. What is
// written and what is read are spelled here once, so that the two cannot
// drift. Only the transaction's own sources use this; the format's words for
// the tests stand in transaction.h.
#pragma once

#include <string>
#include <vector>

#include "transaction/transaction.h"

// The log's file in its folder, and the first word of its header.
extern const char kWalName[];       // "journal"
extern const char kWalHeaderTag[];  // "kelvane-journal"

// Whether a place (the path below the installation, '\' between its names)
// may be recorded: no name a Windows host would read as another, no stream
// or drive, not the journal's own folder.
bool WalPlaceValid(const std::string& relative);

bool WalIsDirectoryRecord(const TransactionEntry& entry);

// The header naming the catalog (empty: none).
std::string WalHeaderLine(const std::string& catalog);
// One line a record (seq and batch as the entry has them), a note, the end
// of a batch of count records.
std::string WalEntryLine(const TransactionEntry& entry);
std::string WalNoteLine(int seq, int batch, const TransactionNote& note);
std::string WalEndLine(int seq, int batch, size_t count);

// "k<seq>" or "k<seq>.part": the record number, else 0.
int WalKeptNumber(const std::string& name);

// Reads data, the journal of txn (its paths set), with names the entries of
// its folder: the entries and notes of its complete batches go to *txn.
// kWalFound, kWalLeftover (nothing recorded) or kWalDamaged
// with *error naming the line or record.
TransactionOpenResult WalParse(Transaction* txn, const std::string& data, const std::vector<std::string>& names,
                                   std::string* error);
