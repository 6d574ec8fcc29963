#include "transaction/rollback.h"

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "transaction/wal_files.h"
#include "transaction/wal_format.h"

namespace {

const char kRestoreSuffix[] = ".kelvane-undo";

struct Undo {
  Transaction* txn;
  TransactionOutcome* outcome;
  std::set<std::string> dirs_to_sync;
};

void Fail(Undo* undo, const std::string& path, const std::string& reason) {
  undo->outcome->failed.push_back(TransactionFailure{path, reason});
}

// Puts the kept file back: a link (or copy) of it beside the path, renamed
// over the path. The kept file stays, so that doing this again is harmless.
void Restore(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done || entry.catalog) return;  // nothing was kept; or the caller's (a journal of version 1)
  WalPlace kept = WalKept(*undo->txn, entry.seq);
  std::string error;
  bool missing = false;
  WalPlace at;
  if (!WalParentsSafe(undo->txn, entry, &missing, &error, &at)) return Fail(undo, entry.path, error);
  if (missing) return Fail(undo, entry.path, "its directory is gone");
  FileStatusInfo info;
  int found = WalPlaceStatus(kept, &info);
  if (found < 0) return Fail(undo, entry.path, WalReason("cannot examine", kept.shown));
  if (found == 0) return Fail(undo, entry.path, "its kept file " + kept.shown + " is missing");
  if (info.kind == kFileKindDirectory) return Fail(undo, entry.path, kept.shown + " is a directory");
  if (info.kind != kFileKindRegular) return Fail(undo, entry.path, kept.shown + " is not a plain file; it is not followed");
  // A path that still has its old file (recorded, never replaced) needs
  // nothing; renaming over it could fail where the file is read-only. The
  // catalog is kept by copy: unchanged, it is left as it is.
  FileStatusInfo current;
  if (WalPlaceStatus(at, &current) > 0 && WalSameFile(info, current)) return;
  WalPlace temp = at;
  temp.name += kRestoreSuffix;
  temp.shown += kRestoreSuffix;
  if (WalPlaceRemove(temp) != 0 && errno != ENOENT) return Fail(undo, entry.path, WalReason("cannot remove", temp.shown));
  if (WalPlaceLink(kept, temp) != 0) {
    if (errno == EEXIST) return Fail(undo, entry.path, temp.shown + " appeared meanwhile; it is not followed");
    if (!WalCopyTo(kept, temp, &error)) return Fail(undo, entry.path, error);
  }
  if (WalPlaceRename(temp, at) != 0) {
    std::string reason = WalReason("cannot rename over", entry.path);
    WalPlaceRemove(temp);
    return Fail(undo, entry.path, reason);
  }
  // Renaming a name over another of the same file leaves both.
  if (WalPlaceRemove(temp) != 0 && errno != ENOENT) return Fail(undo, entry.path, WalReason("cannot remove", temp.shown));
  ++undo->outcome->restored;
  undo->dirs_to_sync.insert(WalDirOf(entry.path));
}

void RemoveCreated(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done || entry.catalog) return;
  std::string error;
  bool missing = false;
  WalPlace at;
  if (!WalParentsSafe(undo->txn, entry, &missing, &error, &at)) return Fail(undo, entry.path, error);
  FileStatusInfo info;
  int found = missing ? 0 : WalPlaceStatus(at, &info);
  if (found < 0) return Fail(undo, entry.path, WalReason("cannot examine", entry.path));
  if (found == 0) return;
  if (info.kind == kFileKindDirectory) return Fail(undo, entry.path, "a directory stands there");
  if (WalPlaceRemove(at) != 0) return Fail(undo, entry.path, WalReason("cannot remove", entry.path));
  ++undo->outcome->removed;
  undo->dirs_to_sync.insert(WalDirOf(entry.path));
}

// Removes the writers' temporaries beside the recorded files, one listing
// per directory.
void RemoveTemporaries(Undo* undo) {
  // directory -> one of its entries, and the recorded names in it
  std::map<std::string, std::pair<const TransactionEntry*, std::set<std::string>>> bases;
  for (const TransactionEntry& entry : undo->txn->entries) {
    if (WalIsDirectoryRecord(entry) || entry.catalog) continue;
    std::string dir = WalDirOf(entry.path);
    bases[dir].first = &entry;
    bases[dir].second.insert(entry.path.substr(dir.size() + 1));
  }
  for (const auto& [dir, group] : bases) {
    const std::set<std::string>& names = group.second;
    bool missing = false;
    std::string error;
    WalPlace at;
    if (!WalParentsSafe(undo->txn, *group.first, &missing, &error, &at) || missing) continue;  // Restore says why
    std::vector<std::string> listed;
    if (Plat().DirList(at.dir, &listed) != 0) {
      if (errno != ENOENT) Fail(undo, dir, WalReason("cannot list", dir));
      continue;
    }
    for (const std::string& name : listed) {
      bool temporary = false;
      for (const std::string& base : names) temporary = temporary || AtomicFileIsTemporaryName(name, base);
      std::string path = dir + "\\" + name;
      FileStatusInfo info;
      if (!temporary || Plat().DirStatus(at.dir, name.c_str(), &info) != 0 || info.kind == kFileKindDirectory) continue;
      if (Plat().DirRemove(at.dir, name.c_str(), false) != 0 && errno != ENOENT)
        Fail(undo, path, WalReason("cannot remove", path));
    }
  }
}

// A directory the run removed comes back before the files below it: they
// were removed before it, and so are put back after it.
void MakeRemovedDir(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done) return;
  std::string error;
  bool missing = false;
  WalPlace at;
  if (!WalParentsSafe(undo->txn, entry, &missing, &error, &at)) return Fail(undo, entry.path, error);
  if (missing) return Fail(undo, entry.path, "its directory is gone");
  FileStatusInfo info;
  int found = WalPlaceStatus(at, &info);
  if (found < 0) return Fail(undo, entry.path, WalReason("cannot examine", entry.path));
  if (found > 0) {
    if (info.kind != kFileKindDirectory) Fail(undo, entry.path, "something else than a directory stands there");
    return;
  }
  if (WalPlaceMakeDir(at) != 0) return Fail(undo, entry.path, WalReason("cannot create", entry.path));
  undo->dirs_to_sync.insert(WalDirOf(entry.path));
}

void RemoveCreatedDir(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done) return;
  std::string error;
  bool missing = false;
  WalPlace at;
  // Windows removes no folder held open: only this one's parents are.
  WalLetGoOfParents(undo->txn);
  if (!WalParentsSafe(undo->txn, entry, &missing, &error, &at)) return Fail(undo, entry.path, error);
  FileStatusInfo info;
  int found = missing ? 0 : WalPlaceStatus(at, &info);
  if (found < 0) return Fail(undo, entry.path, WalReason("cannot examine", entry.path));
  if (found == 0) return;
  if (info.kind != kFileKindDirectory) return Fail(undo, entry.path, "it is no longer a directory");
  if (WalPlaceRemoveDir(at) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) undo->outcome->left.push_back(entry.path);
    else if (errno != ENOENT) Fail(undo, entry.path, WalReason("cannot remove", entry.path));
    return;
  }
  ++undo->outcome->directories_removed;
  undo->dirs_to_sync.insert(WalDirOf(entry.path));
}

// Each kept file is a plain file: one planted as a link (or a folder) would
// be put back as it is. The catalog's copy of a journal of version 1 is
// the caller's to judge.
bool KeptFilesPlain(const Transaction& txn, const std::vector<std::string>& names, std::string* error) {
  std::set<int> catalog;
  for (const TransactionEntry& entry : txn.entries)
    if (entry.catalog) catalog.insert(entry.seq);
  for (const std::string& name : names) {
    int seq = WalKeptNumber(name);
    if (seq == 0 || catalog.count(seq) || name.find('.') != std::string::npos) continue;
    FileStatusInfo info;
    WalPlace kept = WalInFolder(txn, name);
    int found = WalPlaceStatus(kept, &info);
    if (found > 0 && info.kind == kFileKindRegular) continue;
    if (found == 0) continue;  // gone since the listing: the record's check says what that means
    *error = txn.wal_path + " is damaged: " +
             (found < 0 ? WalReason("cannot examine", kept.shown)
                        : kept.shown + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a plain file"));
    return false;
  }
  return true;
}

TransactionOpenResult OpenJournal(Transaction* txn, const char* install_dir, const char* catalog,
                                  std::string* error) {
  WalSetPaths(txn, install_dir, catalog);
  txn->broken = true;  // an abandoned journal only rolls back
  FileStatusInfo info;
  int found = WalStatus(txn->wal_dir, &info);
  if (found <= 0) {
    if (found < 0) *error = WalReason("cannot examine", txn->wal_dir);
    return found == 0 ? kWalNone : kWalError;
  }
  if (info.kind != kFileKindDirectory) {
    *error = txn->wal_dir + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a directory");
    return kWalDamaged;
  }
  // From here on the folder is held: what is read, checked, put back and
  // cleared is in it, whatever its name is made to point at meanwhile.
  if (!WalHoldFolder(txn)) {
    if (errno != ELOOP && errno != ENOTDIR) {
      *error = WalReason("cannot open", txn->wal_dir);
      return kWalError;
    }
    *error = txn->wal_dir + (errno == ELOOP ? " is a link; it is not followed" : " is not a directory");
    return kWalDamaged;
  }
  if (!WalHoldInstall(txn)) {
    *error = WalReason("cannot open", txn->install_dir);
    return kWalError;
  }
  WalPlace journal = WalInFolder(*txn, kWalName);
  found = WalPlaceStatus(journal, &info);
  if (found < 0) {
    *error = WalReason("cannot examine", txn->wal_path);
    return kWalError;
  }
  if (found == 0) return kWalLeftover;  // committed, or never begun
  if (info.kind != kFileKindRegular) {
    *error = txn->wal_path + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a file");
    return kWalDamaged;
  }
  std::string data;
  std::vector<std::string> names;
  if (!WalReadAll(journal, &data, error)) return kWalError;
  if (Plat().DirList(txn->folder.get(), &names) != 0) {
    *error = WalReason("cannot list", txn->wal_dir);
    return kWalError;
  }
  TransactionOpenResult result = WalParse(txn, data, names, error);
  if (result != kWalDamaged && !KeptFilesPlain(*txn, names, error)) result = kWalDamaged;
  if (result == kWalDamaged) {
    txn->entries.clear();
    txn->notes.clear();
  }
  return result;
}

}  // namespace

namespace {

// The folders opened for one step are let go at its end, however it ends.
struct LetGoOfParents {
  Transaction* txn;
  ~LetGoOfParents() { WalLetGoOfParents(txn); }
};

}  // namespace

bool WalRestoreUnwritten(Transaction* txn, std::string* error) {
  LetGoOfParents let_go{txn};
  TransactionOutcome outcome;
  Undo undo{txn, &outcome, {}};
  for (const TransactionEntry& entry : txn->entries) {
    FileStatusInfo info;
    if (entry.action != kTransactionKeep || !entry.done || entry.deleted || WalStatus(entry.path, &info) != 0) continue;
    Restore(&undo, entry);
  }
  for (const std::string& dir : undo.dirs_to_sync)
    if (Plat().DirectorySync(dir.c_str()) != 0) Fail(&undo, dir, WalReason("cannot sync", dir));
  if (outcome.failed.empty()) return true;
  *error = outcome.failed[0].path + ": " + outcome.failed[0].reason;
  return false;
}

bool TransactionRollback(Transaction* txn, TransactionOutcome* outcome) {
  *outcome = TransactionOutcome();
  WalCloseFile(txn);
  if (txn->finished) {
    outcome->failed.push_back({txn->install_dir, "the transaction is already finished"});
    return false;
  }
  txn->broken = true;
  LetGoOfParents let_go{txn};
  Undo undo{txn, outcome, {}};
  RemoveTemporaries(&undo);
  for (size_t i = txn->entries.size(); i-- > 0;) {
    const TransactionEntry& entry = txn->entries[i];
    if (entry.action == kTransactionKeep) Restore(&undo, entry);
    else if (entry.action == kTransactionNew) RemoveCreated(&undo, entry);
    else if (entry.action == kTransactionDirectoryGone) MakeRemovedDir(&undo, entry);
  }
  for (size_t i = txn->entries.size(); i-- > 0;)
    if (txn->entries[i].action == kTransactionDirectory) RemoveCreatedDir(&undo, txn->entries[i]);
  if (!outcome->failed.empty()) return false;
  // What was put back must be durable before the journal that could redo it goes.
  // A directory removed since needs no sync: its parent's is what counts.
  for (const std::string& dir : undo.dirs_to_sync)
    if (Plat().DirectorySync(dir.c_str()) != 0 && errno != ENOENT) Fail(&undo, dir, WalReason("cannot sync", dir));
  if (outcome->failed.empty() && WalPlaceRemove(WalInFolder(*txn, kWalName)) != 0 && errno != ENOENT)
    Fail(&undo, txn->wal_path, WalReason("cannot remove", txn->wal_path));
  if (!outcome->failed.empty()) return false;
  txn->finished = true;
  outcome->complete = true;
  if (!WalClearDirAgain(txn, &outcome->wal_left)) outcome->left.push_back(txn->wal_dir);
  else outcome->wal_left.clear();
  return true;
}

TransactionOpenResult TransactionOpen(Transaction* txn, const char* install_dir, const char* catalog,
                                      std::string* error) {
  TransactionOpenResult result = OpenJournal(txn, install_dir, catalog, error);
  // Only a journal read and found sound may be rolled back (and so cleared).
  txn->finished = result != kWalFound && result != kWalLeftover;
  if (txn->finished) TransactionClose(txn);
  return result;
}

TransactionOpenResult TransactionRecover(const char* install_dir, const char* catalog, TransactionOutcome* outcome,
                                         std::string* error) {
  *outcome = TransactionOutcome();
  Transaction txn;
  TransactionOpenResult result = TransactionOpen(&txn, install_dir, catalog, error);
  if (result != kWalFound && result != kWalLeftover) return result;
  if (!TransactionRollback(&txn, outcome)) {
    *error = "the rollback of " + txn.wal_dir + " is not complete";
    for (const TransactionFailure& failure : outcome->failed) *error += "; " + failure.path + ": " + failure.reason;
  }
  return result;
}
