#include "transaction/transaction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/atomic_file.h"
#include "platform/platform.h"

const char kTransactionDirName[] = ".kelvane-txn";

namespace {

const char kJournalName[] = "journal";
const char kHeaderTag[] = "kelvane-journal";
// Version 1 recorded the catalog itself (`*`); version 2 never names it and
// carries notes of the machine (service, application, process) besides.
const char kVersion[] = "2";
const char kRestoreSuffix[] = ".kelvane-undo";

// --- paths ---

std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A name Windows would read as another (trailing dots and spaces are
// dropped there), a stream or drive (':'), or the journal's own directory,
// also by its short name, cannot be a component of a recorded path.
bool ComponentValid(const std::string& name, bool first) {
  if (name.empty() || name.find(':') != std::string::npos || name.find('/') != std::string::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  if (!first) return true;
  std::string upper = Upper(name);
  if (upper == Upper(kTransactionDirName)) return false;
  return !(upper.compare(0, 6, "KELVAN") == 0 && upper.find('~') != std::string::npos);
}

bool RelativeValid(const std::string& relative) {
  std::vector<std::string> parts = Split(relative, '\\');
  for (size_t i = 0; i < parts.size(); ++i)
    if (!ComponentValid(parts[i], i == 0)) return false;
  return true;
}

// The path below the installation directory, with "." and empty
// components dropped; false for anything that leaves it.
bool RelativeOf(const Transaction& txn, const std::string& path, std::string* relative) {
  std::string prefix = txn.install_dir + "\\";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  std::string joined;
  for (const std::string& part : Split(path.substr(prefix.size()), '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    joined += joined.empty() ? part : "\\" + part;
  }
  if (joined.empty() || !RelativeValid(joined)) return false;
  *relative = joined;
  return true;
}

std::string KeptPath(const Transaction& txn, int seq) { return txn.journal_dir + "\\k" + std::to_string(seq); }

std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

void SetPaths(Transaction* txn, const char* install_dir, const char* catalog) {
  *txn = Transaction();
  txn->install_dir = Backslashes(install_dir ? install_dir : "");
  while (txn->install_dir.size() > 1 && txn->install_dir.back() == '\\') txn->install_dir.pop_back();
  txn->catalog = Backslashes(catalog ? catalog : "");
  txn->journal_dir = txn->install_dir + "\\" + kTransactionDirName;
  txn->journal_path = txn->journal_dir + "\\" + kJournalName;
}

// What stands at path: 1 something (in *info), 0 nothing, -1 error.
int Status(const std::string& path, FileStatusInfo* info) {
  if (Plat().FileStatus(path.c_str(), info) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// The directories between the installation directory and the entry's path
// must be directories, never links. *missing: one of them is not there.
// known (may be null): directories found so in the same step, which need
// no second look.
bool ParentsSafe(const Transaction& txn, const TransactionEntry& entry, bool* missing, std::string* error,
                 std::set<std::string>* known = nullptr) {
  *missing = false;
  if (entry.catalog) return true;
  std::string dir = txn.install_dir;
  std::vector<std::string> parts = Split(entry.relative, '\\');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir += "\\" + parts[i];
    if (known && known->count(dir)) continue;
    FileStatusInfo info;
    int found = Status(dir, &info);
    if (found < 0) {
      *error = Reason("cannot examine", dir);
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

// --- the line format ---

const char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int UpperHexValue(char c) { return c >= 'a' && c <= 'f' ? -1 : HexValue(c); }

bool NeedsEscape(unsigned char c) { return c < 0x21 || c > 0x7e || c == '%' || c == '*'; }

// A decimal number as written: digits, no leading zero, at most 9 of them.
bool ParseNumber(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

// The fields of a line whose checksum holds; false for a torn or damaged one.
bool CheckedFields(const std::string& line, std::vector<std::string>* fields) {
  size_t space = line.rfind(' ');
  if (space == std::string::npos || line.size() - space - 1 != 8) return false;
  uint32_t stored = 0;
  for (size_t i = space + 1; i < line.size(); ++i) {
    int digit = HexValue(line[i]);
    if (digit < 0 || (line[i] >= 'A' && line[i] <= 'F')) return false;
    stored = stored << 4 | static_cast<uint32_t>(digit);
  }
  if (TransactionCrc32(line.data(), space) != stored) return false;
  *fields = Split(line.substr(0, space), ' ');
  return true;
}

bool IsDirectoryRecord(const TransactionEntry& entry) {
  return entry.action == kTransactionDirectory || entry.action == kTransactionDirectoryGone;
}

const char* ActionName(const TransactionEntry& entry) {
  switch (entry.action) {
    case kTransactionKeep: return "keep";
    case kTransactionNew: return "new";
    case kTransactionDirectory: return "dir";
    case kTransactionDirectoryGone: return "rmdir";
  }
  return "?";
}

const char* NoteName(TransactionNoteKind kind) {
  switch (kind) {
    case kNoteService: return "service";
    case kNoteApplication: return "application";
    case kNoteProcess: return "process";
  }
  return "?";
}

bool NoteKindOf(const std::string& name, TransactionNoteKind* kind) {
  for (TransactionNoteKind k : {kNoteService, kNoteApplication, kNoteProcess})
    if (name == NoteName(k)) {
      *kind = k;
      return true;
    }
  return false;
}

std::string RecordBody(const TransactionEntry& entry) {
  std::string place = entry.catalog ? std::string("*") : TransactionEncode(entry.relative);
  return std::to_string(entry.seq) + " " + std::to_string(entry.batch) + " " + ActionName(entry) + " " + place;
}

// --- writing ---

bool Usable(const Transaction& txn, std::string* error) {
  if (txn.finished) *error = "the transaction is already finished";
  else if (txn.broken) *error = "an earlier step of the transaction failed; it can only be rolled back";
  else if (!txn.journal) *error = "the transaction has no open journal";
  else return true;
  return false;
}

bool Append(Transaction* txn, const std::string& text, std::string* error) {
  if (Plat().FileWrite(text.data(), text.size(), txn->journal) != text.size() ||
      Plat().FileSync(txn->journal) != 0) {
    *error = Reason("cannot write", txn->journal_path);
    return false;
  }
  return true;
}

// Appends the entries as one batch, closed by its end record, and makes it
// durable: from then on their actions may happen.
bool WriteBatch(Transaction* txn, std::vector<TransactionEntry>* batch, std::string* error) {
  int number = ++txn->batches;
  std::string text;
  for (TransactionEntry& entry : *batch) {
    entry.seq = txn->next_seq++;
    entry.batch = number;
    text += TransactionLine(RecordBody(entry));
  }
  text += TransactionLine(std::to_string(txn->next_seq++) + " " + std::to_string(number) + " end " +
                          std::to_string(batch->size()));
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

// A new file at path, even where a stale one (or a planted link) stands:
// that name is removed, never written through.
FILE* CreateFresh(const std::string& path, uint32_t mode) {
  FILE* file = Plat().FileCreateExclusive(path.c_str(), "wb", mode);
  if (file || errno != EEXIST) return file;
  if (Plat().FileRemove(path.c_str()) != 0) return nullptr;
  return Plat().FileCreateExclusive(path.c_str(), "wb", mode);
}

// Copies the regular file from to a fresh file temp (its bytes and mode),
// synced and closed.
bool CopyTo(const std::string& from, const std::string& temp, std::string* error) {
  FileStatusInfo info;
  if (Plat().FileStatus(from.c_str(), &info) != 0) {
    *error = Reason("cannot examine", from);
    return false;
  }
  FILE* in = Plat().FileOpenNoFollow(from.c_str());
  if (!in) {
    *error = Reason("cannot open", from);
    return false;
  }
  FILE* out = CreateFresh(temp, info.mode);
  if (!out) {
    *error = Reason("cannot create", temp);
    Plat().FileClose(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, in);
    if (n == 0) {
      if (Plat().FileError(in)) {
        *error = Reason("cannot read", from);
        ok = false;
      }
      break;
    }
    if (Plat().FileWrite(buffer, n, out) != n) {
      *error = Reason("cannot write", temp);
      ok = false;
      break;
    }
  }
  Plat().FileClose(in);
  if (ok && Plat().FileSync(out) != 0) {
    *error = Reason("cannot sync", temp);
    ok = false;
  }
  if (Plat().FileClose(out) != 0 && ok) {
    *error = Reason("cannot write", temp);
    ok = false;
  }
  if (!ok) Plat().FileRemove(temp.c_str());
  return ok;
}

bool KeepByCopy(const std::string& path, const std::string& kept, std::string* error) {
  std::string part = kept + ".part";
  if (!CopyTo(path, part, error)) return false;
  if (Plat().FileReplace(part.c_str(), kept.c_str()) != 0) {
    *error = Reason("cannot rename to", kept);
    Plat().FileRemove(part.c_str());
    return false;
  }
  return true;
}

bool KeepAside(const Transaction& txn, const TransactionEntry& entry, TransactionKeepMode mode,
               std::string* error) {
  std::string kept = KeptPath(txn, entry.seq);
  if (mode == kTransactionKeepLink) {
    if (Plat().FileLink(entry.path.c_str(), kept.c_str()) == 0) return true;
    if (errno == EEXIST) {
      *error = kept + " is already there; it is not followed";
      return false;
    }
  }
  // No link (a file system without them, or one refused), or a move was
  // asked for. The copy's rename, like the move, would replace what stands
  // at the kept name, so that must be nothing.
  FileStatusInfo info;
  int found = Status(kept, &info);
  if (found != 0) {
    *error = found > 0 ? kept + " is already there; it is not followed" : Reason("cannot examine", kept);
    return false;
  }
  // The file stays where it is until its new one is renamed over it:
  // kelvane still reads it (the manifest, the files its backup archives).
  if (mode == kTransactionKeepLink) return KeepByCopy(entry.path, kept, error);
  if (Plat().FileReplace(entry.path.c_str(), kept.c_str()) == 0) return true;
  if (errno == EXDEV) return KeepByCopy(entry.path, kept, error);
  *error = Reason("cannot keep aside", entry.path);
  return false;
}

// Fills in where a path to be recorded lies, or says why it may not be.
bool Locate(const Transaction& txn, const std::string& path, TransactionEntry* entry, std::string* error) {
  std::string normal = Backslashes(path);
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
bool Classify(const Transaction& txn, const std::string& path, TransactionEntry* entry, std::string* error,
              std::set<std::string>* known_dirs) {
  if (!Locate(txn, path, entry, error)) return false;
  bool missing = false;
  if (!ParentsSafe(txn, *entry, &missing, error, known_dirs)) return false;
  FileStatusInfo info;
  int found = missing ? 0 : Status(entry->path, &info);
  if (found < 0) {
    *error = Reason("cannot examine", entry->path);
    return false;
  }
  if (found > 0 && (info.kind == kFileKindDirectory || info.kind == kFileKindOther)) {
    *error = entry->path + " is not a file";
    return false;
  }
  entry->action = found > 0 ? kTransactionKeep : kTransactionNew;
  return true;
}

// --- clearing ---

// Removes the journal directory with everything in it. Names are removed,
// never followed; a directory inside was not made here and is left, and so
// is the journal directory then -- but the files go all the same, whatever
// order the listing gives.
bool ClearJournalDir(const Transaction& txn, std::string* error) {
  std::vector<std::string> names;
  if (Plat().DirectoryList(txn.journal_dir.c_str(), &names) != 0) {
    if (errno == ENOENT) return true;
    *error = Reason("cannot list", txn.journal_dir);
    return false;
  }
  bool cleared = true;
  for (const std::string& name : names) {
    std::string path = txn.journal_dir + "\\" + name;
    FileStatusInfo info;
    if (Plat().FileStatus(path.c_str(), &info) == 0 && info.kind == kFileKindDirectory) {
      if (cleared) *error = path + " is a directory that the journal did not make; it is left alone";
      cleared = false;
      continue;
    }
    if (Plat().FileRemove(path.c_str()) != 0 && errno != ENOENT) {
      if (cleared) *error = Reason("cannot remove", path);
      cleared = false;
    }
  }
  if (!cleared) return false;
  if (Plat().DirectoryRemove(txn.journal_dir.c_str()) != 0 && errno != ENOENT) {
    *error = Reason("cannot remove", txn.journal_dir);
    return false;
  }
  return true;
}

// Once the run is finished what stays is only a leftover, which the next
// run clears; a second pass gets past a failure that does not last.
bool ClearJournalDirAgain(const Transaction& txn, std::string* error) {
  return ClearJournalDir(txn, error) || ClearJournalDir(txn, error);
}

// --- rollback ---

bool ReadAll(const std::string& path, std::string* data, std::string* error) {
  FILE* file = Plat().FileOpenNoFollow(path.c_str());
  if (!file) {
    *error = Reason("cannot open", path);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, file)) > 0) data->append(buffer, n);
  bool failed = Plat().FileError(file);
  Plat().FileClose(file);
  if (failed) *error = Reason("cannot read", path);
  return !failed;
}


bool SameFile(const FileStatusInfo& a, const FileStatusInfo& b) {
  return (a.volume != 0 || a.file_id != 0) && a.volume == b.volume && a.file_id == b.file_id;
}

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
  std::string kept = KeptPath(*undo->txn, entry.seq);
  std::string error;
  bool missing = false;
  if (!ParentsSafe(*undo->txn, entry, &missing, &error)) return Fail(undo, entry.path, error);
  if (missing) return Fail(undo, entry.path, "its directory is gone");
  FileStatusInfo info;
  int found = Status(kept, &info);
  if (found < 0) return Fail(undo, entry.path, Reason("cannot examine", kept));
  if (found == 0) return Fail(undo, entry.path, "its kept file " + kept + " is missing");
  if (info.kind == kFileKindDirectory) return Fail(undo, entry.path, kept + " is a directory");
  // A path that still has its old file (recorded, never replaced) needs
  // nothing; renaming over it could fail where the file is read-only. The
  // catalog is kept by copy: unchanged, it is left as it is.
  FileStatusInfo current;
  if (Status(entry.path, &current) > 0 && SameFile(info, current)) return;
  std::string temp = entry.path + kRestoreSuffix;
  if (Plat().FileRemove(temp.c_str()) != 0 && errno != ENOENT) return Fail(undo, entry.path, Reason("cannot remove", temp));
  if (Plat().FileLink(kept.c_str(), temp.c_str()) != 0) {
    if (errno == EEXIST) return Fail(undo, entry.path, temp + " appeared meanwhile; it is not followed");
    if (!CopyTo(kept, temp, &error)) return Fail(undo, entry.path, error);
  }
  if (Plat().FileReplace(temp.c_str(), entry.path.c_str()) != 0) {
    std::string reason = Reason("cannot rename over", entry.path);
    Plat().FileRemove(temp.c_str());
    return Fail(undo, entry.path, reason);
  }
  // Renaming a name over another of the same file leaves both.
  if (Plat().FileRemove(temp.c_str()) != 0 && errno != ENOENT) return Fail(undo, entry.path, Reason("cannot remove", temp));
  ++undo->outcome->restored;
  undo->dirs_to_sync.insert(DirOf(entry.path));
}

void RemoveCreated(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done || entry.catalog) return;
  std::string error;
  bool missing = false;
  if (!ParentsSafe(*undo->txn, entry, &missing, &error)) return Fail(undo, entry.path, error);
  FileStatusInfo info;
  int found = missing ? 0 : Status(entry.path, &info);
  if (found < 0) return Fail(undo, entry.path, Reason("cannot examine", entry.path));
  if (found == 0) return;
  if (info.kind == kFileKindDirectory) return Fail(undo, entry.path, "a directory stands there");
  if (Plat().FileRemove(entry.path.c_str()) != 0) return Fail(undo, entry.path, Reason("cannot remove", entry.path));
  ++undo->outcome->removed;
  undo->dirs_to_sync.insert(DirOf(entry.path));
}

// Removes the writers' temporaries beside the recorded files, one listing
// per directory.
void RemoveTemporaries(Undo* undo) {
  std::map<std::string, std::set<std::string>> bases;  // directory -> recorded names in it
  for (const TransactionEntry& entry : undo->txn->entries) {
    if (IsDirectoryRecord(entry) || entry.catalog) continue;
    bool missing = false;
    std::string error;
    if (!ParentsSafe(*undo->txn, entry, &missing, &error) || missing) continue;  // Restore says why
    std::string dir = DirOf(entry.path);
    bases[dir].insert(entry.path.substr(dir.size() + 1));
  }
  for (const auto& [dir, names] : bases) {
    std::vector<std::string> listed;
    if (Plat().DirectoryList(dir.c_str(), &listed) != 0) {
      if (errno != ENOENT) Fail(undo, dir, Reason("cannot list", dir));
      continue;
    }
    for (const std::string& name : listed) {
      bool temporary = false;
      for (const std::string& base : names) temporary = temporary || AtomicFileIsTemporaryName(name, base);
      std::string path = dir + "\\" + name;
      FileStatusInfo info;
      if (!temporary || Status(path, &info) <= 0 || info.kind == kFileKindDirectory) continue;
      if (Plat().FileRemove(path.c_str()) != 0 && errno != ENOENT) Fail(undo, path, Reason("cannot remove", path));
    }
  }
}

// A directory the run removed comes back before the files below it: they
// were removed before it, and so are put back after it.
void MakeRemovedDir(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done) return;
  std::string error;
  bool missing = false;
  if (!ParentsSafe(*undo->txn, entry, &missing, &error)) return Fail(undo, entry.path, error);
  if (missing) return Fail(undo, entry.path, "its directory is gone");
  FileStatusInfo info;
  int found = Status(entry.path, &info);
  if (found < 0) return Fail(undo, entry.path, Reason("cannot examine", entry.path));
  if (found > 0) {
    if (info.kind != kFileKindDirectory) Fail(undo, entry.path, "something else than a directory stands there");
    return;
  }
  uint32_t code = 0;
  if (!Plat().CreateDirectory(entry.path.c_str(), &code))
    return Fail(undo, entry.path, "cannot create " + entry.path + ": " + Plat().LastErrorText(code));
  undo->dirs_to_sync.insert(DirOf(entry.path));
}

void RemoveCreatedDir(Undo* undo, const TransactionEntry& entry) {
  if (!entry.done) return;
  std::string error;
  bool missing = false;
  if (!ParentsSafe(*undo->txn, entry, &missing, &error)) return Fail(undo, entry.path, error);
  FileStatusInfo info;
  int found = missing ? 0 : Status(entry.path, &info);
  if (found < 0) return Fail(undo, entry.path, Reason("cannot examine", entry.path));
  if (found == 0) return;
  if (info.kind != kFileKindDirectory) return Fail(undo, entry.path, "it is no longer a directory");
  if (Plat().DirectoryRemove(entry.path.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) undo->outcome->left.push_back(entry.path);
    else if (errno != ENOENT) Fail(undo, entry.path, Reason("cannot remove", entry.path));
    return;
  }
  ++undo->outcome->directories_removed;
  undo->dirs_to_sync.insert(DirOf(entry.path));
}

// A file moved aside (no links here) that the run then did not write:
// the path keeps its old file. Restored as a rollback would, so that the
// journal stays true until it goes.
bool RestoreUnwritten(Transaction* txn, std::string* error) {
  TransactionOutcome outcome;
  Undo undo{txn, &outcome, {}};
  for (const TransactionEntry& entry : txn->entries) {
    FileStatusInfo info;
    if (entry.action != kTransactionKeep || !entry.done || entry.deleted || Status(entry.path, &info) != 0) continue;
    Restore(&undo, entry);
  }
  for (const std::string& dir : undo.dirs_to_sync)
    if (Plat().DirectorySync(dir.c_str()) != 0) Fail(&undo, dir, Reason("cannot sync", dir));
  if (outcome.failed.empty()) return true;
  *error = outcome.failed[0].path + ": " + outcome.failed[0].reason;
  return false;
}

// --- reading ---

struct JournalLine {
  std::string text;
  bool complete = false;  // ended by a line end
};

std::vector<JournalLine> SplitLines(const std::string& data) {
  std::vector<JournalLine> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    JournalLine line;
    line.complete = end != std::string::npos;
    line.text = data.substr(start, line.complete ? end - start : std::string::npos);
    lines.push_back(line);
    if (!line.complete) break;
    start = end + 1;
  }
  return lines;
}

struct Parse {
  Transaction* txn;
  std::string expected_catalog;
  std::string recorded_catalog;
  std::vector<TransactionEntry> pending;  // records of the batch not yet closed
  std::vector<TransactionNote> pending_notes;
  int expect_seq = 1;
  int batch = 1;
  size_t first_bad = 0;  // line number of the first line that does not check; 0: none
  std::string damage;
};

bool Damaged(Parse* parse, size_t line, const std::string& what) {
  parse->damage = "line " + std::to_string(line) + ": " + what;
  return false;
}

bool ParseHeader(Parse* parse, const std::vector<std::string>& fields) {
  if (fields.size() != 3 || fields[0] != kHeaderTag) return Damaged(parse, 1, "not a journal header");
  if (fields[1] == "1") parse->txn->version = 1;
  else if (fields[1] == kVersion) parse->txn->version = 2;
  else return Damaged(parse, 1, "journal version " + fields[1] + " is not known");
  if (!TransactionDecode(fields[2], &parse->recorded_catalog)) return Damaged(parse, 1, "the catalog is not readable");
  parse->recorded_catalog = Backslashes(parse->recorded_catalog);
  return true;
}

bool ParsePlace(Parse* parse, size_t line, const std::string& field, TransactionEntry* entry) {
  if (field == "*") {
    if (parse->txn->version != 1) return Damaged(parse, line, "names the catalog, which this version never records");
    if (parse->recorded_catalog.empty() || parse->recorded_catalog != parse->expected_catalog)
      return Damaged(parse, line, "names the catalog " + parse->recorded_catalog + ", but this machine's is " +
                                      (parse->expected_catalog.empty() ? "not given" : parse->expected_catalog));
    entry->catalog = true;
    entry->path = parse->expected_catalog;
    return true;
  }
  if (!TransactionDecode(field, &entry->relative) || !RelativeValid(entry->relative))
    return Damaged(parse, line, "names a path outside the installation directory: " + field);
  entry->path = parse->txn->install_dir + "\\" + entry->relative;
  return true;
}

// One line of a record whose checksum holds; false (with the damage) for
// anything that a torn append cannot explain.
bool ParseRecord(Parse* parse, size_t line, const std::vector<std::string>& fields) {
  int seq = 0, batch = 0;
  bool note_size = fields.size() == 5 && parse->txn->version >= 2;
  if ((fields.size() != 4 && !note_size) || !ParseNumber(fields[0], &seq) || !ParseNumber(fields[1], &batch))
    return Damaged(parse, line, "not a journal record");
  if (seq != parse->expect_seq) return Damaged(parse, line, "record " + fields[0] + " where " +
                                                              std::to_string(parse->expect_seq) + " belongs");
  if (batch != parse->batch) return Damaged(parse, line, "batch " + fields[1] + " where " +
                                                           std::to_string(parse->batch) + " belongs");
  ++parse->expect_seq;
  if (note_size) {
    TransactionNote note;
    if (!NoteKindOf(fields[2], &note.kind)) return Damaged(parse, line, "unknown record " + fields[2]);
    if (!TransactionDecode(fields[3], &note.name) || !TransactionDecode(fields[4], &note.value))
      return Damaged(parse, line, "a note that is not readable");
    parse->pending_notes.push_back(note);
    return true;
  }
  if (fields[2] == "end") {
    int count = 0;
    size_t records = parse->pending.size() + parse->pending_notes.size();
    if (!ParseNumber(fields[3], &count) || static_cast<size_t>(count) != records)
      return Damaged(parse, line, "batch " + fields[1] + " ends with " + fields[3] + " records, not " +
                                      std::to_string(records));
    // The journal never writes one: it would have been forged.
    if (count == 0) return Damaged(parse, line, "batch " + fields[1] + " has no records");
    for (TransactionEntry& entry : parse->pending) parse->txn->entries.push_back(entry);
    for (TransactionNote& note : parse->pending_notes) parse->txn->notes.push_back(note);
    parse->pending.clear();
    parse->pending_notes.clear();
    ++parse->batch;
    return true;
  }
  TransactionEntry entry;
  entry.seq = seq;
  entry.batch = batch;
  entry.done = true;
  if (fields[2] == "keep") entry.action = kTransactionKeep;
  else if (fields[2] == "new") entry.action = kTransactionNew;
  else if (fields[2] == "dir") entry.action = kTransactionDirectory;
  else if (fields[2] == "rmdir") entry.action = kTransactionDirectoryGone;
  else return Damaged(parse, line, "unknown record " + fields[2]);
  if (IsDirectoryRecord(entry) && fields[3] == "*") return Damaged(parse, line, "the catalog as a directory");
  if (!ParsePlace(parse, line, fields[3], &entry)) return false;
  parse->pending.push_back(entry);
  return true;
}

// Complete batches go to the transaction. A line that does not check starts
// the torn tail, which may hold anything but a complete batch.
bool ParseRecords(Parse* parse, const std::vector<JournalLine>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    bool checks = lines[i].complete && CheckedFields(lines[i].text, &fields);
    if (parse->first_bad == 0) {
      if (!checks) parse->first_bad = i + 1;
      else if (!ParseRecord(parse, i + 1, fields)) return false;
      continue;
    }
    if (checks && fields.size() == 4 && fields[2] == "end")
      return Damaged(parse, parse->first_bad, "does not check, yet a later batch is complete (line " +
                                                  std::to_string(i + 1) + ")");
  }
  return true;
}

// "k<seq>" or "k<seq>.part": the record number, else 0.
int KeptNumber(const std::string& name) {
  if (name.size() < 2 || name[0] != 'k') return 0;
  std::string digits = name.substr(1);
  size_t dot = digits.find('.');
  if (dot != std::string::npos) {
    if (digits.substr(dot) != ".part") return 0;
    digits = digits.substr(0, dot);
  }
  int seq = 0;
  return ParseNumber(digits, &seq) ? seq : 0;
}

// Each kept file must belong to a durable record, and each durable keep
// record of an earlier batch must have its kept file. In the last batch,
// whose actions a crash may have cut short, the kept files present must
// come first, as they were made in order.
bool CheckKeptFiles(Parse* parse, const std::vector<std::string>& names) {
  std::map<int, TransactionEntry*> keeps;
  int last_batch = 0;
  for (TransactionEntry& entry : parse->txn->entries) {
    if (entry.action == kTransactionKeep) keeps[entry.seq] = &entry;
    last_batch = entry.batch;
  }
  std::set<int> present;
  for (const std::string& name : names) {
    int seq = KeptNumber(name);
    if (seq == 0) continue;
    if (!keeps.count(seq)) {
      parse->damage = parse->txn->journal_dir + "\\" + name + " is there, but no durable record kept it";
      return false;
    }
    if (name.find('.') == std::string::npos) present.insert(seq);
  }
  TransactionEntry* first_missing = nullptr;
  for (auto& [seq, entry] : keeps) {
    entry->done = present.count(seq) > 0;
    if (entry->done && !first_missing) continue;
    // Missing before the last batch, or before a later one that is there:
    // it was made, and is lost.
    TransactionEntry* lost = entry->done ? first_missing : entry->batch < last_batch ? entry : nullptr;
    if (lost) {
      parse->damage = "record " + std::to_string(lost->seq) + " (" + lost->path + "): its kept file k" +
                      std::to_string(lost->seq) + " is missing";
      return false;
    }
    first_missing = entry;
  }
  return true;
}

TransactionOpenResult ParseJournal(Parse* parse, const std::string& data, const std::vector<std::string>& names,
                                   std::string* error) {
  std::vector<JournalLine> lines = SplitLines(data);
  std::vector<std::string> fields;
  bool header = !lines.empty() && lines[0].complete && CheckedFields(lines[0].text, &fields);
  bool ok = true;
  if (header) ok = ParseHeader(parse, fields) && ParseRecords(parse, lines);
  else if (lines.size() > 1) ok = Damaged(parse, 1, "the header does not check");
  // A torn header alone: the run died starting, before any record.
  if (ok) ok = CheckKeptFiles(parse, names);
  if (!ok) {
    *error = parse->txn->journal_path + " is damaged: " + parse->damage;
    return kJournalDamaged;
  }
  for (const TransactionEntry& entry : parse->txn->entries) parse->txn->recorded.insert(entry.path);
  return parse->txn->entries.empty() && parse->txn->notes.empty() ? kJournalLeftover : kJournalFound;
}

}  // namespace

// --- the line format ---

uint32_t TransactionCrc32(const void* data, size_t size) {
  struct Table {
    uint32_t entries[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        entries[i] = c;
      }
    }
  };
  static const Table table;
  uint32_t crc = 0xFFFFFFFFu;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string TransactionEncode(const std::string& bytes) {
  if (bytes.empty()) return "%";
  std::string text;
  for (unsigned char c : bytes) {
    if (!NeedsEscape(c)) {
      text.push_back(static_cast<char>(c));
      continue;
    }
    text.push_back('%');
    text.push_back("0123456789ABCDEF"[c >> 4]);
    text.push_back("0123456789ABCDEF"[c & 15]);
  }
  return text;
}

bool TransactionDecode(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text == "%") return true;
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return false;
      bytes->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = UpperHexValue(text[i + 1]);
    int low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    unsigned char value = static_cast<unsigned char>(high << 4 | low);
    if (value == 0 || !NeedsEscape(value)) return false;
    bytes->push_back(static_cast<char>(value));
    i += 2;
  }
  return true;
}

std::string TransactionLine(const std::string& body) {
  uint32_t crc = TransactionCrc32(body.data(), body.size());
  std::string line = body + " ";
  for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kHex[(crc >> shift) & 15]);
  line.push_back('\n');
  return line;
}

// --- the run ---

TransactionBeginResult TransactionBegin(Transaction* txn, const char* install_dir, const char* catalog,
                                        std::string* error) {
  SetPaths(txn, install_dir, catalog);
  // Until the directory is ours, nothing here may clear it: an abandoned
  // journal in it is another run's.
  txn->finished = true;
  uint32_t code = 0;
  if (!Plat().CreateDirectory(txn->journal_dir.c_str(), &code)) {
    if (code == kErrorAlreadyExists) {
      *error = txn->journal_dir + " is there: an earlier run did not finish";
      return kTransactionAbandoned;
    }
    *error = "cannot create " + txn->journal_dir + ": " + Plat().LastErrorText(code);
    return kTransactionBeginFailed;
  }
  txn->finished = false;
  txn->journal = Plat().FileCreateExclusive(txn->journal_path.c_str(), "wb", 0644);
  std::string header = TransactionLine(std::string(kHeaderTag) + " " + kVersion + " " + TransactionEncode(txn->catalog));
  bool ok = txn->journal && Append(txn, header, error);
  if (!txn->journal) *error = Reason("cannot create", txn->journal_path);
  // The journal directory's own name must be durable before anything
  // relies on the journal in it.
  if (ok && (Plat().DirectorySync(txn->journal_dir.c_str()) != 0 ||
             Plat().DirectorySync(txn->install_dir.c_str()) != 0)) {
    *error = Reason("cannot sync", txn->install_dir);
    ok = false;
  }
  if (ok) return kTransactionStarted;
  TransactionClose(txn);
  if (Plat().FileRemove(txn->journal_path.c_str()) == 0 || errno == ENOENT)
    Plat().DirectoryRemove(txn->journal_dir.c_str());
  txn->finished = true;
  return kTransactionBeginFailed;
}

bool TransactionRecordFiles(Transaction* txn, const std::vector<std::string>& paths, TransactionKeepMode mode,
                            std::string* error) {
  if (!Usable(*txn, error)) return false;
  std::vector<TransactionEntry> batch;
  std::set<std::string> in_batch, known_dirs;
  for (const std::string& path : paths) {
    TransactionEntry entry;
    if (!Classify(*txn, path, &entry, error, &known_dirs)) return false;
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
    if (!KeepAside(*txn, entry, mode, error)) {
      txn->broken = true;
      return false;
    }
    entry.done = true;
    kept = true;
  }
  // The kept names must be durable before the caller renames over a path.
  if (kept && Plat().DirectorySync(txn->journal_dir.c_str()) != 0) {
    *error = Reason("cannot sync", txn->journal_dir);
    txn->broken = true;
    return false;
  }
  return true;
}

bool TransactionRemoveFiles(Transaction* txn, const std::vector<std::string>& paths, std::string* error) {
  if (!Usable(*txn, error)) return false;
  std::vector<TransactionEntry> batch;
  std::vector<std::string> recorded_before;
  std::set<std::string> seen, known_dirs;
  for (const std::string& path : paths) {
    TransactionEntry entry;
    if (!Classify(*txn, path, &entry, error, &known_dirs)) return false;
    if (!seen.insert(entry.path).second) continue;
    if (txn->recorded.count(entry.path)) recorded_before.push_back(entry.path);
    else if (entry.action == kTransactionKeep) batch.push_back(entry);
  }
  size_t first = txn->entries.size();
  if (!batch.empty() && !WriteBatch(txn, &batch, error)) return false;
  // Kept aside by a move, which is itself the removal.
  for (size_t i = first; i < txn->entries.size(); ++i) {
    TransactionEntry& entry = txn->entries[i];
    if (!KeepAside(*txn, entry, kTransactionKeepMove, error)) {
      txn->broken = true;
      return false;
    }
    if (entry.catalog && Plat().FileRemove(entry.path.c_str()) != 0 && errno != ENOENT) {
      *error = Reason("cannot remove", entry.path);
      txn->broken = true;
      return false;
    }
    entry.done = true;
    entry.deleted = true;
  }
  if (first < txn->entries.size() && Plat().DirectorySync(txn->journal_dir.c_str()) != 0) {
    *error = Reason("cannot sync", txn->journal_dir);
    txn->broken = true;
    return false;
  }
  for (TransactionEntry& entry : txn->entries) {
    if (std::find(recorded_before.begin(), recorded_before.end(), entry.path) == recorded_before.end()) continue;
    if (Plat().FileRemove(entry.path.c_str()) != 0 && errno != ENOENT) {
      *error = Reason("cannot remove", entry.path);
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
  int number = ++txn->batches;
  std::string text;
  for (const TransactionNote& note : notes)
    text += TransactionLine(std::to_string(txn->next_seq++) + " " + std::to_string(number) + " " +
                            NoteName(note.kind) + " " + TransactionEncode(note.name) + " " +
                            TransactionEncode(note.value));
  text += TransactionLine(std::to_string(txn->next_seq++) + " " + std::to_string(number) + " end " +
                          std::to_string(notes.size()));
  txn->notes.insert(txn->notes.end(), notes.begin(), notes.end());
  if (Append(txn, text, error)) return true;
  txn->broken = true;
  return false;
}

bool TransactionRecordFile(Transaction* txn, const char* path, std::string* error) {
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
  std::vector<std::string> parts = Split(file.relative, '\\');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    relative += relative.empty() ? parts[i] : "\\" + parts[i];
    TransactionEntry dir;
    dir.action = kTransactionDirectory;
    dir.relative = relative;
    dir.path = txn->install_dir + "\\" + relative;
    FileStatusInfo info;
    int found = batch.empty() ? Status(dir.path, &info) : 0;
    if (found < 0) {
      *error = Reason("cannot examine", dir.path);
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
int EmptyDirectory(const Transaction& txn, const std::string& path, TransactionEntry* entry, std::string* error) {
  if (!Locate(txn, path, entry, error)) return -1;
  if (entry->catalog) {
    *error = "the catalog is not a directory";
    return -1;
  }
  bool missing = false;
  if (!ParentsSafe(txn, *entry, &missing, error)) return -1;
  FileStatusInfo info;
  int found = missing ? 0 : Status(entry->path, &info);
  if (found < 0) *error = Reason("cannot examine", entry->path);
  if (found <= 0) return found;
  if (info.kind == kFileKindLink) {
    *error = entry->path + " is a link; it is not followed";
    return -1;
  }
  if (info.kind != kFileKindDirectory) return 0;
  std::vector<std::string> names;
  if (Plat().DirectoryList(entry->path.c_str(), &names) != 0) {
    *error = Reason("cannot list", entry->path);
    return -1;
  }
  return names.empty() ? 1 : 0;
}

}  // namespace

// One batch a directory: a parent is empty only once its children are gone.
bool TransactionRemoveDirs(Transaction* txn, const std::vector<std::string>& paths, std::vector<std::string>* removed,
                           std::string* error) {
  if (!Usable(*txn, error)) return false;
  for (const std::string& path : paths) {
    TransactionEntry entry;
    int empty = EmptyDirectory(*txn, path, &entry, error);
    if (empty < 0) return false;
    if (empty == 0 || txn->recorded.count(entry.path)) continue;
    entry.action = kTransactionDirectoryGone;
    std::vector<TransactionEntry> batch = {entry};
    if (!WriteBatch(txn, &batch, error)) return false;
    TransactionEntry& written = txn->entries.back();
    written.done = true;
    if (Plat().DirectoryRemove(written.path.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) continue;  // filled meanwhile: it stays, and so does its record
      *error = Reason("cannot remove", written.path);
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
  return entry.action == kTransactionKeep && Plat().FileStatus(KeptPath(txn, entry.seq).c_str(), &kept) == 0 &&
         SameFile(kept, current);
}

}  // namespace

bool TransactionSyncRecorded(Transaction* txn, std::string* error) {
  std::set<std::string> dirs;
  for (const TransactionEntry& entry : txn->entries) {
    if (!entry.done) continue;
    dirs.insert(DirOf(entry.path));
    if (IsDirectoryRecord(entry)) continue;
    FileStatusInfo info;
    int found = Status(entry.path, &info);
    if (found == 0 || (found > 0 && (info.kind != kFileKindRegular || StillKept(*txn, entry, info)))) continue;
    if (found < 0 || Plat().FileSyncPath(entry.path.c_str()) != 0) {
      *error = Reason("cannot sync", entry.path);
      txn->broken = true;
      return false;
    }
  }
  for (const std::string& dir : dirs) {
    // A directory the run made and removed again (a staging folder): its
    // parent's sync is what counts.
    FileStatusInfo info;
    if (Status(dir, &info) == 0) continue;
    if (Plat().DirectorySync(dir.c_str()) != 0) {
      *error = Reason("cannot sync", dir);
      txn->broken = true;
      return false;
    }
  }
  return true;
}

bool TransactionSyncFileSystems(Transaction* txn, std::string* error) {
  std::vector<std::string> places = {txn->install_dir};
  if (txn->recorded.count(txn->catalog)) places.push_back(DirOf(txn->catalog));
  for (const std::string& place : places)
    if (Plat().FileSystemSync(place.c_str()) != 0) return TransactionSyncRecorded(txn, error);
  return true;
}

TransactionCommitResult TransactionCommit(Transaction* txn, std::string* error) {
  if (!Usable(*txn, error)) return kTransactionNotCommitted;
  TransactionClose(txn);
  txn->broken = true;  // from here on only the commit or a rollback
  if (!RestoreUnwritten(txn, error)) return kTransactionNotCommitted;
  if (Plat().FileRemove(txn->journal_path.c_str()) != 0) {
    *error = Reason("cannot remove", txn->journal_path);
    return kTransactionNotCommitted;
  }
  if (Plat().DirectorySync(txn->journal_dir.c_str()) != 0) {
    *error = Reason("cannot sync", txn->journal_dir) + "; the commit is not durable";
    return kTransactionNotCommitted;
  }
  txn->finished = true;
  return ClearJournalDirAgain(*txn, error) ? kTransactionCommitted : kTransactionCommittedLeftover;
}

bool TransactionRollback(Transaction* txn, TransactionOutcome* outcome) {
  *outcome = TransactionOutcome();
  TransactionClose(txn);
  if (txn->finished) {
    outcome->failed.push_back({txn->install_dir, "the transaction is already finished"});
    return false;
  }
  txn->broken = true;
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
    if (Plat().DirectorySync(dir.c_str()) != 0 && errno != ENOENT) Fail(&undo, dir, Reason("cannot sync", dir));
  if (outcome->failed.empty() && Plat().FileRemove(txn->journal_path.c_str()) != 0 && errno != ENOENT)
    Fail(&undo, txn->journal_path, Reason("cannot remove", txn->journal_path));
  if (!outcome->failed.empty()) return false;
  txn->finished = true;
  outcome->complete = true;
  if (!ClearJournalDirAgain(*txn, &outcome->journal_left)) outcome->left.push_back(txn->journal_dir);
  else outcome->journal_left.clear();
  return true;
}

void TransactionClose(Transaction* txn) {
  if (!txn->journal) return;
  Plat().FileClose(txn->journal);
  txn->journal = nullptr;
}

// --- recovery ---

namespace {

TransactionOpenResult OpenJournal(Transaction* txn, const char* install_dir, const char* catalog,
                                  std::string* error) {
  SetPaths(txn, install_dir, catalog);
  txn->broken = true;  // an abandoned journal only rolls back
  FileStatusInfo info;
  int found = Status(txn->journal_dir, &info);
  if (found <= 0) {
    if (found < 0) *error = Reason("cannot examine", txn->journal_dir);
    return found == 0 ? kJournalNone : kJournalError;
  }
  if (info.kind != kFileKindDirectory) {
    *error = txn->journal_dir + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a directory");
    return kJournalDamaged;
  }
  found = Status(txn->journal_path, &info);
  if (found < 0) {
    *error = Reason("cannot examine", txn->journal_path);
    return kJournalError;
  }
  if (found == 0) return kJournalLeftover;  // committed, or never begun
  if (info.kind != kFileKindRegular) {
    *error = txn->journal_path + (info.kind == kFileKindLink ? " is a link; it is not followed" : " is not a file");
    return kJournalDamaged;
  }
  std::string data;
  std::vector<std::string> names;
  if (!ReadAll(txn->journal_path, &data, error)) return kJournalError;
  if (Plat().DirectoryList(txn->journal_dir.c_str(), &names) != 0) {
    *error = Reason("cannot list", txn->journal_dir);
    return kJournalError;
  }
  Parse parse;
  parse.txn = txn;
  parse.expected_catalog = txn->catalog;
  TransactionOpenResult result = ParseJournal(&parse, data, names, error);
  if (result == kJournalDamaged) {
    txn->entries.clear();
    txn->notes.clear();
  }
  return result;
}

}  // namespace

TransactionOpenResult TransactionOpen(Transaction* txn, const char* install_dir, const char* catalog,
                                      std::string* error) {
  TransactionOpenResult result = OpenJournal(txn, install_dir, catalog, error);
  // Only a journal read and found sound may be rolled back (and so cleared).
  txn->finished = result != kJournalFound && result != kJournalLeftover;
  return result;
}

TransactionOpenResult TransactionRecover(const char* install_dir, const char* catalog, TransactionOutcome* outcome,
                                         std::string* error) {
  *outcome = TransactionOutcome();
  Transaction txn;
  TransactionOpenResult result = TransactionOpen(&txn, install_dir, catalog, error);
  if (result != kJournalFound && result != kJournalLeftover) return result;
  if (!TransactionRollback(&txn, outcome)) {
    *error = "the rollback of " + txn.journal_dir + " is not complete";
    for (const TransactionFailure& failure : outcome->failed) *error += "; " + failure.path + ": " + failure.reason;
  }
  return result;
}
