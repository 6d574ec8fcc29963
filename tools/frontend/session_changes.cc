// What the run changes: the lock file, the transaction begun under it and the
// package files staged, then the extractions and the journal's copies, each
// recorded in the transaction before it is made.
#include "session_state.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/package.h"
#include "common/recovery.h"
#include "platform/path.h"

namespace frontend_session {

namespace {

// Within a transaction a failed extraction ends the run; without one the
// other files are still extracted, as before transactions. count: how many
// package files the failure keeps from being extracted.
void ExtractFailed(Session* s, const std::string& text, int count = 1) {
  s->outcome.extract_failures += count;
  Report(s, text);
  if (s->run.begun) Stop(s);
}

bool ExtractOne(Session* s, const Extraction& extraction) {
  const std::string& destination = extraction.destination;
  std::string error;
  bool folder_known = FoldersHold(s->folders, destination);
  if (s->run.begun && !extraction.outside && !folder_known &&
      !RunTransactionMakeDirs(&s->run, destination, &error)) {
    ExtractFailed(s, "cannot extract " + extraction.source + " to " + destination + ": " + error);
    return false;
  }
  // In a transaction the commit makes every file durable in one pass.
  std::string from = PathHostJoined(s->options->package, HostPath(extraction.source));
  // A copy that cannot be renamed into place (another file system) is copied
  // from: it is what was checked.
  StagingTakeResult taken = StagingTake(&s->staging, HostPath(extraction.source), destination, &error);
  if (taken == kStagingRefused) {
    ExtractFailed(s, "cannot extract " + extraction.source + " to " + destination + ": " + error);
    return false;
  }
  auto copy = s->staging.files.find(HostPath(extraction.source));
  if (copy != s->staging.files.end()) from = copy->second;
  if (taken == kStagingTaken) StagedDigestPlaced(&s->signed_patch.staged, HostPath(extraction.source), destination);
  if (taken != kStagingTaken && !CopyFileReplacing(from, destination, &error, !s->run.begun, !folder_known)) {
    ExtractFailed(s, "cannot extract " + extraction.source + " to " + destination + ": " + error);
    return false;
  }
  if (!folder_known) FoldersAdd(&s->folders, destination);
  if (!extraction.outside) s->written.push_back(destination);
  ++s->outcome.extracted;
  TallyExtracted(&s->tally, destination);
  LogLine(&s->log, "frontend: extracted " + extraction.source + " -> " + destination);
  std::string ended = ProgressExtracted(&s->progress, destination);
  if (!ended.empty()) LogLine(&s->log, "frontend: " + ended);
  std::string line = ProgressLine(s->progress);
  if (line.empty()) line = "  extracting (" + std::to_string(s->outcome.extracted) + ")";
  ScreenProgress(&s->screen, line + " " + extraction.source);
  return true;
}

// Where the journal keeps a copy of path: below dir at its full path, with a
// number added when an earlier copy is there.
std::string JournalCopyPath(const std::string& dir, const std::string& path) {
  std::string below = PathHostJoined(dir, HostPathWithoutRoot(path));
  std::string copy = below;
  for (int n = 1; Plat().PathKindNoFollow(copy.c_str()) != kPathMissing; ++n) copy = below + "." + std::to_string(n);
  return copy;
}

// kelvane replaces the file by renaming a new one over it once the SYNC that
// follows is answered: the link the transaction keeps holds the old bytes.
bool RecordJournalFile(Session* s, const std::string& path) {
  std::string error;
  if (RunTransactionMakeDirs(&s->run, path, &error) && RunTransactionRecord(&s->run, {path}, &error)) return true;
  JournalFailed(s, "cannot record " + path + " in the transaction: " + error);
  return false;
}

// The installation directory as kelvane set it, else the lock file's.
std::string InstallDirectory(Session* s, const std::string& lock_path) {
  std::string dir = HostPath(Variable(s, "INSTALLDIR"));
  while (dir.size() > 1 && dir.back() == kHostPathSeparator && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  if (HostPathIsAbsolute(dir)) return dir;
  size_t slash = lock_path.find_last_of(kHostPathSeparator);
  return slash == std::string::npos || slash == 0 ? std::string(1, kHostPathSeparator) : lock_path.substr(0, slash);
}

// The package files the run will ask for, staged while the product still
// runs: kelvane stops it only after the answer to a question that follows
// its lock file. Staging that fails refuses the run, undoing the begun
// transaction.
void StageTheFiles(Session* s) {
  if (s->options->package.empty() || AnswerIsYes(Variable(s, "LISTCOMPONENTS"))) return;
  std::vector<std::string> sources;
  if (!PackageListedFiles(s->options->spec, &sources) || sources.empty()) return;
  std::string journal = HostPath(s->run.txn.wal_dir);
  std::string error;
  // The copies are hashed as they are written, while the staging goes on.
  bool check = s->signed_patch.in_force;
  StagedHasher hasher(check ? StagedHashThreads() : 0);
  std::function<void(const std::string&, const std::string&)> hash;
  if (check) hash = [&](const std::string& source, const std::string& staged) { hasher.Add(source, staged); };
  if (StagingFill(&s->staging, HostPath(s->run.txn.install_dir), journal, s->options->package, sources, &error, hash)) {
    Note(s, "staged " + Counted(static_cast<int>(s->staging.files.size()), "package file", "package files") + " in " +
                s->staging.dir);
    std::map<std::string, std::string> digests, errors;
    hasher.Finish(&digests, &errors, &s->signed_patch.staged);
    if (!check || VerifyStaged(&s->signed_patch, digests, errors)) return;
    for (const VerifyFinding& finding : s->signed_patch.findings) Report(s, "error: " + finding.where + ": " + finding.what);
    Report(s, Counted(s->signed_patch.Errors(), "staged package file does", "staged package files do") +
                  " not match " + s->signed_patch.list_path + "; this run is refused before anything is stopped");
    StagingRemove(&s->staging);
    RunTransactionRollback(&s->run);
    Refuse(s, kExitRefused);
    return;
  }
  Report(s, "cannot stage the package files in " + StagingDir(journal) + ": " + error +
                "; this run is refused before anything is stopped");
  RunTransactionRollback(&s->run);
  Refuse(s, kExitRefused);
}

// Under the lock: an earlier run's journal is rolled back (a later rollback
// of it would undo this run's work too), then this run's transaction
// begins, before kelvane announces its first change.
void StartTransaction(Session* s, const std::string& lock_path) {
  if (s->run.begun) return;
  std::string dir = InstallDirectory(s, lock_path);
  Recovery recovery = RecoverEarlierRun(dir);
  if (recovery.result == kRecoveryFailed) {
    Report(s, recovery.text);
    Report(s, "this run is refused");
    Refuse(s, kExitNotUndone);
    return;
  }
  if (recovery.result == kRecoveryUndone || recovery.result == kRecoveryFinished) Conclude(s, recovery.text);
  if (!s->options->transaction) return;
  std::string error;
  std::vector<ProcessMark> processes(1);
  if (!Plat().ChildMark(s->child, &processes[0])) processes.clear();
  if (RunTransactionBegin(&s->run, dir, "kelvane-frontend", processes, &error)) {
    Note(s, "transaction begun in " + PathHostJoined(dir, kTransactionDirName));
    StageTheFiles(s);
    return;
  }
  if (s->run.begun) {
    JournalFailed(s, "cannot note the run in its journal: " + error);
    return;
  }
  Report(s, "cannot keep a transaction in " + dir + ": " + error + "; this run is refused");
  Refuse(s, kExitRefused);
}

}  // namespace

void HandleExtractFile(Session* s, const Tag& tag, const std::string& line) {
  if (!TagHasAttribute(tag, "src") || !TagHasAttribute(tag, "dest")) {
    ExtractFailed(s, "cannot read the extraction request: " + line);
    return;
  }
  std::string source = TagAttribute(tag, "src");
  if (s->options->package.empty()) {
    ExtractFailed(s, "cannot extract " + source + ": no package directory was given (--package)");
    return;
  }
  if (!InsidePackage(HostPath(source))) {
    ExtractFailed(s, "cannot extract " + source + ": the name leads out of the package");
    return;
  }
  s->pending.push_back({source, HostPath(TagAttribute(tag, "dest"))});
}

void CarryOutExtractions(Session* s) {
  std::vector<Extraction> group;
  group.swap(s->pending);
  if (group.empty() || s->outcome.stopped) return;
  // A destination that leaves the installation through a link is refused;
  // one outside it by design (an absolute destination) is only listed, and
  // is not the transaction's to undo.
  std::vector<Extraction> allowed;
  std::vector<std::string> destinations;
  std::set<std::string> folders;  // looked at in this group
  for (const Extraction& extraction : group) {
    std::string error;
    bool outside = false;
    if (!DestinationAllowed(InstallDir(s), extraction.destination, &outside, &error, &folders)) {
      ExtractFailed(s, "cannot extract " + extraction.source + " to " + extraction.destination + ": " + error);
      if (s->outcome.stopped) return;
      continue;
    }
    if (outside) LogLine(&s->log, "frontend: absolute destination: " + extraction.destination);
    else destinations.push_back(extraction.destination);
    allowed.push_back(extraction);
    allowed.back().outside = outside;
  }
  group.swap(allowed);
  size_t kept_before = s->kept_local.size();
  std::string kept_error;
  if (s->keep_local && !KeepLocalChanges(&s->run, InstallDir(s), s->record, destinations, &s->kept_local, &kept_error,
                                         &s->local_verdicts)) {
    ExtractFailed(s, "cannot keep a locally changed file: " + kept_error);
    return;
  }
  for (size_t i = kept_before; i < s->kept_local.size(); ++i)
    LogLine(&s->log, "frontend: kept the locally changed " + s->kept_local[i].path + " as " + s->kept_local[i].copy);
  if (s->run.begun && !destinations.empty()) {
    std::string error;
    if (!RunTransactionRecord(&s->run, destinations, &error)) {
      ExtractFailed(s, "cannot extract " + std::to_string(group.size()) + " package file(s): " + error,
                    static_cast<int>(group.size()));
      return;
    }
  }
  for (const Extraction& extraction : group)
    if (!ExtractOne(s, extraction) && s->outcome.stopped) return;
}

void WorkOffRequests(Session* s) {
  CarryOutExtractions(s);
  StagingLetGoOfDestinations(&s->staging);
  if (!s->archive_announced.empty()) PhaseChanged(s, ProgressJournal(&s->progress, s->archive_announced));
  s->archive_announced.clear();
}

void JournalFailed(Session* s, const std::string& text) {
  ++s->outcome.journal_failures;
  Report(s, text);
  Stop(s);
}

void HandleJournal(Session* s, const Tag& tag) {
  std::string path = HostPath(TagAttribute(tag, "file"));
  if (!s->manifest_announced) s->manifest = TagAttribute(tag, "file");
  s->manifest_announced = true;
  s->archive_announced = path;
  if (s->run.begun && !RecordJournalFile(s, path)) return;
  if (!IsRegularFile(path)) {
    Note(s, "journal: " + path + " is new");
    return;
  }
  const std::string& dir = s->options->journal;
  if (dir.empty()) {
    Note(s, "journal: " + path + " will be replaced");
    return;
  }
  std::string copy = JournalCopyPath(dir, path);
  std::string error;
  if (!CopyFileReplacing(path, copy, &error)) {
    ++s->outcome.journal_failures;
    Report(s, "cannot keep a copy of " + path + " in the journal: " + error);
    return;
  }
  Note(s, "journal: " + path + " saved as " + copy);
}

void HandleLockFile(Session* s, const Tag& tag) {
  std::string path = HostPath(TagAttribute(tag, "file"));
  for (const InstallLock& held : s->locks)
    if (held.path == path) return;
  InstallLock lock;
  std::string holder, error;
  bool stale = false, outside = false;
  if (!DestinationAllowed(InstallDir(s), path, &outside, &error)) {
    Report(s, "cannot hold the lock file " + path + ": " + error + "; this run is stopped");
    Refuse(s, kExitRefused);
    return;
  }
  int result = InstallLockAcquire(path, &lock, &holder, &error, &stale);
  if (result == 1) {
    s->locks.push_back(lock);
    Note(s, stale ? "took over the lock file " + path + ", left behind by a run that has ended"
                  : "holding the lock file " + path);
    StartTransaction(s, path);
    return;
  }
  if (result == 0) {
    Report(s, "another installation is running on this installation (lock file " + path +
                  (holder.empty() ? "" : ", held by process " + holder) + "); this run is refused");
  } else {
    Report(s, "cannot hold the lock file: " + error + "; this run is stopped");
  }
  Refuse(s, kExitRefused);
}

}  // namespace frontend_session
