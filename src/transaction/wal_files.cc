/*
 * Gives the journal's code its file operations, done against folder handles held in the
 * Transaction rather than against paths looked up anew. A WalPlace carries either a held folder
 * plus one name or a whole path, and the place helpers pick the matching platform call from
 * whether dir is null. WalSetPaths comes first since it resets everything; WalHoldInstall must
 * precede WalParentsSafe for entries outside the catalog, and WalHoldFolder must precede work
 * inside the journal folder. Failures travel as a false return with text built from errno, so that
 * text is made before cleanup calls can change errno. Teardown empties the folder through its
 * handle, checks that the path still names it, closes it, then removes the name.
 */
#include "transaction/wal_files.h"

#include <cerrno>
#include <vector>

#include "platform/path.h"
#include "transaction/wal_format.h"

namespace {

// As many folders as staging holds for its destinations.
const size_t kWalHeldParents = 128;

FILE* PlaceCreate(const WalPlace& place, uint32_t mode) {
  return place.dir ? Plat().DirCreateFile(place.dir, place.name.c_str(), "wb", mode)
                   : Plat().FileCreateExclusive(place.name.c_str(), "wb", mode);
}

// A new file at place, even where a stale one (or a planted link) stands:
// that name is removed, never written through.
FILE* CreateFresh(const WalPlace& place, uint32_t mode) {
  // The create is exclusive, so EEXIST is how a stale name shows itself. There is one retry only:
  // if the name reappears after the removal, the second create fails and the caller sees its
  // errno.
  FILE* file = PlaceCreate(place, mode);
  if (file || errno != EEXIST) return file;
  if (WalPlaceRemove(place) != 0) return nullptr;
  return PlaceCreate(place, mode);
}

FILE* PlaceOpenRead(const WalPlace& place) {
  return place.dir ? Plat().DirOpenFile(place.dir, place.name.c_str()) : Plat().FileOpenNoFollow(place.name.c_str());
}

// What the folder's name shows instead of the folder held.
std::string NotInPlace(const Transaction& txn, int found, const FileStatusInfo& info) {
  // The absent case is tested first because info is filled only when something was found. A
  // directory reaches this point only after its identity failed to match the held one.
  std::string what = found == 0                          ? "is gone"
                     : info.kind == kFileKindLink        ? "is now a link"
                     : info.kind == kFileKindDirectory   ? "now names another folder"
                                                         : "is now a file";
  return txn.wal_dir + " " + what + ": the run's journal folder was moved or replaced during the run";
}

// Removes the files in the held folder. Names are removed, never followed;
// a directory inside was not made here and is left, and so is the folder
// then -- but the files go all the same, whatever order the listing gives.
bool ClearFiles(const Transaction& txn, std::string* error) {
  DirectoryHandle dir = txn.folder.get();
  if (!dir) return true;  // let go already: nothing of it is ours to clear
  std::vector<std::string> names;
  if (Plat().DirList(dir, &names) != 0) {
    *error = WalReason("cannot list", txn.wal_dir);
    return false;
  }
  bool cleared = true;
  for (const std::string& name : names) {
    std::string shown = txn.wal_dir + "\\" + name;
    FileStatusInfo info;
    // A failed status is not reported here: the name goes on to DirRemove, whose own errno then
    // decides the outcome.
    if (Plat().DirStatus(dir, name.c_str(), &info) == 0 && info.kind == kFileKindDirectory) {
      if (cleared) *error = shown + " is a directory that the journal did not make; it is left alone";
      cleared = false;
      continue;
    }
    // ENOENT counts as success, since a name that vanished after the listing is what was wanted.
    // Only the first failure is written to *error, and the loop carries on: with a directory
    // between two files, both files still go and the directory is the one named.
    if (Plat().DirRemove(dir, name.c_str(), false) != 0 && errno != ENOENT) {
      if (cleared) *error = WalReason("cannot remove", shown);
      cleared = false;
    }
  }
  return cleared;
}

}  // namespace

// Takes ownership of handle and closes the one held before, so it must not be given the handle it
// already holds.
void TransactionFolder::Hold(DirectoryHandleTag* handle) {
  Close();
  handle_ = handle;
}

void TransactionFolder::Close() {
  if (handle_) Plat().DirClose(handle_);
  // Nulling the handle makes a repeated Close harmless, which teardown relies on.
  handle_ = nullptr;
}

TransactionFolder& TransactionFolder::operator=(TransactionFolder&& other) noexcept {
  // Without this test, a self-move would close the handle and lose it.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void WalCloseFile(Transaction* txn) {
  if (!txn->wal_file) return;
  Plat().FileClose(txn->wal_file);
  txn->wal_file = nullptr;
}

void WalSetPaths(Transaction* txn, const char* install_dir, const char* catalog) {
  *txn = Transaction();
  txn->install_dir = PathToWindows(install_dir ? install_dir : "");
  while (txn->install_dir.size() > 1 && txn->install_dir.back() == '\\') txn->install_dir.pop_back();
  txn->catalog = PathToWindows(catalog ? catalog : "");
  txn->wal_dir = txn->install_dir + "\\" + kTransactionDirName;
  txn->wal_path = txn->wal_dir + "\\" + kWalName;
}

// Reads errno at the time of the call, so call it straight after the failure.
std::string WalReason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

int WalStatus(const std::string& path, FileStatusInfo* info) {
  if (Plat().FileStatus(path.c_str(), info) == 0) return 1;
  // ENOTDIR also means absent: for a\b where a is a plain file, nothing can stand at b. *info is
  // meaningful only when the result is 1.
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool WalSameFile(const FileStatusInfo& a, const FileStatusInfo& b) {
  // When volume and file_id are both zero there is no identity to compare, so two such results
  // count as different rather than as a match.
  return (a.volume != 0 || a.file_id != 0) && a.volume == b.volume && a.file_id == b.file_id;
}

std::string WalDirOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

WalPlace WalInFolder(const Transaction& txn, const std::string& name) {
  return WalPlace{txn.folder.get(), name, txn.wal_dir + "\\" + name};
}

WalPlace WalAtPath(const std::string& path) { return WalPlace{nullptr, path, path}; }

WalPlace WalKept(const Transaction& txn, int seq) { return WalInFolder(txn, "k" + std::to_string(seq)); }

int WalPlaceStatus(const WalPlace& place, FileStatusInfo* info) {
  if (!place.dir) return WalStatus(place.name, info);
  if (Plat().DirStatus(place.dir, place.name.c_str(), info) == 0) return 1;
  // ENOTDIR is not treated as absence here, unlike in WalStatus, because the name is looked up in
  // a folder already open.
  return errno == ENOENT ? 0 : -1;
}

int WalPlaceRemove(const WalPlace& place) {
  return place.dir ? Plat().DirRemove(place.dir, place.name.c_str(), false) : Plat().FileRemove(place.name.c_str());
}

int WalPlaceRemoveDir(const WalPlace& place) {
  return place.dir ? Plat().DirRemove(place.dir, place.name.c_str(), true) : Plat().DirectoryRemove(place.name.c_str());
}

int WalPlaceMakeDir(const WalPlace& place) {
  if (place.dir) return Plat().DirMake(place.dir, place.name.c_str(), 0755);
  errno = EINVAL;  // a directory is made only in a folder held
  return -1;
}

int WalPlaceLink(const WalPlace& from, const WalPlace& to) {
  return Plat().DirLink(from.dir, from.name.c_str(), to.dir, to.name.c_str());
}

int WalPlaceRename(const WalPlace& from, const WalPlace& to) {
  // Two whole paths go through FileReplace. If either side has a held folder, DirRename takes
  // both, with a null dir marking the side given as a whole path.
  if (!from.dir && !to.dir) return Plat().FileReplace(from.name.c_str(), to.name.c_str());
  return Plat().DirRename(from.dir, from.name.c_str(), to.dir, to.name.c_str(), nullptr);
}

bool WalHoldFolder(Transaction* txn) {
  DirectoryHandle dir = Plat().DirOpen(nullptr, txn->wal_dir.c_str());
  if (!dir) return false;
  // Reached only once the open succeeded, so a failed call leaves the folder held before
  // untouched.
  txn->folder.Hold(dir);
  return true;
}

bool WalFolderInPlace(const Transaction& txn, std::string* error) {
  FileStatusInfo held, named;
  if (!txn.folder.get()) {
    *error = txn.wal_dir + " is not held";
    return false;
  }
  // The empty name asks about the held folder itself, giving the identity to compare with whatever
  // the path names now.
  if (Plat().DirStatus(txn.folder.get(), "", &held) != 0) {
    *error = WalReason("cannot examine", txn.wal_dir);
    return false;
  }
  int found = WalStatus(txn.wal_dir, &named);
  if (found < 0) {
    *error = WalReason("cannot examine", txn.wal_dir);
    return false;
  }
  if (found > 0 && named.kind == kFileKindDirectory && WalSameFile(held, named)) return true;
  *error = NotInPlace(txn, found, named);
  return false;
}

bool WalParentsSafe(Transaction* txn, const TransactionEntry& entry, bool* missing, std::string* error,
                    WalPlace* at) {
  *missing = false;
  std::vector<std::string> parts = PathSplit(entry.relative);
  // This is the final answer for the catalog's entry. For others it is a placeholder that stays
  // when a folder is missing, and that case also returns true, so check *missing before using *at.
  if (at) *at = WalAtPath(entry.path);
  if (entry.catalog) return true;
  DirectoryHandle dir = txn->install.get();
  if (!dir) {
    *error = txn->install_dir + " is not held";
    return false;
  }
  std::string key, shown = txn->install_dir;
  // Stops before the last part, which is the file's own name. For a\b\c.txt it opens a from the
  // installation folder, then b from a, under the keys "a" and "a\b"; *at then holds b's handle
  // and c.txt.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    key += key.empty() ? parts[i] : "\\" + parts[i];
    shown += "\\" + parts[i];
    auto held = txn->parents.find(key);
    if (held != txn->parents.end()) {
      dir = held->second.get();
      continue;
    }
    DirectoryHandle next = Plat().DirOpen(dir, parts[i].c_str());
    if (!next) {
      // The status call below overwrites errno, so the open's reason is saved for the message and
      // for telling a missing folder from a real failure.
      int opened = errno;
      FileStatusInfo info;
      int found = Plat().DirStatus(dir, parts[i].c_str(), &info) == 0 ? 1 : errno == ENOENT ? 0 : -1;
      if (found == 0 || (found < 0 && opened == ENOENT)) {
        *missing = true;
        return true;
      }
      if (found > 0 && info.kind != kFileKindDirectory) {
        *error = shown + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a directory");
        return false;
      }
      errno = opened;
      *error = WalReason("cannot examine", shown);
      return false;
    }
    // dir is no longer needed: the bound may drop it with the rest.
    if (txn->parents.size() >= kWalHeldParents) txn->parents.clear();
    txn->parents[key].Hold(next);
    dir = next;
  }
  if (at) *at = WalPlace{dir, parts.back(), entry.path};
  return true;
}

void WalLetGoOfParents(Transaction* txn) { txn->parents.clear(); }

bool WalHoldInstall(Transaction* txn) {
  DirectoryHandle dir = Plat().DirOpen(nullptr, txn->install_dir.c_str());
  if (!dir) return false;
  txn->install.Hold(dir);
  return true;
}

bool WalCopyTo(const WalPlace& from, const WalPlace& to, std::string* error) {
  FileStatusInfo info;
  if (WalPlaceStatus(from, &info) <= 0) {
    if (errno == 0) errno = ENOENT;
    *error = WalReason("cannot examine", from.shown);
    return false;
  }
  FILE* in = PlaceOpenRead(from);
  if (!in) {
    *error = WalReason("cannot open", from.shown);
    return false;
  }
  // Created with the source's mode; the source is already open by now, so an unreadable source
  // never costs the destination its old file.
  FILE* out = CreateFresh(to, info.mode);
  if (!out) {
    *error = WalReason("cannot create", to.shown);
    Plat().FileClose(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, in);
    // Zero bytes means either end of file or a read error, and only FileError tells them apart.
    if (n == 0) {
      if (Plat().FileError(in)) {
        *error = WalReason("cannot read", from.shown);
        ok = false;
      }
      break;
    }
    if (Plat().FileWrite(buffer, n, out) != n) {
      *error = WalReason("cannot write", to.shown);
      ok = false;
      break;
    }
  }
  Plat().FileClose(in);
  if (ok && Plat().FileSync(out) != 0) {
    *error = WalReason("cannot sync", to.shown);
    ok = false;
  }
  // A close can still report a failed write, so it counts as failure, but it does not replace an
  // earlier message.
  if (Plat().FileClose(out) != 0 && ok) {
    *error = WalReason("cannot write", to.shown);
    ok = false;
  }
  // Runs after the close, since Windows may refuse to remove an open file. No partial copy is
  // meant to remain under the destination's name.
  if (!ok) WalPlaceRemove(to);
  return ok;
}

// Appends to *data without clearing it, and on a read error the bytes read so far stay there, so
// use the content only when this returns true.
bool WalReadAll(const WalPlace& place, std::string* data, std::string* error) {
  FILE* file = PlaceOpenRead(place);
  if (!file) {
    *error = WalReason("cannot open", place.shown);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, file)) > 0) data->append(buffer, n);
  bool failed = Plat().FileError(file);
  Plat().FileClose(file);
  if (failed) *error = WalReason("cannot read", place.shown);
  return !failed;
}

bool WalRemoveFolder(Transaction* txn, std::string* error) {
  if (!txn->folder.get()) return true;
  // Must be asked before the close below, because the comparison needs the held handle.
  bool ours = WalFolderInPlace(*txn, error);
  // Let go first: Windows removes no folder that is held open.
  txn->folder.Close();
  if (!ours) {
    *error += "; what stands there is left alone";  // not the run's to remove
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A name already gone counts as removed. After a failed first attempt *error keeps its text
    // even if the second succeeds, so read it only on false.
    if (Plat().DirectoryRemove(txn->wal_dir.c_str()) == 0 || errno == ENOENT) return true;
    *error = WalReason("cannot remove", txn->wal_dir);
  }
  return false;
}

bool WalClearDirAgain(Transaction* txn, std::string* error) {
  // A second pass gets past a failure that does not last.
  bool cleared = ClearFiles(*txn, error) || ClearFiles(*txn, error);
  if (!cleared) {
    txn->folder.Close();
    return false;
  }
  return WalRemoveFolder(txn, error);
}
