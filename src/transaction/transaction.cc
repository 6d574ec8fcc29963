#include "transaction/transaction.h"

#include <algorithm>
#include <cerrno>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/platform_fault.h"
#include "transaction/wal_files.h"
#include "transaction/wal_format.h"
#include "transaction/rollback.h"

// This name has to stay stable: finding the directory is how TransactionBegin notices an
// unfinished run and how TransactionOpen locates its journal.
const char kTransactionDirName[] = ".kelvane-txn";

namespace {

// The path below the installation directory, with "." and empty
// components dropped; false for anything that leaves it.
bool RelativeOf(const Transaction& txn, const std::string& path, std::string* relative) {
  std::string rest;
  if (!PathBelow(txn.install_dir, path, &rest)) return false;
  std::string joined;
  for (const std::string& part : PathSplit(rest)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    joined += joined.empty() ? part : "\\" + part;
  }
  if (joined.empty() || !WalPlaceValid(joined)) return false;
  *relative = joined;
  return true;
}

bool Usable(const Transaction& txn, std::string* error) {
  if (txn.finished) *error = "the transaction is already finished";
  else if (txn.broken) *error = "an earlier step of the transaction failed; it can only be rolled back";
  else if (!txn.wal_file) *error = "the transaction has no open journal";
  else return true;
  return false;
}

bool Append(Transaction* txn, const std::string& text, std::string* error) {
  if (Plat().FileWrite(text.data(), text.size(), txn->wal_file) != text.size() ||
      Plat().FileSync(txn->wal_file) != 0) {
    *error = WalReason("cannot write", txn->wal_path);
    return false;
  }
  return true;
}

// Appends the entries as one batch, closed by its end record, and makes it
// durable: from then on their actions may happen.
bool WriteBatch(Transaction* txn, std::vector<TransactionEntry>* batch, std::string* error) {
  // A journal whose folder is no longer where a recovery looks protects
  // nothing: the run goes no further, and its rollback works in the folder held.
  if (!WalFolderInPlace(*txn, error)) {
    txn->broken = true;
    return false;
  }
  int number = ++txn->batches;
  std::string text;
  for (TransactionEntry& entry : *batch) {
    entry.seq = txn->next_seq++;
    entry.batch = number;
    text += WalEntryLine(entry);
  }
  text += WalEndLine(txn->next_seq++, number, batch->size());
  size_t first = txn->entries.size();
  for (const TransactionEntry& entry : *batch) {
    txn->entries.push_back(entry);
    txn->recorded.insert(entry.path);
  }
  batch->clear();
  if (!Append(txn, text, error)) {
    txn->broken = true;
    return false;
  }
  for (size_t i = first; i < txn->entries.size(); ++i)
    if (txn->entries[i].action == kTransactionNew) txn->entries[i].done = true;
  return true;
}

bool KeepByCopy(const WalPlace& path, const WalPlace& kept, std::string* error) {
  WalPlace part = kept;
  part.name += ".part";
  part.shown += ".part";
  if (!WalCopyTo(path, part, error)) return false;
  if (WalPlaceRename(part, kept) != 0) {
    *error = WalReason("cannot rename to", kept.shown);
    WalPlaceRemove(part);
    return false;
  }
  return true;
}

bool KeepAside(Transaction* txn, const TransactionEntry& entry, TransactionKeepMode mode,
               std::string* error) {
  WalPlace kept = WalKept(*txn, entry.seq);
  WalPlace path;
  bool missing = false;
  if (!WalParentsSafe(txn, entry, &missing, error, &path)) return false;
  if (missing) {
    errno = ENOENT;
    *error = WalReason("cannot keep aside", entry.path);
    return false;
  }
  if (path.dir != txn->install.get()) TestPoint("journal-keep-in-folder");
  if (mode == kTransactionKeepLink) {
    if (WalPlaceLink(path, kept) == 0) return true;
    if (errno == EEXIST) {
      *error = kept.shown + " is already there; it is not followed";
      return false;
    }
  }
  // No link (a file system without them, or one refused), or a move was
  // asked for. The copy's rename, like the move, would replace what stands
  // at the kept name, so that must be nothing.
  FileStatusInfo info;
  int found = WalPlaceStatus(kept, &info);
  if (found != 0) {
    *error = found > 0 ? kept.shown + " is already there; it is not followed" : WalReason("cannot examine", kept.shown);
    return false;
  }
  // The file stays where it is until its new one is renamed over it:
  // kelvane still reads it (the manifest, the files its backup archives).
  if (mode == kTransactionKeepLink) return KeepByCopy(path, kept, error);
  if (WalPlaceRename(path, kept) == 0) return true;
  if (errno == EXDEV) return KeepByCopy(path, kept, error);
  *error = WalReason("cannot keep aside", entry.path);
  return false;
}

// Fills in where a path to be recorded lies, or says why it may not be.
bool Locate(const Transaction& txn, const std::string& path, TransactionEntry* entry, std::string* error) {
  std::string normal = PathToWindows(path);
  if (!txn.catalog.empty() && normal == txn.catalog) {
    *error = "the machine's catalog " + normal + " is not the installation's journal's to keep";
    return false;
  }
  if (!RelativeOf(txn, normal, &entry->relative)) {
    *error = normal + " is not a file inside " + txn.install_dir + " that may be recorded";
    return false;
  }
  entry->path = txn.install_dir + "\\" + entry->relative;
  return true;
}

// The entry for a path about to be replaced or created.
bool Classify(Transaction* txn, const std::string& path, TransactionEntry* entry, std::string* error) {
  if (!Locate(*txn, path, entry, error)) return false;
  bool missing = false;
  WalPlace at;
  if (!WalParentsSafe(txn, *entry, &missing, error, &at)) return false;
  FileStatusInfo info;
  int found = missing ? 0 : WalPlaceStatus(at, &info);
  if (found < 0) {
    *error = WalReason("cannot examine", entry->path);
    return false;
  }
  if (found > 0 && (info.kind == kFileKindDirectory || info.kind == kFileKindOther)) {
    *error = entry->path + " is not a file";
    return false;
  }
  // Kept, a link would be a kept file that no rollback follows or puts back
  // (and without hard links, a copy of what it points at): refused alike on
  // every file system.
  if (found > 0 && info.kind == kFileKindLink) {
    *error = entry->path + " is a link; it is not followed";
    return false;
  }
  entry->action = found > 0 ? kTransactionKeep : kTransactionNew;
  return true;
}

// The folders opened for one step are let go at its end, however it ends.
struct LetGoOfParents {
  Transaction* txn;
  ~LetGoOfParents() { WalLetGoOfParents(txn); }
};

}  // namespace

TransactionBeginResult TransactionBegin(Transaction* txn, const char* install_dir, const char* catalog,
                                        std::string* error) {
  WalSetPaths(txn, install_dir, catalog);
  // Until the directory is ours, nothing here may clear it: an abandoned
  // journal in it is another run's.
  txn->finished = true;
  uint32_t code = 0;
  if (!Plat().CreateDirectory(txn->wal_dir.c_str(), &code)) {
    if (code == kErrorAlreadyExists) {
      *error = txn->wal_dir + " is there: an earlier run did not finish";
      return kTransactionAbandoned;
    }
    *error = "cannot create " + txn->wal_dir + ": " + Plat().LastErrorText(code);
    return kTransactionBeginFailed;
  }
  txn->finished = false;
  std::string left_alone;
  // Held from here on; a link or a file swapped in at the name since it was
  // made is refused, and left alone.
  if (!WalHoldFolder(txn)) {
    *error = WalReason("cannot open", txn->wal_dir);
    Plat().DirectoryRemove(txn->wal_dir.c_str());  // only an empty folder goes, never a link's target
    txn->finished = true;
    return kTransactionBeginFailed;
  }
  std::vector<std::string> names;
  bool ok = Plat().DirList(txn->folder.get(), &names) == 0;
  if (!ok) *error = WalReason("cannot list", txn->wal_dir);
  // The installation's folders are opened from here, never again by its name.
  if (ok && !WalHoldInstall(txn)) {
    *error = WalReason("cannot open", txn->install_dir);
    WalRemoveFolder(txn, &left_alone);
    TransactionClose(txn);
    txn->finished = true;
    return kTransactionBeginFailed;
  }
  else if (!names.empty()) *error = txn->wal_dir + " is not the empty folder the run made; it is left alone";
  if (!ok || !names.empty()) {
    TransactionClose(txn);
    txn->finished = true;
    return kTransactionBeginFailed;
  }
  txn->wal_file = Plat().DirCreateFile(txn->folder.get(), kWalName, "wb", 0644);
  std::string header = WalHeaderLine(txn->catalog);
  ok = txn->wal_file && Append(txn, header, error);
  if (!txn->wal_file) *error = WalReason("cannot create", txn->wal_path);
  // The journal directory's own name must be durable before anything
  // relies on the journal in it.
  if (ok && (Plat().DirSync(txn->folder.get()) != 0 || Plat().DirectorySync(txn->install_dir.c_str()) != 0)) {
    *error = WalReason("cannot sync", txn->install_dir);
    ok = false;
  }
  if (ok) {
    TestPoint("journal-begun");
    return kTransactionStarted;
  }
  WalCloseFile(txn);
  std::string left;
  if (WalPlaceRemove(WalInFolder(*txn, kWalName)) == 0 || errno == ENOENT) WalRemoveFolder(txn, &left);
  TransactionClose(txn);
  txn->finished = true;
  return kTransactionBeginFailed;
}

bool TransactionRecordFiles(Transaction* txn, const std::vector<std::string>& paths, TransactionKeepMode mode,
                            std::string* error) {
  if (!Usable(*txn, error)) return false;
  LetGoOfParents let_go{txn};
  std::vector<TransactionEntry> batch;
  std::set<std::string> in_batch;
  for (const std::string& path : paths) {
    TransactionEntry entry;
    if (!Classify(txn, path, &entry, error)) return false;
    if (txn->recorded.count(entry.path) || !in_batch.insert(entry.path).second) continue;
    batch.push_back(entry);
  }
  if (batch.empty()) return true;
  size_t first = txn->entries.size();
  if (!WriteBatch(txn, &batch, error)) return false;
  bool kept = false;
  for (size_t i = first; i < txn->entries.size(); ++i) {
    TransactionEntry& entry = txn->entries[i];
    if (entry.action != kTransactionKeep) continue;
    if (!KeepAside(txn, entry, mode, error)) {
      txn->broken = true;
      return false;
    }
    entry.done = true;
    kept = true;
  }
  // The kept names must be durable before the caller renames over a path.
  if (kept && Plat().DirSync(txn->folder.get()) != 0) {
    *error = WalReason("cannot sync", txn->wal_dir);
    txn->broken = true;
    return false;
  }
  return true;
}

bool TransactionRemoveFiles(Transaction* txn, const std::vector<std::string>& paths, std::string* error) {
  if (!Usable(*txn, error)) return false;
  LetGoOfParents let_go{txn};
  std::vector<TransactionEntry> batch;
  std::vector<std::string> recorded_before;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    TransactionEntry entry;
    if (!Classify(txn, path, &entry, error)) return false;
    if (!seen.insert(entry.path).second) continue;
    if (txn->recorded.count(entry.path)) recorded_before.push_back(entry.path);
    else if (entry.action == kTransactionKeep) batch.push_back(entry);
  }
  size_t first = txn->entries.size();
  if (!batch.empty() && !WriteBatch(txn, &batch, error)) return false;
  // Kept aside by a move, which is itself the removal.
  for (size_t i = first; i < txn->entries.size(); ++i) {
    TransactionEntry& entry = txn->entries[i];
    if (!KeepAside(txn, entry, kTransactionKeepMove, error)) {
      txn->broken = true;
      return false;
    }
    if (entry.catalog && Plat().FileRemove(entry.path.c_str()) != 0 && errno != ENOENT) {
      *error = WalReason("cannot remove", entry.path);
      txn->broken = true;
      return false;
    }
    entry.done = true;
    entry.deleted = true;
  }
  if (first < txn->entries.size() && Plat().DirSync(txn->folder.get()) != 0) {
    *error = WalReason("cannot sync", txn->wal_dir);
    txn->broken = true;
    return false;
  }
  for (TransactionEntry& entry : txn->entries) {
    if (std::find(recorded_before.begin(), recorded_before.end(), entry.path) == recorded_before.end()) continue;
    WalPlace at;
    bool missing = false;
    if (!WalParentsSafe(txn, entry, &missing, error, &at)) {
      txn->broken = true;
      return false;
    }
    if (!missing && WalPlaceRemove(at) != 0 && errno != ENOENT) {
      *error = WalReason("cannot remove", entry.path);
      txn->broken = true;
      return false;
    }
    entry.deleted = true;
  }
  return true;
}

bool TransactionRecordNotes(Transaction* txn, const std::vector<TransactionNote>& notes, std::string* error) {
  if (!Usable(*txn, error)) return false;
  if (notes.empty()) return true;
  if (!WalFolderInPlace(*txn, error)) {
    txn->broken = true;
    return false;
  }
  int number = ++txn->batches;
  std::string text;
  for (const TransactionNote& note : notes) text += WalNoteLine(txn->next_seq++, number, note);
  text += WalEndLine(txn->next_seq++, number, notes.size());
  txn->notes.insert(txn->notes.end(), notes.begin(), notes.end());
  if (Append(txn, text, error)) return true;
  txn->broken = true;
  return false;
}

bool TransactionRecordFile(Transaction* txn, const char* path, std::string* error) {
  // Asks for a link, so where links work the path still holds its old file until the caller
  // replaces it.
  return TransactionRecordFiles(txn, {path}, kTransactionKeepLink, error);
}

bool TransactionMakeDirs(Transaction* txn, const char* path, std::string* error) {
  if (!Usable(*txn, error)) return false;
  TransactionEntry file;
  if (!Locate(*txn, path, &file, error)) return false;
  if (file.catalog) {
    *error = "the catalog's directory is not the installation's to create";
    return false;
  }
  std::vector<TransactionEntry> batch;
  std::string relative;
  std::vector<std::string> parts = PathSplit(file.relative);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    relative += relative.empty() ? parts[i] : "\\" + parts[i];
    TransactionEntry dir;
    dir.action = kTransactionDirectory;
    dir.relative = relative;
    dir.path = txn->install_dir + "\\" + relative;
    FileStatusInfo info;
    int found = batch.empty() ? WalStatus(dir.path, &info) : 0;
    if (found < 0) {
      *error = WalReason("cannot examine", dir.path);
      return false;
    }
    if (found > 0 && info.kind != kFileKindDirectory) {
      *error = dir.path + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a directory");
      return false;
    }
    if (found == 0) batch.push_back(dir);
  }
  if (batch.empty()) return true;
  size_t first = txn->entries.size();
  if (!WriteBatch(txn, &batch, error)) return false;
  for (size_t i = first; i < txn->entries.size(); ++i) {
    TransactionEntry& dir = txn->entries[i];
    uint32_t code = 0;
    if (!Plat().CreateDirectory(dir.path.c_str(), &code)) {
      *error = "cannot create " + dir.path + ": " + Plat().LastErrorText(code);
      txn->broken = true;
      return false;
    }
    dir.done = true;
  }
  return true;
}

namespace {

// 1: an empty directory stands at path; 0: none, or one that holds
// something; -1 with *error.
int EmptyDirectory(Transaction* txn, const std::string& path, TransactionEntry* entry, WalPlace* at,
                   std::string* error) {
  if (!Locate(*txn, path, entry, error)) return -1;
  if (entry->catalog) {
    *error = "the catalog is not a directory";
    return -1;
  }
  bool missing = false;
  if (!WalParentsSafe(txn, *entry, &missing, error, at)) return -1;
  FileStatusInfo info;
  int found = missing ? 0 : WalPlaceStatus(*at, &info);
  if (found < 0) *error = WalReason("cannot examine", entry->path);
  if (found <= 0) return found;
  if (info.kind == kFileKindLink) {
    *error = entry->path + " is a link; it is not followed";
    return -1;
  }
  if (info.kind != kFileKindDirectory) return 0;
  std::vector<std::string> names;
  DirectoryHandle dir = Plat().DirOpen(at->dir, at->name.c_str());
  int listed = dir ? Plat().DirList(dir, &names) : -1;
  int listed_errno = errno;
  if (dir) Plat().DirClose(dir);
  if (listed != 0) {
    errno = listed_errno;
    *error = WalReason("cannot list", entry->path);
    return -1;
  }
  return names.empty() ? 1 : 0;
}

}  // namespace

// One batch a directory: a parent is empty only once its children are gone.
bool TransactionRemoveDirs(Transaction* txn, const std::vector<std::string>& paths, std::vector<std::string>* removed,
                           std::string* error) {
  if (!Usable(*txn, error)) return false;
  LetGoOfParents let_go{txn};
  for (const std::string& path : paths) {
    // Windows removes no folder held open: only this one's parents are.
    WalLetGoOfParents(txn);
    TransactionEntry entry;
    WalPlace at;
    int empty = EmptyDirectory(txn, path, &entry, &at, error);
    if (empty < 0) return false;
    if (empty == 0 || txn->recorded.count(entry.path)) continue;
    entry.action = kTransactionDirectoryGone;
    std::vector<TransactionEntry> batch = {entry};
    if (!WriteBatch(txn, &batch, error)) return false;
    TransactionEntry& written = txn->entries.back();
    written.done = true;
    if (WalPlaceRemoveDir(at) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) continue;  // filled meanwhile: it stays, and so does its record
      *error = WalReason("cannot remove", written.path);
      txn->broken = true;
      return false;
    }
    if (removed) removed->push_back(written.path);
  }
  return true;
}

namespace {

// The path still has the file that was kept: nothing new to sync.
bool StillKept(const Transaction& txn, const TransactionEntry& entry, const FileStatusInfo& current) {
  FileStatusInfo kept;
  return entry.action == kTransactionKeep && WalPlaceStatus(WalKept(txn, entry.seq), &kept) > 0 &&
         WalSameFile(kept, current);
}

}  // namespace

bool TransactionSyncRecorded(Transaction* txn, std::string* error) {
  std::set<std::string> dirs;
  for (const TransactionEntry& entry : txn->entries) {
    if (!entry.done) continue;
    dirs.insert(WalDirOf(entry.path));
    if (WalIsDirectoryRecord(entry)) continue;
    FileStatusInfo info;
    int found = WalStatus(entry.path, &info);
    if (found == 0 || (found > 0 && (info.kind != kFileKindRegular || StillKept(*txn, entry, info)))) continue;
    if (found < 0 || Plat().FileSyncPath(entry.path.c_str()) != 0) {
      *error = WalReason("cannot sync", entry.path);
      txn->broken = true;
      return false;
    }
  }
  for (const std::string& dir : dirs) {
    // A directory the run made and removed again (a staging folder): its
    // parent's sync is what counts.
    FileStatusInfo info;
    if (WalStatus(dir, &info) == 0) continue;
    if (Plat().DirectorySync(dir.c_str()) != 0) {
      *error = WalReason("cannot sync", dir);
      txn->broken = true;
      return false;
    }
  }
  return true;
}

bool TransactionSyncFileSystems(Transaction* txn, std::string* error) {
  std::vector<std::string> places = {txn->install_dir};
  if (txn->recorded.count(txn->catalog)) places.push_back(WalDirOf(txn->catalog));
  for (const std::string& place : places)
    if (Plat().FileSystemSync(place.c_str()) != 0) return TransactionSyncRecorded(txn, error);
  return true;
}

TransactionCommitResult TransactionCommit(Transaction* txn, std::string* error) {
  if (!Usable(*txn, error)) return kTransactionNotCommitted;
  WalCloseFile(txn);
  txn->broken = true;  // from here on only the commit or a rollback
  // Committed only where a recovery would find the journal: a folder moved
  // or replaced during the run rolls back instead.
  if (!WalFolderInPlace(*txn, error)) return kTransactionNotCommitted;
  if (!WalRestoreUnwritten(txn, error)) return kTransactionNotCommitted;
  if (Plat().DirRemove(txn->folder.get(), kWalName, false) != 0) {
    *error = WalReason("cannot remove", txn->wal_path);
    return kTransactionNotCommitted;
  }
  if (Plat().DirSync(txn->folder.get()) != 0) {
    *error = WalReason("cannot sync", txn->wal_dir) + "; the commit is not durable";
    return kTransactionNotCommitted;
  }
  txn->finished = true;
  return WalClearDirAgain(txn, error) ? kTransactionCommitted : kTransactionCommittedLeftover;
}

void TransactionClose(Transaction* txn) {
  WalCloseFile(txn);
  WalLetGoOfParents(txn);
  txn->install.Close();
  txn->folder.Close();
}
