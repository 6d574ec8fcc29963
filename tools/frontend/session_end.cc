// The end of a run: committed after a success; after a failure or a
// cancellation undone, and the product given back as it was.
#include "session_state.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/machine.h"
#include "log/log.h"
#include "platform/path.h"

namespace frontend_session {

namespace {

// Says how kelvane ended when that is news; true when it ended by itself
// with exit code 0 and nothing stopped it.
bool KelvaneSucceeded(Session* s) {
  const Outcome& outcome = s->outcome;
  const ChildEnd& end = s->end;
  if (outcome.refused || outcome.stopped || outcome.cancelled) return false;  // said already
  if (end.killed) {
    if (outcome.killed_for_closed_output) Report(s, "kelvane closed its output before it ended; it was stopped");
    else if (end.signal != 0) Report(s, "kelvane was killed by " + Plat().SignalText(end.signal));
    else Report(s, "kelvane was ended");  // where the host tells no signal
    return false;
  }
  int code = end.code;
  // A failed script's code is kelvane's: it stays visible here.
  if (code != 0) Report(s, "kelvane ended with exit code " + std::to_string(code));
  return code == 0;
}

RunLog* g_service_log = nullptr;
std::string g_service_line;

// The service operations' log lines go into the run's log.
void ServiceLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_service_line += text;
  size_t end;
  while ((end = g_service_line.find('\n')) != std::string::npos) {
    if (g_service_log) LogLine(g_service_log, "frontend: service: " + g_service_line.substr(0, end));
    g_service_line.erase(0, end + 1);
  }
}

// kelvane restarts the service it stopped only after a success; after a
// failure the product is given back here as it was before the run (also
// when kelvane died before it said it stopped the service), once the files
// are back.
std::string StartServiceAgain(Session* s) {
  RunRecord record = s->run.machine.record;
  std::string service = Variable(s, "SERVICENAME");
  if (s->outcome.service_stopped && !service.empty() && !(record.service == service && record.service_ran)) {
    record.service = service;
    record.lock = Variable(s, "LOCKNAMEFORMAT");
    record.service_ran = true;
  }
  if (!record.service_ran && !record.application_ran) return std::string();
  ScreenFlush(&s->screen);  // not to be copied into the service manager's process
  g_service_log = &s->log;
  SetServiceLogHook(ServiceLog);
  std::string said = RunMachineProductBack(record);
  SetServiceLogHook(nullptr);
  g_service_log = nullptr;
  return said;
}

std::string ScriptsNotUndone(Session* s) {
  int ran = s->outcome.scripts_ran;
  if (ran == 0) return std::string();
  return " Not undone: what the patch's scripts did (" + Counted(ran, "script", "scripts") + " ran).";
}

// kelvane's whole group ended; false when something of it is still there.
bool EndGroup(Session* s) {
  bool gone = Plat().ChildEndGroup(s->child, kGroupEndMs);
  Plat().ChildEnded(s->child, &s->end);
  return gone;
}

// After a failure or a cancellation: the whole run ended, everything put
// back, the service started again. The exit code tells the outcome.
int Undo(Session* s) {
  bool cancelled = s->outcome.cancelled != 0 || s->outcome.cancelled_at_question;
  if (!EndGroup(s)) Report(s, "some processes of kelvane's group did not end");
  if (!s->run.begun) {
    std::string service = StartServiceAgain(s);
    if (s->outcome.extracted > 0) {
      Conclude(s, std::string("The installation ") + (cancelled ? "was cancelled" : "failed") +
                      " and was not undone: " + Counted(s->outcome.extracted, "file was", "files were") +
                      " extracted without a transaction" + service + "." + ScriptsNotUndone(s));
      return kExitNotUndone;
    }
    Conclude(s, std::string("The installation ") + (cancelled ? "was cancelled" : "failed") +
                    " before it changed anything" + service + "." + ScriptsNotUndone(s));
    return cancelled ? kExitCancelled : kExitUndone;
  }
  StagingRemove(&s->staging);
  TransactionOutcome outcome = RunTransactionRollback(&s->run, true);
  for (const std::string& left : outcome.left)
    if (left != s->run.txn.wal_dir) Note(s, "left in place, as something else is in it: " + HostPath(left));
  if (!outcome.wal_left.empty())
    Report(s, LeftBehind(HostPath(s->run.txn.install_dir), HostPath(outcome.wal_left)));
  std::string service = StartServiceAgain(s);
  if (outcome.complete) RunTransactionEnd(&s->run);
  if (!s->run.record_left.empty()) Report(s, s->run.record_left);
  std::string opening = std::string("The installation ") + (cancelled ? "was cancelled and" : "failed and");
  if (outcome.complete) {
    Conclude(s, opening + (cancelled ? " undone: " : " was undone: ") + RollbackCounts(outcome) + service + "." +
                    ScriptsNotUndone(s));
    return cancelled ? kExitCancelled : kExitUndone;
  }
  const std::string& dir = HostPath(s->run.txn.install_dir);
  Conclude(s, opening + " could not be undone: " + RollbackCounts(outcome) + service + "." + ScriptsNotUndone(s) +
                  "\nNot put back:\n" + RollbackFailures(outcome) + "The journal stays in " +
                  PathHostJoined(dir, kTransactionDirName) + "; once the cause is put right, run: kelvane-frontend --recover " + dir);
  return kExitNotUndone;
}

// REINSTALL=no on an installed patch: kelvane stopped before it changed
// anything; the transaction it began holds nothing of its own.
int NothingToDo(Session* s) {
  EndGroup(s);
  if (!s->run.begun) return kExitNothingToDo;
  StagingRemove(&s->staging);
  TransactionOutcome outcome = RunTransactionRollback(&s->run);
  if (!outcome.wal_left.empty())
    Report(s, LeftBehind(HostPath(s->run.txn.install_dir), HostPath(outcome.wal_left)));
  if (outcome.complete) return kExitNothingToDo;
  Report(s, "the run's transaction could not be closed: " + RollbackFailures(outcome));
  return kExitNotUndone;
}

void SayKeptLocal(Session* s) {
  if (s->kept_local.empty()) return;
  std::string text = "Changed since they were installed, " +
                     Counted(static_cast<int>(s->kept_local.size()), "file is", "files are") +
                     " kept beside the new ones:";
  for (const LocalCopy& kept : s->kept_local) text += "\n  " + kept.copy;
  Conclude(s, text);
}

// What the run installed, recorded beside the manifest in the transaction.
bool RecordInstalled(Session* s) {
  std::string dir = InstallDir(s), note, error;
  if (dir.empty()) return true;
  while (dir.size() > 1 && dir.back() == kHostPathSeparator) dir.pop_back();
  std::string patch = RunPatchName(s->options->spec, Variable(s, "PATCHNAME"), &error);
  std::string manifest = error.empty() ? RunManifestPath(s->options->spec, dir, &error) : std::string();
  if (error.empty() && RecordRun(&s->run, dir, manifest, patch, s->written, &note, &error, &s->signed_patch.staged)) {
    if (!note.empty()) Note(s, note);
    return true;
  }
  Report(s, "the installed files cannot be recorded: " + error);
  return false;
}

// kelvane never says that the catalog could not be written: after a
// success it is looked at, and a run it does not record ends with a warning
// that says how to find the installation without it.
int CatalogChecked(Session* s) {
  if (!s->catalog_updated || !MachineCatalogChanges(Variable(s, "LOCALONLY"))) return kExitSucceeded;
  MachineProduct product;
  std::string catalog = MachineCatalog();
  if (catalog.empty() || !MachineProductFromSpec(s->options->spec, &product)) return kExitSucceeded;
  std::string why = MachineCatalogNotWritten(catalog, product.name, s->manifest, s->catalog_said);
  if (why.empty()) return kExitSucceeded;
  std::string dir = InstallDir(s);
  Report(s, "warning: the installation succeeded, but the machine's catalog " + catalog + " does not record it: " +
                why + ". Tools that find an installation by its product's name will not find this one; name its "
                "directory instead (kelvane-query " + dir + ", kelvane-remove " + dir + " PATCH)");
  return kExitWarnings;
}

int Commit(Session* s) {
  if (!RecordInstalled(s)) return Undo(s);
  if (!s->run.begun) {
    SayKeptLocal(s);
    return kExitSucceeded;
  }
  StagingRemove(&s->staging);
  std::string error;
  if (RunTransactionCommit(&s->run, &error)) {
    Note(s, "transaction committed");
    if (!s->run.left_behind.empty())
      Report(s, "the installation is complete; " +
                    LeftBehind(HostPath(s->run.txn.install_dir), s->run.left_behind));
    if (!s->run.record_left.empty()) Report(s, "the installation is complete; " + s->run.record_left);
    SayKeptLocal(s);
    return kExitSucceeded;
  }
  Report(s, "the installation could not be made durable: " + error);
  return Undo(s);
}

// kelvane ended by itself and unsuccessfully: why, among the messages.
void ShowReasons(Session* s) {
  const Outcome& outcome = s->outcome;
  if (outcome.refused || outcome.stopped || outcome.cancelled || s->end.killed) return;
  if (s->end.code == 0) return;
  for (const std::string& line : ExplainFailure(s->explain)) {
    ScreenShow(&s->screen, line + "\n");
    LogLine(&s->log, "frontend: " + line);
  }
}

// kelvane said it succeeded; a file its plan extracts that it never asked
// for would be missing under a manifest that records it.
bool AllPlannedExtracted(Session* s) {
  std::vector<std::string> missing = TallyMissing(s->tally);
  if (missing.empty()) return true;
  std::string listed;
  for (size_t i = 0; i < missing.size() && i < 5; ++i) listed += (i ? ", " : "") + missing[i];
  if (missing.size() > 5) listed += ", ...";
  Report(s, "kelvane did not ask for " + Counted(static_cast<int>(missing.size()), "file", "files") +
                " that the plan of this run extracts (" + listed + "); the installation is not complete");
  return false;
}

}  // namespace

int Finish(Session* s) {
  bool succeeded = KelvaneSucceeded(s);
  if (!succeeded) ShowReasons(s);
  if (succeeded) CarryOutExtractions(s);  // asked for with no SYNC after them
  const Outcome& outcome = s->outcome;
  if (outcome.extract_failures > 0)
    Report(s, std::to_string(outcome.extract_failures) + " package file(s) could not be extracted");
  if (outcome.journal_failures > 0)
    Report(s, std::to_string(outcome.journal_failures) + " replaced file(s) could not be kept in the journal");
  succeeded = succeeded && !outcome.stopped && outcome.extract_failures == 0 && outcome.journal_failures == 0;
  if (succeeded) succeeded = AllPlannedExtracted(s);
  ScreenWipeProgress(&s->screen);
  // From here on nothing may cut the commit or the undo short; a signal that
  // came after kelvane's end still cancels.
  Plat().CancelRequestsHold();
  if (succeeded && CancelRequest()) {
    s->outcome.cancelled = CancelRequest();
    Report(s, "cancelled by " + Plat().SignalText(s->outcome.cancelled));
    succeeded = false;
  }
  std::string ended = ProgressEnd(&s->progress);
  if (!ended.empty()) LogLine(&s->log, "frontend: " + ended);
  int code = outcome.refused_code;
  if (succeeded) code = Commit(s);
  else if (outcome.nothing_to_do) code = NothingToDo(s);
  else if (!outcome.refused) code = Undo(s);
  else EndGroup(s);  // refused before any change: nothing to undo
  if (succeeded && code == kExitSucceeded) code = CatalogChecked(s);
  if (outcome.extracted > 0) LogLine(&s->log, "frontend: " + std::to_string(outcome.extracted) + " file(s) extracted");
  if (!s->log.file && !s->unlogged.empty()) {
    fputs(s->unlogged.c_str(), stderr);
    fflush(stderr);
  }
  LogLine(&s->log, "frontend: finished " + TimeNow() + ", exit code " + std::to_string(code));
  TranscriptLine(&s->transcript, '#', "exit code " + std::to_string(code));
  return code;
}

}  // namespace frontend_session
