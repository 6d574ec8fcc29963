/*
 * Holds the file operations under a transaction's journal: it derives the journal's paths,
 * examines files and folders, copies and reads without following links, and clears the journal
 * directory. JournalSetPaths comes first, since the functions that take a Transaction build on the
 * directories it sets. Disk access goes through Plat(), and JournalReason turns errno into text,
 * so it has to be called before another call can change errno. Functions with an error argument
 * return false on failure and leave the reason there.
 */
#include "transaction/journal_files.h"

#include <cerrno>
#include <vector>

#include "platform/path.h"
#include "transaction/journal_format.h"

namespace {

// A new file at path, even where a stale one (or a planted link) stands:
// that name is removed, never written through.
FILE* CreateFresh(const std::string& path, uint32_t mode) {
  // Exclusive creation fails on an existing name and does not open it. The second try is exclusive
  // as well, so a name that reappears after the removal makes it fail.
  FILE* file = Plat().FileCreateExclusive(path.c_str(), "wb", mode);
  if (file || errno != EEXIST) return file;
  if (Plat().FileRemove(path.c_str()) != 0) return nullptr;
  return Plat().FileCreateExclusive(path.c_str(), "wb", mode);
}


// Removes the journal directory with everything in it. Names are removed,
// never followed; a directory inside was not made here and is left, and so
// is the journal directory then -- but the files go all the same, whatever
// order the listing gives.
bool ClearJournalDir(const Transaction& txn, std::string* error) {
  std::vector<std::string> names;
  if (Plat().DirectoryList(txn.journal_dir.c_str(), &names) != 0) {
    // A directory that does not exist is already cleared, so a repeated call succeeds.
    if (errno == ENOENT) return true;
    *error = JournalReason("cannot list", txn.journal_dir);
    return false;
  }
  bool cleared = true;
  for (const std::string& name : names) {
    std::string path = txn.journal_dir + "\\" + name;
    FileStatusInfo info;
    if (Plat().FileStatus(path.c_str(), &info) == 0 && info.kind == kFileKindDirectory) {
      // Only the first problem is reported; later ones leave its text in place.
      if (cleared) *error = path + " is a directory that the journal did not make; it is left alone";
      cleared = false;
      continue;
    }
    if (Plat().FileRemove(path.c_str()) != 0 && errno != ENOENT) {
      if (cleared) *error = JournalReason("cannot remove", path);
      cleared = false;
    }
  }
  // Something is still inside, so removing the directory would fail and replace the first reason.
  if (!cleared) return false;
  if (Plat().DirectoryRemove(txn.journal_dir.c_str()) != 0 && errno != ENOENT) {
    *error = JournalReason("cannot remove", txn.journal_dir);
    return false;
  }
  return true;
}

}  // namespace

void JournalSetPaths(Transaction* txn, const char* install_dir, const char* catalog) {
  *txn = Transaction();
  txn->install_dir = PathToWindows(install_dir ? install_dir : "");
  while (txn->install_dir.size() > 1 && txn->install_dir.back() == '\\') txn->install_dir.pop_back();
  txn->catalog = PathToWindows(catalog ? catalog : "");
  txn->journal_dir = txn->install_dir + "\\" + kTransactionDirName;
  txn->journal_path = txn->journal_dir + "\\" + kJournalName;
}

std::string JournalReason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

// Gives 1 when something is there, 0 when nothing is, and -1 on another error, with errno kept for
// JournalReason. ENOTDIR counts as nothing there, since a file in the way cannot hold the path.
int JournalStatus(const std::string& path, FileStatusInfo* info) {
  if (Plat().FileStatus(path.c_str(), info) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// A volume and id that are both 0 identify nothing, so two such files are never taken for the same
// one.
bool JournalSameFile(const FileStatusInfo& a, const FileStatusInfo& b) {
  return (a.volume != 0 || a.file_id != 0) && a.volume == b.volume && a.file_id == b.file_id;
}

// For a\b\c this gives a\b, and for a bare name the current directory.
std::string JournalDirOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string JournalKeptPath(const Transaction& txn, int seq) { return txn.journal_dir + "\\k" + std::to_string(seq); }

// Examines the folders above the entry's file from the top down: for web\js\app.js first web, then
// web\js. A true result with *missing set means that a folder does not exist and nothing below it
// was examined.
bool JournalParentsSafe(const Transaction& txn, const TransactionEntry& entry, bool* missing, std::string* error,
                        std::set<std::string>* known) {
  *missing = false;
  if (entry.catalog) return true;
  std::string dir = txn.install_dir;
  std::vector<std::string> parts = PathSplit(entry.relative);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir += "\\" + parts[i];
    // Folders in known were found to be directories earlier, so sharing it between entries holds
    // only while nobody replaces them.
    if (known && known->count(dir)) continue;
    FileStatusInfo info;
    int found = JournalStatus(dir, &info);
    if (found < 0) {
      *error = JournalReason("cannot examine", dir);
      return false;
    }
    if (found == 0) {
      *missing = true;
      return true;
    }
    if (info.kind != kFileKindDirectory) {
      *error = dir + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a directory");
      return false;
    }
    if (known) known->insert(dir);
  }
  return true;
}

bool JournalCopyTo(const std::string& from, const std::string& temp, std::string* error) {
  FileStatusInfo info;
  if (Plat().FileStatus(from.c_str(), &info) != 0) {
    *error = JournalReason("cannot examine", from);
    return false;
  }
  FILE* in = Plat().FileOpenNoFollow(from.c_str());
  if (!in) {
    *error = JournalReason("cannot open", from);
    return false;
  }
  FILE* out = CreateFresh(temp, info.mode);
  if (!out) {
    *error = JournalReason("cannot create", temp);
    Plat().FileClose(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, in);
    if (n == 0) {
      if (Plat().FileError(in)) {
        *error = JournalReason("cannot read", from);
        ok = false;
      }
      break;
    }
    if (Plat().FileWrite(buffer, n, out) != n) {
      *error = JournalReason("cannot write", temp);
      ok = false;
      break;
    }
  }
  Plat().FileClose(in);
  // Synced before closing, so success means the data was handed to the disk and not only buffered.
  if (ok && Plat().FileSync(out) != 0) {
    *error = JournalReason("cannot sync", temp);
    ok = false;
  }
  // Closing can still report a failed write, but it must not replace an earlier reason.
  if (Plat().FileClose(out) != 0 && ok) {
    *error = JournalReason("cannot write", temp);
    ok = false;
  }
  // No partial copy stays behind under the temporary name.
  if (!ok) Plat().FileRemove(temp.c_str());
  return ok;
}

// Appends to data without clearing it; after a failed read the part already read remains there.
bool JournalReadAll(const std::string& path, std::string* data, std::string* error) {
  FILE* file = Plat().FileOpenNoFollow(path.c_str());
  if (!file) {
    *error = JournalReason("cannot open", path);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, file)) > 0) data->append(buffer, n);
  bool failed = Plat().FileError(file);
  Plat().FileClose(file);
  if (failed) *error = JournalReason("cannot read", path);
  return !failed;
}

// Tries a second time when the first pass fails. If that one succeeds, error may still hold the
// first reason, so callers go by the result.
bool JournalClearDirAgain(const Transaction& txn, std::string* error) {
  return ClearJournalDir(txn, error) || ClearJournalDir(txn, error);
}
