#include "common/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/exit_codes.h"
#include "common/host_paths.h"
#include "common/install_lock.h"
#include "common/install_log.h"
#include "common/machine.h"
#include "common/run_transaction.h"
#include "common/staging.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/catalog.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "transaction/run_record.h"
#include "transaction/transaction.h"

namespace {

std::string WalDir(const std::string& install_dir) { return PathHostJoined(install_dir, kTransactionDirName); }

std::string Again(const std::string& install_dir, const RecoveryWords& words) {
  return "once the cause is put right, run: " + std::string(words.tool) + " --recover " + install_dir;
}

std::string NotUndone(const std::string& install_dir, const RecoveryWords& words, const TransactionOutcome& outcome) {
  return "The unfinished " + std::string(words.run) + " in " + install_dir + " could not be undone completely (" +
         RollbackCounts(outcome) + "). Not put back:\n" + RollbackFailures(outcome) + "The journal stays in " +
         WalDir(install_dir) + "; " + Again(install_dir, words);
}

// A journal directory that outlived its clearing holds something that is
// not the journal's (a folder, a file that cannot be removed): named, and
// the recovery counts as not done, so that nobody takes it for nothing left.
bool Cleared(const std::string& install_dir, const RecoveryWords& words, const std::string& undone,
             Recovery* recovery) {
  std::string dir = WalDir(install_dir);
  if (Plat().PathKindNoFollow(dir.c_str()) == kPathMissing) return true;
  std::vector<std::string> names;
  std::string held;
  if (Plat().DirectoryList(dir.c_str(), &names) == 0) {
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) held += (held.empty() ? "" : ", ") + name;
  }
  recovery->result = kRecoveryFailed;
  recovery->text = (undone.empty() ? "The journal directory " + dir + " of an unfinished " + words.run
                                   : undone + "; but its journal directory " + dir) +
                   " could not be cleared" + (held.empty() ? std::string() : "; it still holds: " + held) +
                   "; once it is taken away, run: " + words.tool + " --recover " + install_dir;
  return false;
}

}  // namespace

namespace {

Recovery Failed(const std::string& text) {
  Recovery recovery;
  recovery.result = kRecoveryFailed;
  recovery.text = text;
  return recovery;
}

// --- journals of version 1, which kept the whole catalog ---

using Entries = std::map<std::string, std::string>;

// The catalog's entries; false when a file there cannot be read whole.
bool ReadEntries(const std::string& path, bool trusted, Entries* entries, std::string* error) {
  entries->clear();
  if (Plat().PathKindNoFollow(path.c_str()) == kPathMissing) return true;
  if (!trusted && Plat().PathKindNoFollow(path.c_str()) != kPathFile) {
    *error = path + " is not a plain file (a link is never followed)";
    return false;
  }
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) return false;
  int includes = 0;
  int loaded = HiveLoadWithoutIncludes(hive, path.c_str(), &includes);
  if (loaded == 0 && includes == 0) {
    HiveIter it;
    HiveIterBegin(&it, hive);
    while (HiveNode* node = HiveIterNext(&it))
      if (node->kind == HiveKindValue) (*entries)[HiveNodeName(node)] = HiveNodeValue(node);
    HiveIterEnd(&it);
  }
  HiveFree(hive);
  if (loaded != 0 || includes != 0) *error = path + " cannot be read as a catalog";
  return loaded == 0 && includes == 0;
}

std::string Windows(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A journal of version 1 kept the catalog whole (`*`), in the installation
// directory, where the product's account may write: nothing of it may reach
// beyond this installation's entry. The kept copy must be the catalog as it
// is now, but for the entries that name this installation's manifest (the
// one the run's kelvane may have set); anything else is damage. With apply,
// under the catalog's lock, those entries get the copy's values back.
bool LegacyCatalog(const Transaction& txn, const std::string& catalog, bool apply, std::string* why) {
  for (const TransactionEntry& entry : txn.entries) {
    if (!entry.catalog || !entry.done) continue;
    Entries kept, now;
    std::string kept_path = Windows(txn.wal_dir) + "\\k" + std::to_string(entry.seq);
    if (entry.action == kTransactionKeep && !ReadEntries(kept_path, false, &kept, why)) return false;
    CatalogLock lock;
    std::string holder;
    if (apply && CatalogLockAcquire(catalog, kCatalogLockWaitMs, &lock, &holder, why) != 1) {
      if (why->empty()) *why = "the catalog is locked by another run";
      return false;
    }
    bool ok = ReadEntries(catalog, true, &now, why);
    std::string inside = Windows(txn.install_dir) + "\\";
    auto ours = [&](const std::string& name) {
      auto found = now.find(name);
      return found != now.end() && Windows(found->second).compare(0, inside.size(), inside) == 0;
    };
    std::set<std::string> names;
    for (const auto& [name, value] : kept) names.insert(name);
    for (const auto& [name, value] : now) names.insert(name);
    for (const std::string& name : names) {
      if (!ok || ours(name)) continue;
      if (kept.count(name) != now.count(name) || (kept.count(name) && kept[name] != now[name])) {
        *why = "its copy of the catalog differs from the catalog in the entry " + name +
               ", which is not this installation's";
        ok = false;
      }
    }
    for (const std::string& name : names) {
      if (!ok || !apply || !ours(name)) continue;
      ok = CatalogEntryWrite(catalog, name, kept.count(name) > 0, kept.count(name) ? kept[name] : std::string(),
                             entry.action == kTransactionNew, why);
    }
    CatalogLockRelease(&lock);
    if (!ok) return false;
  }
  return true;
}

// --- the run's processes ---

ProcessMark MarkOf(const TransactionNote& note) {
  ProcessMark mark;
  mark.id = strtoull(note.name.c_str(), nullptr, 10);
  mark.start = note.value;
  return mark;
}

// No file may be touched while a process of the dead run still runs. Those
// the record beside the catalog names are ended; those only the journal
// names (which anyone who may write the installation could have written)
// are looked for, never killed. False with *why naming what is left.
bool ProcessesEnded(const Transaction& txn, bool have_record, const RunRecord& record, std::string* why) {
  std::vector<ProcessMark> marks = record.processes;
  if (!have_record) {
    marks.clear();
    for (const TransactionNote& note : txn.notes)
      if (note.kind == kNoteProcess) marks.push_back(MarkOf(note));
  }
  std::vector<std::string> left;
  for (const ProcessMark& mark : marks) {
    std::vector<std::string> these;
    int count = Plat().MarkedProcesses(mark, have_record, 2000, &these);
    if (count < 0) these.push_back("group " + std::to_string(mark.id) + " (cannot be looked at: " + Plat().ErrorText(errno) + ")");
    left.insert(left.end(), these.begin(), these.end());
  }
  if (left.empty()) return true;
  std::string names;
  for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
  *why = (have_record ? "processes of the unfinished run could not be ended: "
                      : "processes of the unfinished run still run (the journal names them; only those the record "
                        "beside the catalog names are ended): ") +
         names;
  return false;
}

// What the journal alone says of the product, when no record beside the
// catalog was kept: said, not acted on.
std::string ProductUnrecorded(const Transaction& txn) {
  std::string service;
  bool ran = false;
  for (const TransactionNote& note : txn.notes)
    if (note.kind == kNoteService) {
      service = note.name;
      ran = note.value == "running";
    }
  if (!ran) return std::string();
  return "; the journal says the service " + service +
         " ran before the run, but no record of the run was kept beside the catalog: it is not started here, start it "
         "if it should run";
}

// The product of a run that had ended, given back as it was before the run.
void Finish(const std::string& install_dir, const RunRecord& record, const RecoveryWords& words,
            Recovery* recovery) {
  std::string said = RunMachineProductBack(record);
  if (said.empty()) return;
  recovery->result = kRecoveryFinished;
  recovery->text = "A " + std::string(words.run) + " in " + install_dir +
                   " had ended without giving its product back" + said + ".";
}

}  // namespace

std::string UnfinishedRunProblem(const std::string& install_dir) {
  if (install_dir.empty()) return std::string();
  std::string journal = WalDir(install_dir);
  if (Plat().PathKindNoFollow(journal.c_str()) == kPathMissing) return std::string();
  return "an unfinished run left its journal " + journal + "; finish it first: kelvane-frontend --recover " +
         install_dir;
}

// A lock file beside the catalog that nobody holds (its run's machine lost
// power before the name's removal was durable) goes with the first look.
void ClearStaleCatalogLock(const std::string& catalog) {
  if (catalog.empty()) return;
  CatalogLock lock;
  std::string holder, error;
  if (CatalogLockAcquire(catalog, 0, &lock, &holder, &error) == 1) CatalogLockRelease(&lock);
}

Recovery RecoverEarlierRun(const std::string& install_dir, const RecoveryWords& words) {
  Recovery recovery;
  std::string catalog = MachineCatalog();
  ClearStaleCatalogLock(catalog);
  Transaction txn;
  std::string error;
  TransactionOpenResult found = TransactionOpen(&txn, install_dir.c_str(), catalog.c_str(), &error);
  RunRecord record;
  std::string record_error;
  int have_record = RunRecordRead(catalog, install_dir, &record, &record_error);
  std::string head = "The journal of an unfinished " + std::string(words.run) + " in " + install_dir;
  switch (found) {
    case kWalNone:
      // A record without a journal is what a run that ended (committed, or
      // rolled back) left before it gave the product back: that is finished.
      if (have_record == 1) Finish(install_dir, record, words, &recovery);
      if (have_record != 0 && !RunMachineForget(catalog, install_dir, &record_error))
        return Failed(PathToHost(record_error));
      return recovery;
    case kWalDamaged:
      return Failed(head + " is damaged; nothing of it was applied: " + PathToHost(error));
    case kWalError:
      return Failed(head + " cannot be read: " + PathToHost(error));
    case kWalLeftover:
    case kWalFound:
      break;
  }
  if (found == kWalFound) {
    if (have_record < 0)
      return Failed("The record of an unfinished " + std::string(words.run) + " in " + install_dir +
                    " beside the catalog is damaged; nothing of it was applied: " + PathToHost(record_error));
    if (txn.version == 1 && !LegacyCatalog(txn, catalog, false, &error))
      return Failed(head + " is damaged; nothing of it was applied: " + PathToHost(error));
    if (!ProcessesEnded(txn, have_record == 1, record, &error))
      return Failed("Nothing of the unfinished " + std::string(words.run) + " in " + install_dir +
                    " is undone while its processes run: " + error + "; " + Again(install_dir, words));
    bool catalog_back = have_record == 1 ? RunMachinePutBackCatalog(catalog, record, &error)
                                         : txn.version != 1 || LegacyCatalog(txn, catalog, true, &error);
    if (!catalog_back)
      return Failed("Nothing of the unfinished " + std::string(words.run) + " in " + install_dir +
                    " is undone: its entry in the catalog " + catalog + " cannot be put back: " + error + "; " +
                    Again(install_dir, words));
  }
  // The staging folder is the front end's, not the journal's: it goes first,
  // and only beside a journal that was read and found sound.
  StagingRemoveLeftover(WalDir(install_dir));
  TransactionOutcome outcome;
  TransactionRollback(&txn, &outcome);
  if (!outcome.complete) {
    recovery.result = kRecoveryFailed;
    recovery.text = NotUndone(install_dir, words, outcome);
    return recovery;
  }
  std::string undone;
  if (found == kWalFound)
    undone = "An unfinished earlier " + std::string(words.run) + " in " + install_dir + " has been undone: " +
             RollbackCounts(outcome) + (have_record == 1 ? RunMachineProductBack(record) : ProductUnrecorded(txn));
  else if (have_record == 1)
    Finish(install_dir, record, words, &recovery);
  // The product is as it was: the record goes, whatever it was.
  if (have_record != 0 && !RunMachineForget(catalog, install_dir, &record_error)) {
    recovery.result = kRecoveryFailed;
    recovery.text = (undone.empty() ? std::string() : undone + "; but ") + PathToHost(record_error);
    return recovery;
  }
  if (!Cleared(install_dir, words, undone, &recovery)) return recovery;
  if (found == kWalLeftover) return recovery;
  recovery.result = kRecoveryUndone;
  recovery.text = undone + ".";
  return recovery;
}

int RecoverDirectory(const std::string& given, const RecoveryWords& words) {
  std::string dir = AbsolutePath(given);
  while (dir.size() > 1 && dir.back() == kHostPathSeparator && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  FileStatusInfo info;
  if (Plat().FileStatus(dir.c_str(), &info) != 0 || info.kind != kFileKindDirectory) {
    fprintf(stderr, "%s: %s is not an installation directory\n", words.tool, dir.c_str());
    return kExitRefused;
  }
  // A run that holds the lock is alive: its journal is no one else's to undo.
  InstallLock lock;
  std::string holder, error;
  bool stale = false;
  int held = InstallLockAcquire(PathHostJoined(dir, kDefaultInstallLockFile), &lock, &holder, &error, &stale);
  if (held != 1) {
    if (held == 0)
      fprintf(stderr, "%s: an installation is running on %s%s; nothing is recovered\n", words.tool, dir.c_str(),
              holder.empty() ? "" : (" (process " + holder + ")").c_str());
    else
      fprintf(stderr, "%s: cannot hold the lock file: %s; nothing is recovered\n", words.tool, error.c_str());
    return kExitRefused;
  }
  Recovery recovery = RecoverEarlierRun(dir, words);
  std::string why;
  std::string said = recovery.result == kRecoveryNothing ? "No unfinished " + std::string(words.run) + " in " + dir + ": nothing to undo."
                                                         : recovery.text;
  if (!InstallLogRecord(dir, "recover: " + said, &why, InstallLogVoice(words.tool)))
    fprintf(stderr, "%s: the installation's log does not hold this: %s\n", words.tool, why.c_str());
  if (!InstallLockRelease(&lock, &error)) fprintf(stderr, "%s: %s\n", words.tool, error.c_str());
  switch (recovery.result) {
    case kRecoveryNothing:
      printf("No unfinished %s in %s: nothing to undo.\n", words.run, dir.c_str());
      return kExitSucceeded;
    case kRecoveryUndone:
    case kRecoveryFinished:
      printf("%s\n", recovery.text.c_str());
      return kExitSucceeded;
    case kRecoveryFailed:
      break;
  }
  fprintf(stderr, "%s: %s\n", words.tool, recovery.text.c_str());
  return kExitNotUndone;
}

int RecoverInstallation(const std::string& given) { return RecoverDirectory(given, RecoveryWords()); }

namespace {

// An outcome's weight, for the worst of several.
int Weight(int code) {
  switch (code) {
    case kExitSucceeded: return 0;
    case kExitRefused: return 1;
    default: return 2;
  }
}

}  // namespace

int RecoverEvery(const std::vector<std::string>& given, const RecoveryWords& words) {
  std::string catalog = MachineCatalog();
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  auto add = [&](const std::string& dir) {
    std::string host = AbsolutePath(PathToHost(dir));
    while (host.size() > 1 && host.back() == kHostPathSeparator) host.pop_back();
    if (seen.insert(host).second) dirs.push_back(host);
  };
  int worst = kExitSucceeded;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;
  if (!catalog.empty() && CatalogEntries(catalog, &entries, &error) < 0) {
    fprintf(stderr, "%s: %s; the installations it records are not looked at\n", words.tool,
            PathToHost(error).c_str());
    worst = kExitNotUndone;
  }
  // The directory of each manifest the catalog records, as kelvane-query takes it.
  for (const auto& [name, manifest] : entries) {
    size_t slash = manifest.find_last_of("\\/");
    if (slash != std::string::npos && slash > 0) add(manifest.substr(0, slash));
  }
  std::vector<std::string> unreadable;
  for (const std::string& dir : RunRecordList(catalog, &unreadable)) add(dir);
  for (const std::string& problem : unreadable) {
    fprintf(stderr, "%s: %s; not acted on\n", words.tool, PathToHost(problem).c_str());
    worst = kExitNotUndone;
  }
  for (const std::string& dir : given) add(dir);
  if (dirs.empty()) printf("No installation is recorded in the catalog %s: nothing to undo.\n", catalog.c_str());
  for (const std::string& dir : dirs) {
    // One that is gone cannot hold anything of a run any more.
    if (Plat().PathKindNoFollow(dir.c_str()) == kPathMissing) {
      printf("%s is not there: nothing to undo.\n", dir.c_str());
      continue;
    }
    int code = RecoverDirectory(dir, words);
    if (Weight(code) > Weight(worst)) worst = code;
  }
  return worst;
}
