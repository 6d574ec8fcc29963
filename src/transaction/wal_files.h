// The write-ahead log's folder and the files in it and beside the recorded
// paths, as the transaction's actions and its rollback both use them. The
// folder is held (Transaction::folder): its own files, the log's file
// (journal) and the kept copies, are used through it alone. Only the
// transaction's own sources use this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "platform/platform.h"
#include "transaction/transaction.h"

// Closes the journal's stream; the folder stays held.
void WalCloseFile(Transaction* txn);

// Resets *txn to a transaction of install_dir (its paths spelled with '\').
void WalSetPaths(Transaction* txn, const char* install_dir, const char* catalog);

// "WHAT PATH: the host's text for errno".
std::string WalReason(const char* what, const std::string& path);

// What stands at path, a link not followed: 1 something (in *info), 0
// nothing, -1 error.
int WalStatus(const std::string& path, FileStatusInfo* info);
bool WalSameFile(const FileStatusInfo& a, const FileStatusInfo& b);

// The folder that holds a path of the installation ("." for a bare name).
std::string WalDirOf(const std::string& path);

// A file in the held journal folder (dir set), or at a whole path (dir
// null); shown: how a message names it.
struct WalPlace {
  DirectoryHandle dir = nullptr;
  std::string name;
  std::string shown;
};
WalPlace WalInFolder(const Transaction& txn, const std::string& name);
WalPlace WalAtPath(const std::string& path);
// The kept file of record seq: "k<seq>" in the folder.
WalPlace WalKept(const Transaction& txn, int seq);

// The calls of the seam on a place, a link at it never followed.
int WalPlaceStatus(const WalPlace& place, FileStatusInfo* info);  // as WalStatus
int WalPlaceRemove(const WalPlace& place);
int WalPlaceRemoveDir(const WalPlace& place);  // an empty directory
int WalPlaceMakeDir(const WalPlace& place);
int WalPlaceLink(const WalPlace& from, const WalPlace& to);
int WalPlaceRename(const WalPlace& from, const WalPlace& to);

// Opens the journal folder at its path and holds it; a link there is
// refused (ELOOP), anything but a folder too (ENOTDIR). errno set on failure.
bool WalHoldFolder(Transaction* txn);
// Whether the folder's path still names the folder held; false with
// *error saying what stands there instead.
bool WalFolderInPlace(const Transaction& txn, std::string* error);

// The folder that holds the entry's file, opened from the installation
// directory held, one name at a time and never through a link, so that
// what is done at *at (when given: that folder and the file's name) stays
// in the installation whatever is swapped in by name meanwhile. A folder on
// the way that is a link or not a directory is refused; *missing: one is
// not there. The catalog's entry is at its path. The handle in *at lasts
// until the next call or WalLetGoOfParents.
bool WalParentsSafe(Transaction* txn, const TransactionEntry& entry, bool* missing, std::string* error,
                    WalPlace* at = nullptr);
// Closes the folders WalParentsSafe opened (Windows removes no folder held).
void WalLetGoOfParents(Transaction* txn);
// Holds the installation directory (at its path; a link there is refused).
bool WalHoldInstall(Transaction* txn);

// Copies the regular file from to a fresh file to (its bytes and mode),
// synced and closed; a stale name at to is removed, never written through.
bool WalCopyTo(const WalPlace& from, const WalPlace& to, std::string* error);

// The whole file at place, a link there refused.
bool WalReadAll(const WalPlace& place, std::string* data, std::string* error);

// Removes the journal folder with everything in it, twice if need be:
// once the run is finished what stays is only a leftover, which the next
// run clears. The folder's own name goes only while it still names the
// folder held. False with *error naming what is left. Lets the folder go.
bool WalClearDirAgain(Transaction* txn, std::string* error);
// Removes the folder's name when it still names the folder held (empty by
// now), and lets the folder go; used where nothing was written in it yet.
bool WalRemoveFolder(Transaction* txn, std::string* error);
