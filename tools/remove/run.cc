// Carrying a removal out: the lock, an earlier run's journal, the plan,
// the question, then every change inside one transaction.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/host_paths.h"
#include "common/install_lock.h"
#include "common/install_log.h"
#include "common/record.h"
#include "common/recovery.h"
#include "common/run_transaction.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "log/log.h"
#include "patch/scripts.h"
#include "platform/atomic_file.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "product/control.h"
#include "removal/paths.h"
#include "remove.h"

namespace {

// Ctrl-C, SIGTERM or SIGHUP while the removal changes files: noticed between
// its actions, which then stop and are rolled back.
// On Windows the console's Ctrl-C, Ctrl-Break or close, by the same numbers.
volatile std::sig_atomic_t g_cancel_signal = 0;

// Only stores the number, which is all a signal handler can do without risk here; Going reads it
// between actions and does the talking.
void OnCancelSignal(int signal) { g_cancel_signal = signal; }

// The flush makes a question without a line end show before fgets waits, and keeps these lines in
// order with what goes to stderr or comes from a script.
void Say(const std::string& text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// Each line made safe for the terminal on its own.
void Complain(const std::string& text) {
  // Splitting first keeps the line breaks while RemovalPrintable sees one line at a time. "a\nb"
  // gives "a" and a line end from the loop, then "b" from the call after it; text without a line
  // end skips the loop.
  std::string shown;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    shown += RemovalPrintable(text.substr(start, end - start)) + "\n";
  shown += RemovalPrintable(text.substr(start));
  fprintf(stderr, "kelvane-remove: %s\n", shown.c_str());
}

std::string WalDir(const std::string& host_dir) { return host_dir + "/" + kTransactionDirName; }

std::string RecoverHint(const std::string& host_dir) {
  return "The journal stays in " + WalDir(host_dir) + "; once the cause is put right, run: kelvane-remove "
         "--recover " + host_dir;
}

// The lock file an installation holds, so that no installation or other
// removal runs on the directory meanwhile.
bool HoldLock(const std::string& host_dir, InstallLock* lock) {
  std::string holder, error;
  bool stale = false;
  // 1 means the lock is held by this run, 0 that another process has it, and anything else that
  // the lock file could not be used, with the reason in error. The holder's process number is
  // shown only when it is known.
  int held = InstallLockAcquire(host_dir + "/" + kDefaultInstallLockFile, lock, &holder, &error, &stale);
  if (held == 1) return true;
  if (held == 0)
    Complain("an installation or removal is running on " + host_dir +
             (holder.empty() ? "" : " (process " + holder + ")") + "; nothing is changed");
  else
    Complain("cannot hold the lock file: " + error + "; nothing is changed");
  return false;
}

// Finishes what an unfinished run left. kRemoveSucceeded when nothing is
// left to undo; *told gets what the recovery said, if anything.
int RollBackEarlierRun(const std::string& host_dir, bool* undone, std::string* told = nullptr) {
  // Three outcomes reach the caller: something was undone or finished (success, *undone true),
  // there was nothing to do (success, *undone false), or the recovery failed (kRemoveNotUndone).
  // The text is already shown here in the first and last case, so callers must not print it again.
  Recovery recovery = RecoverEarlierRun(host_dir, RecoveryWords{"run", "kelvane-remove"});
  *undone = recovery.result == kRecoveryUndone || recovery.result == kRecoveryFinished;
  if (told) *told = recovery.text;
  if (recovery.result == kRecoveryFailed) {
    std::string text = recovery.text;
    // The text follows the "kelvane-remove: " prefix in Complain, hence the small first letter.
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes of UTF-8 can be.
    if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    Complain(text);
    return kRemoveNotUndone;
  }
  if (*undone) Say(recovery.text + "\n");
  return kRemoveSucceeded;
}

// The plan on a terminal, and the question as the front end asks its own:
// the choices, the default in brackets, asked again until one is named;
// true to go on. The end of input is no.
bool Agreed(const RemoveTarget& target) {
  Say(RemovePlanText(target));
  for (;;) {
    Say("Take " + RemovalPrintable(target.plan.patch) + " off? (Yes/No) [No]: ");
    char line[256];
    // End of input counts as no, as does an empty line below, so only a typed "y" or "yes" in
    // either case lets the removal start.
    if (!fgets(line, sizeof line, stdin)) return false;
    std::string answer = line;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    for (char& c : answer) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (answer == "y" || answer == "yes") return true;
    if (answer.empty() || answer == "n" || answer == "no") return false;
    Say("Please answer Yes/No.\n");
  }
}

// One removal, used once. The bool methods share run_, the transaction that their changes are
// noted in, and return false after saying why; none of them rolls back. Run alone decides between
// commit and rollback, so a new step only has to make its changes through run_ and return false on
// failure.
class Removal {
 public:
  Removal(RemoveTarget* target) : target_(target), plan_(target->plan) {}

  // kRemoveSucceeded, kRemoveUndone or kRemoveNotUndone.
  int Run();

 private:
  // Returns false so that a step can report and fail in one expression, as in "return Fail(...)"
  // or "ok = Fail(...)".
  bool Fail(const std::string& why) {
    Complain(why);
    return false;
  }
  // False once a cancelling signal came.
  bool Going() {
    // The signal is reported once, however often this is asked afterwards. cancelled_ stays set
    // and later makes Run return kRemoveCancelled instead of kRemoveUndone when the rollback is
    // complete.
    if (!g_cancel_signal) return true;
    if (!cancelled_) Complain("cancelled by signal " + std::to_string(g_cancel_signal));
    cancelled_ = true;
    return false;
  }
  bool Begin();
  bool StopTheProduct();
  bool Scripts(const std::vector<RemovalScript>& scripts);
  bool Step(const RemovalStep& step);
  bool Restore(const RemovalStep& step);
  bool Directories();
  // A path below the installation directory, for the messages.
  std::string Relative(const std::string& path) {
    RemovalName name;
    // A path outside the installation directory has no relative form and is shown whole, in the
    // host's form.
    if (!RemovalPathBelow(target_->places.install_dir, RemovalDirNormal(path), &name)) return PathToHost(path);
    return RemovalPrintable(PathToHost(name.path));
  }
  bool Prune();
  bool KeepChanged(const RemovalStep& step);
  bool Record();
  bool Records();
  bool DropCatalogEntry();
  void Restart();

  RemoveTarget* target_;
  // Refers into *target_, so the target must outlive this object and its plan must not be replaced
  // meanwhile.
  const RemovalPlan& plan_;
  RunTransaction run_;
  // Set by StopProduct and read by Restart, on success and after a rollback alike. It stays 0 when
  // the product was never stopped, and then Restart starts nothing.
  int was_a_service_ = 0;
  bool cancelled_ = false;
  // Grows over all steps; Run lists the copies at the end of a successful removal.
  std::vector<LocalCopy> kept_;
};

bool Removal::Begin() {
  std::string error;
  // A false return does not prove that nothing was begun: Run looks at run_.begun to see whether a
  // rollback is needed.
  if (RunTransactionBegin(&run_, target_->host_install_dir, "kelvane-remove", {}, &error)) return true;
  return Fail("cannot begin the removal's transaction: " + error);
}

bool Removal::StopTheProduct() {
  const char* title = plan_.product_name.c_str();
  // With nothing to stop, this succeeds. The warning is left out when the plan has no steps, as no
  // component's files are then touched.
  if (!plan_.stop_product) {
    if (!plan_.steps.empty())
      LogMessage("Warning: Manifest missing either ServiceName or LockName. Assuming the product is STOPPED already.\n");
    return true;
  }
  char lock[kPathBufferSize] = "";
  // The test is >= because strcpy also writes the terminating null: the longest name that fits is
  // one shorter than the buffer.
  if (plan_.lock_name.size() >= sizeof lock)
    return Fail("the lock name in the manifest is longer than " + std::to_string(sizeof lock - 1) + " characters");
  strcpy(lock, plan_.lock_name.c_str());
  // The product as it is, noted before anything stops it: a rollback by any
  // later run then gives it back so.
  std::string error;
  if (!RunMachineNoteProduct(&run_.machine, &run_.txn, {plan_.product_name, plan_.service_name, plan_.lock_name},
                             &error))
    return Fail("cannot note the product before it is stopped: " + PathToHost(error));
  int stopped = 1;
  int result = StopProduct(title, plan_.service_name.c_str(), lock, &was_a_service_, &stopped);
  // Both must hold: the call itself worked, and the product is reported as stopped. Going on with
  // a running product would change files under it.
  if (result == 0 && stopped) return true;
  Say("Removal failed because the process/service " + plan_.service_name + " could not be stopped/detected.\n");
  return false;
}

// Each list's commands in their order; the first that fails fails the removal.
bool Removal::Scripts(const std::vector<RemovalScript>& scripts) {
  // The kind of the previous script, so that the log gets one heading for each stretch of scripts
  // of the same kind and not one for each script.
  std::string kind;
  for (const RemovalScript& script : scripts) {
    if (!Going()) return false;
    if (script.kind != kind) LogMessage("Executing %s scripts.\n", script.kind.c_str());
    kind = script.kind;
    int exit_code = 0;
    std::string error;
    RemoveScriptResult ran = RemoveScriptRun(&run_, script.command, target_->places.install_dir, &exit_code, &error);
    // Going turns the cancel request into its message and the cancelled_ flag.
    if (ran == kRemoveScriptCancelled) return Going();
    // Going is asked first, here and for a failed script below. A signal that came while the
    // script ran is then reported as a cancellation, and the script's own failure is not blamed
    // for it.
    if (ran == kRemoveScriptNotStarted)
      return Going() && Fail("the " + script.kind + " script of " + script.component + " was not run: " +
                             PathToHost(error) + ": " + script.command);
    if (ran == kRemoveScriptFailed)
      return Going() && Fail("the " + script.kind + " script of " + script.component + " failed (exit code " +
                  std::to_string(exit_code) + "): " + script.command);
  }
  return true;
}

bool Removal::Restore(const RemovalStep& step) {
  if (step.restore.empty()) return true;
  std::vector<std::string> paths;
  for (const RemovalFile& file : step.restore) paths.push_back(file.path);
  std::string error;
  // All the paths are noted in the transaction before the first extraction overwrites one of them;
  // a rollback could not bring back the old bytes otherwise.
  if (!RunTransactionRecord(&run_, paths, &error)) return Fail(error);
  int archive_error = 0;
  Archive* archive = ArchiveOpenForReading(step.archive.c_str(), 0, &archive_error);
  if (!archive)
    return Fail("cannot open " + PathToHost(step.archive) + ": " + Plat().ErrorText(archive_error ? archive_error : EIO));
  bool ok = true;
  for (const RemovalFile& file : step.restore) {
    // From here on the loop leaves by break and not by return, so that the archive is closed below
    // in every case.
    if (!Going()) {
      ok = false;
      break;
    }
    if (!RunTransactionMakeDirs(&run_, file.path, &error)) {
      ok = Fail(error);
      break;
    }
    // archive_error can be 0 although the call failed; EIO then stands in, so that the message
    // does not name a success.
    if (!ArchiveExtractFile(archive, file.entry, file.path.c_str(), &archive_error)) {
      ok = Fail("cannot restore " + PathToHost(file.path) + " from " + PathToHost(step.archive) + ": " +
                Plat().ErrorText(archive_error ? archive_error : EIO));
      break;
    }
    Say("  restored " + RemovalPrintable(PathToHost(file.name)) + "\n");
  }
  int ignored = 0;
  // The archive was only read and each extraction has been checked, so an error on closing changes
  // nothing in the result.
  ArchiveClose(archive, 0, &ignored);
  return ok;
}

bool Removal::Step(const RemovalStep& step) {
  Say(step.component + ": revision " + std::to_string(step.from_revision) + " -> " +
      std::to_string(step.to_revision) + "\n");
  // The order counts: the pre-uninstall scripts still find the component's present files, and
  // changed files are copied aside after those scripts but before the first deletion or restore.
  // The uninstall scripts at the end run on the files of the revision gone back to.
  if (!Scripts(step.pre_uninstall) || !KeepChanged(step)) return false;
  std::string error;
  for (const RemovalFile& file : step.remove) {
    if (!Going()) return false;
    // One file per call, so that a cancel request is noticed between two deletions and the message
    // follows the file it names.
    if (!TransactionRemoveFiles(&run_.txn, {file.path}, &error)) return Fail(PathToHost(error));
    Say("  deleted " + RemovalPrintable(PathToHost(file.name)) + "\n");
  }
  return Restore(step) && Scripts(step.uninstall);
}

// A file to be deleted or restored whose bytes changed since it was
// installed keeps its changes beside it, made by this run (a rollback
// removes the copy).
bool Removal::KeepChanged(const RemovalStep& step) {
  std::vector<std::string> paths;
  for (const RemovalFile& file : step.remove) paths.push_back(PathToHost(file.path));
  for (const RemovalFile& file : step.restore) paths.push_back(PathToHost(file.path));
  // kept_ still holds the copies of earlier steps, so only entries from this index on are
  // announced. With 2 kept before and 3 after, only kept_[2] is new.
  size_t before = kept_.size();
  std::string error;
  if (!KeepLocalChanges(&run_, target_->host_install_dir, target_->record, paths, &kept_, &error))
    return Fail("cannot keep a file changed since it was installed: " + error);
  for (size_t i = before; i < kept_.size(); ++i)
    Say("  kept the changed " + Relative(kept_[i].path) + " as " + Relative(kept_[i].copy) + "\n");
  return true;
}

// The record of what is installed, made true again: deleted files leave
// it, restored ones are recorded as the revision they go back to.
bool Removal::Record() {
  std::string path = InstalledFilesPath(PathToHost(target_->manifest_path));
  std::string error;
  if (plan_.removes_product) {
    // An installation may have no such record, and that is no failure when the product goes as a
    // whole.
    if (Plat().PathKindNoFollow(path.c_str()) == kPathMissing) return true;
    if (!TransactionRemoveFiles(&run_.txn, {path}, &error)) return Fail(PathToHost(error));
    return true;
  }
  // Without steps no file was deleted or restored, so the record is still true and is not
  // rewritten.
  if (plan_.steps.empty()) return true;
  InstalledFiles& record = target_->record;
  std::vector<std::string> restored;
  std::vector<InstalledFile> entries;
  for (const RemovalStep& step : plan_.steps) {
    for (const RemovalFile& file : step.remove) record.Remove(file.name);
    // The patch that stays on the revision the component goes back to.
    std::string patch;
    // The first patch in the list that fits is taken. If a component goes from revision 5 to 3 and
    // the patches A and C both use 3, the files are recorded under A; the patch being taken off is
    // never chosen.
    for (const InstallationPatch& other : target_->installation.patches)
      if (other.name != plan_.patch && InstallationUseOf(other, step.component) == step.to_revision && patch.empty())
        patch = other.name;
    for (const RemovalFile& file : step.restore) {
      InstalledFile entry;
      entry.name = file.name;
      // Revision 0 belongs to no patch, so the entry names none.
      entry.patch = step.to_revision > 0 ? patch : "";
      entry.component = step.component;
      entry.revision = step.to_revision;
      restored.push_back(PathToHost(file.path));
      entries.push_back(entry);
    }
  }
  std::vector<InstalledFile> measured;
  std::vector<bool> ok, missing;
  std::vector<std::string> errors;
  // Size, mode and hash are read from the restored files themselves, which is why Record has to
  // run after all steps. restored, entries and measured run in parallel: index i is the same file
  // in each, and one that cannot be measured fails the removal.
  InstalledFilesMeasure(restored, &measured, &ok, &missing, &errors);
  for (size_t i = 0; i < restored.size(); ++i) {
    if (!ok[i]) return Fail(errors[i]);
    entries[i].sha256 = measured[i].sha256;
    entries[i].size = measured[i].size;
    entries[i].mode = measured[i].mode;
    record.Put(entries[i]);
  }
  // The record file is noted in the transaction before it is replaced, so that a rollback also
  // brings back its old text.
  if (!RunTransactionRecord(&run_, {path}, &error)) return Fail(error);
  std::string text = InstalledFilesText(record);
  AtomicFile out;
  out.sync = false;  // the commit makes it durable with the rest
  if (!AtomicFileBegin(&out, path.c_str(), "wb", 0644)) return Fail("cannot write the record " + path + ": " + strerror(errno));
  if (Plat().FileWrite(text.data(), text.size(), out.file) != text.size()) {
    // errno is saved first because AtomicFileAbort may change it before the message is made.
    int saved = errno;
    AtomicFileAbort(&out);
    return Fail("cannot write the record " + path + ": " + strerror(saved));
  }
  if (AtomicFileCommit(&out) != 0) return Fail("cannot write the record " + path + ": " + strerror(errno));
  return true;
}

bool Removal::Directories() {
  std::vector<std::string> removed;
  std::string error;
  // Called once after all steps, since a directory can become empty only when the last component
  // with files in it has been handled. Only the directories really removed come back in removed
  // and are named.
  if (!TransactionRemoveDirs(&run_.txn, plan_.directories, &removed, &error)) return Fail(PathToHost(error));
  for (const std::string& dir : removed) Say("  removed the empty directory " + Relative(dir) + "\n");
  return true;
}

bool Removal::Prune() {
  std::string error;
  // The list was settled when the target was loaded; an empty one is the usual case without
  // --prune-backups and counts as done.
  if (target_->prune.empty()) return true;
  if (!TransactionRemoveFiles(&run_.txn, target_->prune, &error)) return Fail(PathToHost(error));
  for (const std::string& archive : target_->prune) Say("  deleted the backup archive " + Relative(archive) + "\n");
  // The last patch gone, the backup directory has nothing left to keep.
  if (plan_.removes_product && !target_->places.backup_dir.empty() &&
      !TransactionRemoveDirs(&run_.txn, {target_->places.backup_dir}, nullptr, &error))
    return Fail(PathToHost(error));
  return true;
}

// The product's entry goes from the catalog when it names this manifest;
// a catalog left without entries goes too.
bool Removal::DropCatalogEntry() {
  std::string manifest = RemovalDirNormal(target_->manifest_path);
  // Both sides are normalized before they are compared, so a different spelling of the same path
  // still matches. An entry of the same product name that points to another installation's
  // manifest does not match and stays.
  auto ours = [&](const std::string& value) { return PathSame(RemovalDirNormal(value), manifest); };
  if (!MachineCatalog().empty()) LogMessage("Updating global catalog: %s\n", MachineCatalog().c_str());
  std::string error;
  if (!RunMachineDropCatalogEntry(&run_.machine, plan_.product_name, ours, &error))
    return Fail("cannot update the catalog: " + PathToHost(error));
  return true;
}

bool Removal::Records() {
  // The record of installed files comes first, then the manifest, and last the catalog entry if
  // the product goes. Each of them is changed within the transaction, so a failure in a later one
  // undoes the earlier ones.
  if (!Record()) return false;
  std::string error;
  if (plan_.removes_product) {
    if (!TransactionRemoveFiles(&run_.txn, {target_->manifest_path}, &error)) return Fail(PathToHost(error));
    return DropCatalogEntry();
  }
  // The edits change the manifest in memory only. The file on disk is noted in the transaction
  // next and then overwritten by HiveSave, which returns 0 on success.
  RemovalApplyEdits(target_->manifest, plan_.edits);
  if (!RunTransactionRecord(&run_, {PathToHost(target_->manifest_path)}, &error)) return Fail(error);
  LogMessage("Saving manifest %s\n", target_->manifest_path.c_str());
  if (HiveSave(target_->manifest, target_->manifest_path.c_str()) != 0)
    return Fail("cannot save the manifest " + PathToHost(target_->manifest_path) + ": " + Plat().ErrorText(errno));
  return true;
}

// Runs after a commit and after a rollback alike. A service that does not start again is only
// reported; the exit code stays what the removal itself earned.
void Removal::Restart() {
  const char* title = plan_.product_name.c_str();
  if (was_a_service_) {
    FrontEndMessage("Restarting %s service.\n", title);
    int started = ServiceStart(plan_.service_name.c_str());
    FrontEndMessage("%s %s.\n", title, started == 1 ? "is running" : "failed to start");
  } else if (plan_.stop_product) {
    FrontEndMessage("%s has not been restarted because it was not running as a service before the removal.\n",
                    title);
  }
}

int Removal::Run() {
  Say("Taking " + RemovalPrintable(plan_.patch) + " off " + RemovalPrintable(plan_.product_name) + " in " +
      target_->host_install_dir + ".\n");
  if (!Begin()) {
    // Nothing was begun, so there is nothing to roll back or restart. If the transaction was begun
    // before Begin failed, control falls through to the rollback below.
    if (!run_.begun) {
      Say("\nRemoval of " + RemovalPrintable(plan_.patch) + " failed; nothing was changed.\n");
      return kRemoveUndone;
    }
  } else {
    bool ok = StopTheProduct();
    for (size_t i = 0; ok && i < plan_.steps.size(); ++i) ok = Step(plan_.steps[i]);
    // The && chain stops at the first failure. Records comes last because it describes the files
    // as the steps left them. The final Going is the last point where a signal still cancels;
    // after the commit it is no longer asked.
    ok = ok && Going() && Directories() && Scripts(plan_.post_uninstall) && Going() && Prune() && Records() &&
         Going();
    std::string error;
    if (ok && !RunTransactionCommit(&run_, &error, true)) ok = Fail("cannot commit the removal: " + error);
    if (ok && !run_.left_behind.empty()) Complain(LeftBehind(target_->host_install_dir, run_.left_behind));
    if (ok) {
      Restart();
      RunTransactionEnd(&run_);
      if (!run_.record_left.empty()) Complain(run_.record_left);
      Say("\nRemoval of " + RemovalPrintable(plan_.patch) + " succeeded.\n");
      if (!kept_.empty()) {
        Say("Changed since they were installed, " + Counted(static_cast<int>(kept_.size()), "file is", "files are") +
            " kept beside what the removal put there:\n");
        for (const LocalCopy& kept : kept_) Say("  " + Relative(kept.copy) + "\n");
      }
      return kRemoveSucceeded;
    }
  }
  // Reached when Begin failed halfway, when a step failed or was cancelled, or when the commit
  // failed. What the rollback achieved, and not the kind of failure, decides the exit code from
  // here on.
  TransactionOutcome outcome = RunTransactionRollback(&run_, true);
  if (!outcome.wal_left.empty())
    Complain(LeftBehind(target_->host_install_dir, PathToHost(outcome.wal_left)));
  Restart();
  // The run is ended only if everything was put back. Otherwise the journal has to stay, as
  // --recover needs it.
  if (outcome.complete) RunTransactionEnd(&run_);
  if (!run_.record_left.empty()) Complain(run_.record_left);
  // An incomplete rollback outweighs a cancellation: a cancelled run that could not be put back
  // ends with kRemoveNotUndone.
  if (outcome.complete && cancelled_) {
    Say("\nRemoval of " + RemovalPrintable(plan_.patch) + " cancelled; everything was put back (" +
        RollbackCounts(outcome) + ").\n");
    return kRemoveCancelled;
  }
  if (outcome.complete) {
    Say("\nRemoval of " + RemovalPrintable(plan_.patch) + " failed; everything was put back (" + RollbackCounts(outcome) +
        ").\n");
    return kRemoveUndone;
  }
  Complain("the removal failed and could not be undone completely (" + RollbackCounts(outcome) + "). Not put back:\n" +
           RollbackFailures(outcome) + RecoverHint(target_->host_install_dir));
  return kRemoveNotUndone;
}

int Refused(const RemoveTarget& target) {
  // Every obstacle the planner found is shown, not just the first, so that they can be dealt with
  // together.
  for (const std::string& problem : target.plan.problems)
    Complain(target.plan.patch + " cannot be taken off: " + problem);
  Complain("nothing is changed");
  return kRemoveRefused;
}

// Stream 0 is standard input. When it is not a terminal there is nobody to ask, and the removal
// goes ahead as if --yes were given.
bool Interactive(const RemoveOptions& options) { return !options.yes && Plat().StreamIsConsole(0); }

int RunLocked(const RemoveOptions& options, const std::string& host_dir) {
  bool undone = false;
  // Must come before the target is loaded: an unfinished run may have left a half-changed
  // manifest, and a plan made from it would be wrong. If this rollback fails, no new removal
  // starts on top of it.
  int earlier = RollBackEarlierRun(host_dir, &undone);
  if (earlier != kRemoveSucceeded) return earlier;
  RemoveTarget target;
  std::string problem;
  int code = kRemoveRefused;
  if (!RemoveTargetLoad(options.install_dir, options.patch, options.prune_backups, &target, &problem)) {
    Complain(problem + "; nothing is changed");
  } else if (!target.plan.possible) {
    code = Refused(target);
  } else if (Interactive(options) && !Agreed(target)) {
    Say("Cancelled; nothing was changed.\n");
    code = kRemoveCancelled;
  } else {
    // Set only now, when the question is answered. From here a signal has to stop the work between
    // two actions and lead to a rollback instead of ending the process.
    Plat().CancelRequestsCatch(OnCancelSignal);
    code = Removal(&target).Run();
  }
  RemoveTargetFree(&target);
  return code;
}

}  // namespace

int RemoveRun(const RemoveOptions& options) {
  // The product's stop and restart messages are the installation's, shown here as text.
  FrontEndSetPlainMessages(stdout);
  std::string host_dir = AbsolutePath(options.install_dir);
  while (host_dir.size() > 1 && host_dir.back() == '/') host_dir.pop_back();
  // Checked before the lock is taken, because the lock file is made inside this directory.
  if (Plat().PathKindNoFollow(host_dir.c_str()) != kPathDirectory) {
    Complain("no installation directory " + host_dir + "; nothing is changed");
    return kRemoveRefused;
  }
  InstallLock lock;
  if (!HoldLock(host_dir, &lock)) return kRemoveRefused;
  int code = RunLocked(options, host_dir);
  std::string error;
  // A lock that cannot be released is reported but does not change the exit code, since the
  // removal is already decided.
  if (!InstallLockRelease(&lock, &error)) Complain(error);
  return code;
}

int RemoveRecover(const std::string& install_dir) {
  std::string host_dir = AbsolutePath(install_dir);
  while (host_dir.size() > 1 && host_dir.back() == '/') host_dir.pop_back();
  if (Plat().PathKindNoFollow(host_dir.c_str()) != kPathDirectory) {
    Complain(host_dir + " is not an installation directory");
    return kRemoveRefused;
  }
  InstallLock lock;
  if (!HoldLock(host_dir, &lock)) return kRemoveRefused;
  bool undone = false;
  std::string told;
  int code = RollBackEarlierRun(host_dir, &undone, &told);
  // With nothing to undo, this sentence replaces whatever the recovery said, and it serves both
  // the log and the terminal.
  if (code == kRemoveSucceeded && !undone) told = "No unfinished run in " + host_dir + ": nothing to undo.";
  // Written under the lock, as the front end's own recovery writes it.
  std::string why;
  if (!InstallLogRecord(host_dir, "recover: " + told, &why, "remove"))
    Complain("the installation's log does not hold this: " + why);
  std::string error;
  if (!InstallLockRelease(&lock, &error)) Complain(error);
  // Said only in this case; the other outcomes were already shown by RollBackEarlierRun.
  if (code == kRemoveSucceeded && !undone) Say(told + "\n");
  return code;
}
