// One run: kelvane as a child, its output read line by line, every tag handled
// in the order it arrives. Answers go back on kelvane's standard input; its
// standard error is passed through and kept in the run's log.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "backups_ahead.h"
#include "check.h"
#include "common/package.h"
#include "common/record.h"
#include "common/recovery.h"
#include "common/run_transaction.h"
#include "common/screen.h"
#include "common/staging.h"
#include "destinations.h"
#include "explain.h"
#include "extractions.h"
#include "folders.h"
#include "frontend_tool.h"
#include "lines.h"
#include "log/log.h"
#include "plan.h"
#include "platform/path.h"
#include "product/control.h"
#include "progress.h"
#include "tag.h"
#include "verify.h"

namespace {

// What is kept of kelvane's diagnostic log while no log file holds it.
const size_t kUnloggedLimit = 1u << 20;
// How long a kelvane that closed its output may take to end by itself.
const long kClosedOutputGraceMs = 1000;
// How long the rest of a killed group may take to be gone.
const int kGroupEndMs = 3000;

// The first cancel request (Ctrl-C, SIGTERM, SIGHUP), 0 before one came.
volatile sig_atomic_t g_cancel_request = 0;

void OnCancelRequest(int request) {
  if (!g_cancel_request) g_cancel_request = request;
}

int CancelRequest() { return g_cancel_request; }

// kelvane's output on its way to whole lines.
struct Incoming {
  std::string out;  // standard output not yet a whole line
  std::string err;  // the same for standard error, for the log
  bool out_open = true;
  bool err_open = true;
  int64_t out_closed_at = 0;  // MonotonicMilliseconds
  bool answered = false;      // an answer went to kelvane since the last wait
};

// A MESSAGE or VERBOSEMESSAGE that spans lines, while it lasts.
struct OpenMessage {
  bool open = false;
  bool verbose = false;
  std::string text;
};

// Where the run's log goes: kelvane proposes a place (SETLOGFILE), then asks
// for it (GETLOGFILE and its GETVAR).
struct LogChoice {
  std::string proposed;  // the SETLOGFILE location
  bool have_proposed = false;
  std::string variable;  // set by GETLOGFILE: its GETVAR settles the log
};

// An extraction asked for: carried out with the others of its group at the
// next SYNC, recorded in the transaction as one batch.
struct Extraction {
  std::string source;       // the package file as kelvane names it
  std::string destination;  // a host path
  bool outside = false;     // an absolute destination outside the installation
};

// What the run comes to.
struct Outcome {
  bool refused = false;  // before any change (the lock file held by another run): kelvane stopped
  int refused_code = kExitRefused;
  bool stopped = false;  // the front end ended kelvane on a failure of its own
  bool killed_for_closed_output = false;
  int cancelled = 0;  // the signal that cancelled the run
  bool service_stopped = false;  // kelvane set RESTARTSERVICE=y
  int scripts_ran = 0;
  int extracted = 0;
  int extract_failures = 0;
  int journal_failures = 0;
  bool cancelled_at_question = false;  // the input ended or the person said no
  bool nothing_to_do = false;  // REINSTALL=no and the patch is installed
};

struct Session {
  const FrontEndOptions* options = nullptr;
  std::map<std::string, std::string> variables;
  ChildHandle child = nullptr;  // kelvane
  ChildEnd end;                 // how it ended, once it has
  bool input_lost = false;      // an answer could not be written: kelvane no longer reads
  Incoming incoming;
  OpenMessage message;
  LogChoice log_choice;
  std::vector<InstallLock> locks;
  std::vector<Extraction> pending;
  // An archive announced since the last SYNC: kelvane writes it once the
  // SYNC is answered, after the extractions asked for before it.
  std::string archive_announced;
  RunTransaction undo;
  Screen screen;
  RunLog log;
  Transcript transcript;
  Outcome outcome;
  RunProgress progress;
  bool manifest_announced = false;  // its SYNC is the last wait before the product is stopped
  std::string manifest;  // its path as kelvane named it: what the catalog's entry will hold
  bool catalog_updated = false;  // kelvane logged its update of the catalog
  std::string catalog_said;      // and what it logged of the catalog after that
  bool confirmed = false;
  Explanation explain;
  Folders folders;
  Staging staging;
  SignedPatch signed_patch;
  std::vector<std::string> written;  // the files extracted below the installation directory
  // The record of what was installed before this run, and the files changed
  // since, kept beside themselves unless the person said no.
  InstalledFiles record;
  LocalVerdicts local_verdicts;  // of the check before the stop
  bool keep_local = true;
  std::vector<LocalCopy> kept_local;
  ExtractionTally tally;  // what the plan says kelvane asks for, and what was done
  // kelvane's diagnostic lines while no log file holds them: shown at the
  // end of a run that never got one, so that nothing of them is lost.
  std::string unlogged;
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string HostPath(const std::string& windows_path) { return FrontEndHostPath(windows_path); }

// The front end's own findings: in the log always, on standard error when
// they are failures or --verbose asks for them.
void Note(Session* s, const std::string& text) {
  LogLine(&s->log, "frontend: " + text);
  if (s->options->verbose) {
    ScreenWipeProgress(&s->screen);
    fprintf(stderr, "kelvane-frontend: %s\n", text.c_str());
  }
}

void Report(Session* s, const std::string& text) {
  LogLine(&s->log, "frontend: " + text);
  LogFlush(&s->log);
  ScreenWipeProgress(&s->screen);
  fprintf(stderr, "kelvane-frontend: %s\n", text.c_str());
}

// The installation directory as kelvane last set it, as a host path.
std::string InstallDir(Session* s) {
  auto found = s->variables.find("INSTALLDIR");
  return found == s->variables.end() ? std::string() : HostPath(found->second);
}

void SettleLog(Session* s, const std::string& path) {
  bool outside = false;
  std::string error;
  if (!DestinationAllowed(InstallDir(s), path, &outside, &error))
    Report(s, "cannot write the log file " + path + ": " + error);
  else if (!LogSettle(&s->log, path))
    Report(s, "cannot write the log file " + path + ": " + Plat().ErrorText(errno));
}

// What the person is told of the run's end: on the screen and in the log.
void Conclude(Session* s, const std::string& text) {
  ScreenShow(&s->screen, (s->screen.open_line.empty() ? "" : "\n") + text + "\n");
  ScreenFlush(&s->screen);
  LogLine(&s->log, "frontend: " + text);
  LogFlush(&s->log);
}

// A failure that dooms the run: kelvane (its whole group) is ended at once,
// told nothing more, and the run is undone.
void Stop(Session* s) {
  if (s->outcome.stopped) return;
  s->outcome.stopped = true;
  Plat().ChildKill(s->child);
}

// --- the dialogue ---

void Cancel(Session* s) {
  s->outcome.cancelled = CancelRequest();
  Report(s, "cancelled by " + Plat().SignalText(s->outcome.cancelled) + "; kelvane and its scripts are stopped");
  Stop(s);
}

// The end of input at a question (Ctrl-D) is no answer: the run is
// cancelled before anything changes. A signal is Cancel's.
void CancelAtQuestion(Session* s, const std::string& why) {
  if (CancelRequest() || s->outcome.stopped) return;
  s->outcome.cancelled_at_question = true;
  Report(s, "cancelled: " + why + "; kelvane is stopped");
  Stop(s);
}

void InputEnded(Session* s) { CancelAtQuestion(s, "the input ended at a question"); }

void Answer(Session* s, const std::string& question, const std::string& value) {
  TranscriptLine(&s->transcript, '<', value);
  if (s->input_lost) return;
  std::string line = value + "\n";
  s->incoming.answered = true;
  errno = 0;
  if (Plat().ChildWrite(s->child, line.data(), line.size())) return;
  int error = errno;
  s->input_lost = true;
  // Its input closed: kelvane reads no more, and its end tells the rest.
  if (error == EPIPE || error == 0) {
    Report(s, "kelvane ended before it read the answer to " + question);
    return;
  }
  // kelvane would wait for the answer for ever, and the front end for kelvane.
  Report(s, "cannot give kelvane the answer to " + question + ": " + Plat().ErrorText(error));
  Stop(s);
}

std::string Variable(Session* s, const std::string& name, bool* set = nullptr) {
  auto found = s->variables.find(name);
  if (set) *set = found != s->variables.end();
  return found == s->variables.end() ? std::string() : found->second;
}

void HandleInputDir(Session* s, const Tag& tag) {
  std::string name = TagAttribute(tag, "var");
  if (!s->options->interactive) {
    Note(s, "INPUTDIR " + name + " keeps '" + Variable(s, name) + "'");
    return;
  }
  std::string proposal = TagAttribute(tag, "default");
  std::string label = TagAttribute(tag, "label");
  std::string answer;
  std::string prompt = (label.empty() ? name : label) + (proposal.empty() ? "" : " [" + proposal + "]") + ": ";
  if (!ScreenAsk(&s->screen, prompt, &answer)) {
    InputEnded(s);
    return;
  }
  if (answer.empty()) answer = proposal;
  // kelvane takes this answer as it is: a relative one would be taken from
  // kelvane's own directory, the package.
  else if (!PathIsAbsolute(answer.c_str())) answer = AbsolutePath(answer);
  s->variables[name] = answer;
  Note(s, "INPUTDIR " + name + " = '" + answer + "'");
}

std::vector<std::string> SplitChoices(const std::string& text) {
  std::vector<std::string> choices;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(':', start);
    std::string choice = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!choice.empty()) choices.push_back(choice);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return choices;
}

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The choice an answer names, whole or by its first letter; empty for none.
std::string ChoiceNamed(const std::vector<std::string>& choices, const std::string& answer) {
  for (const std::string& choice : choices) {
    if (SameLetters(answer, choice) || (answer.size() == 1 && SameLetters(answer, choice.substr(0, 1))))
      return choice;
  }
  return std::string();
}

// Asks until the answer names a choice; an empty answer or the end of input
// takes the preset.
std::string AskChoice(Session* s, const std::string& prompt, const std::vector<std::string>& choices,
                      const std::string& listed, const std::string& preset) {
  for (;;) {
    std::string answer;
    if (!ScreenAsk(&s->screen, prompt, &answer)) {
      InputEnded(s);
      return preset;
    }
    if (answer.empty()) return preset;
    std::string chosen = ChoiceNamed(choices, answer);
    if (!chosen.empty()) return chosen;
    ScreenShow(&s->screen, "Please answer " + listed + ".\n");
  }
}

void HandleInputChoice(Session* s, const Tag& tag) {
  std::string name = TagAttribute(tag, "var");
  if (!s->options->interactive) {
    Note(s, "INPUTCHOICE " + name + " keeps '" + Variable(s, name) + "'");
    return;
  }
  std::vector<std::string> choices = SplitChoices(TagAttribute(tag, "choices"));
  if (choices.empty()) choices = {"Yes", "No"};
  bool set = false;
  std::string current = Variable(s, name, &set);
  std::string preset = set && !current.empty() ? current : choices[0];
  std::string listed;
  for (const std::string& choice : choices) listed += (listed.empty() ? "" : "/") + choice;
  std::string prompt = TagAttribute(tag, "label") + " (" + listed + ") [" + preset + "]: ";
  std::string chosen = AskChoice(s, prompt, choices, listed, preset);
  s->variables[name] = chosen;
  Note(s, "INPUTCHOICE " + name + " = '" + chosen + "'");
}

// A new phase of the plan: the one that ended goes into the log with its
// time, the new one onto the progress line.
void PhaseChanged(Session* s, const std::string& ended) {
  if (!ended.empty()) LogLine(&s->log, "frontend: " + ended);
  if (!s->progress.changed) return;
  s->progress.changed = false;
  if (!s->progress.phase.empty()) ScreenProgress(&s->screen, ProgressLine(s->progress));
}

// Within a transaction a failed extraction ends the run; without one the
// other files are still extracted, as before transactions. count: how many
// package files the failure keeps from being extracted.
void ExtractFailed(Session* s, const std::string& text, int count = 1) {
  s->outcome.extract_failures += count;
  Report(s, text);
  if (s->undo.begun) Stop(s);
}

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

bool ExtractOne(Session* s, const Extraction& extraction) {
  const std::string& destination = extraction.destination;
  std::string error;
  bool folder_known = FoldersHold(s->folders, destination);
  if (s->undo.begun && !extraction.outside && !folder_known &&
      !RunTransactionMakeDirs(&s->undo, destination, &error)) {
    ExtractFailed(s, "cannot extract " + extraction.source + " to " + destination + ": " + error);
    return false;
  }
  // In a transaction the commit makes every file durable in one pass.
  std::string from = FrontEndJoin(s->options->package, HostPath(extraction.source));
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
  if (taken != kStagingTaken && !CopyFileReplacing(from, destination, &error, !s->undo.begun, !folder_known)) {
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

// The extractions asked for since the last SYNC: recorded together (one
// durable append), then copied.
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
  if (s->keep_local && !KeepLocalChanges(&s->undo, InstallDir(s), s->record, destinations, &s->kept_local, &kept_error,
                                         &s->local_verdicts)) {
    ExtractFailed(s, "cannot keep a locally changed file: " + kept_error);
    return;
  }
  for (size_t i = kept_before; i < s->kept_local.size(); ++i)
    LogLine(&s->log, "frontend: kept the locally changed " + s->kept_local[i].path + " as " + s->kept_local[i].copy);
  if (s->undo.begun && !destinations.empty()) {
    std::string error;
    if (!RunTransactionRecord(&s->undo, destinations, &error)) {
      ExtractFailed(s, "cannot extract " + std::to_string(group.size()) + " package file(s): " + error,
                    static_cast<int>(group.size()));
      return;
    }
  }
  for (const Extraction& extraction : group)
    if (!ExtractOne(s, extraction) && s->outcome.stopped) return;
}

// At a SYNC: the extractions asked for, then the archive announced, whose
// writing starts once kelvane has its answer.
void WorkOffRequests(Session* s) {
  CarryOutExtractions(s);
  if (!s->archive_announced.empty()) PhaseChanged(s, ProgressJournal(&s->progress, s->archive_announced));
  s->archive_announced.clear();
}

// Where the journal keeps a copy of path: below dir at its full path, with a
// number added when an earlier copy is there.
std::string JournalCopyPath(const std::string& dir, const std::string& path) {
  std::string below = FrontEndJoin(dir, FrontEndJournalName(path));
  std::string copy = below;
  for (int n = 1; Plat().PathKindNoFollow(copy.c_str()) != kPathMissing; ++n) copy = below + "." + std::to_string(n);
  return copy;
}

void JournalFailed(Session* s, const std::string& text) {
  ++s->outcome.journal_failures;
  Report(s, text);
  Stop(s);
}

// kelvane replaces the file by renaming a new one over it once the SYNC that
// follows is answered: the link the transaction keeps holds the old bytes.
bool RecordJournalFile(Session* s, const std::string& path) {
  std::string error;
  if (RunTransactionMakeDirs(&s->undo, path, &error) && RunTransactionRecord(&s->undo, {path}, &error)) return true;
  JournalFailed(s, "cannot record " + path + " in the transaction: " + error);
  return false;
}

void HandleJournal(Session* s, const Tag& tag) {
  std::string path = HostPath(TagAttribute(tag, "file"));
  if (!s->manifest_announced) s->manifest = TagAttribute(tag, "file");
  s->manifest_announced = true;
  s->archive_announced = path;
  if (s->undo.begun && !RecordJournalFile(s, path)) return;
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

// A patch that is installed already would only have its files extracted
// again: asked in an interactive run, done again only with REINSTALL=yes
// otherwise. False when the run ends here.
bool ReinstallGoesOn(Session* s, const InstallPlan& plan) {
  std::string said = plan.patch + " is already installed; its files will be extracted again";
  bool set = false;
  std::string reinstall = Variable(s, kFrontEndVariables[0], &set);
  bool again = false;
  if (set && !reinstall.empty()) {
    again = AnswerIsYes(reinstall);
    if (again) Conclude(s, said + ".");
  } else if (s->options->interactive && !s->options->yes) {
    ScreenShow(&s->screen, said + ".\n");
    again = AskChoice(s, "Install " + plan.patch + " again? (Yes/No) [No]: ", {"Yes", "No"}, "Yes/No", "No") == "Yes";
    if (s->outcome.stopped) return false;
  }
  if (again) return true;
  Conclude(s, plan.patch + " is already installed; nothing was changed.");
  s->outcome.nothing_to_do = true;
  Stop(s);
  return false;
}

void Refuse(Session* s, int code);

// Extractions that the run would refuse once the product is stopped: the
// run is refused now, with the transaction it began put back.
void RefuseBeforeStop(Session* s, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) Report(s, problem);
  Report(s, "this run is refused before the product is stopped");
  StagingRemove(&s->staging);
  if (s->undo.begun) RunTransactionRollback(&s->undo);
  Refuse(s, kExitRefused);
}

// A plan with problems: the run would fail (some only once the product is
// stopped, a backup whose recorded file is gone). The person decides.
void AskDespiteProblems(Session* s, const InstallPlan& plan) {
  std::string text = "\nThe plan of this run found:\n";
  for (const std::string& problem : plan.problems) text += "  " + problem + "\n";
  ScreenShow(&s->screen, text);
  std::string chosen = AskChoice(s, "Go on anyway? (Yes/No) [No]: ", {"Yes", "No"}, "Yes/No", "No");
  if (chosen != "Yes") CancelAtQuestion(s, "the installation was not confirmed");
}

// Before the answer that lets kelvane stop the product: the product as it
// is, and the catalog's entry the run may change, in the journal and the
// run's record, so that any rollback gives them back.
void NoteTheMachine(Session* s) {
  if (!s->undo.begun) return;
  MachineProduct product;
  std::string error;
  if (!MachineProductFromSpec(s->options->spec, &product)) return;  // kelvane read it; it cannot have changed
  bool ok = RunMachineNoteProduct(&s->undo.machine, &s->undo.txn, product, &error);
  if (ok && MachineCatalogChanges(Variable(s, "LOCALONLY")) && !s->manifest.empty())
    ok = RunMachineNoteCatalog(&s->undo.machine, product.name, s->manifest, &error);
  if (!ok) JournalFailed(s, "cannot note the product before it is stopped: " + error);
  else if (!s->undo.machine.kept) Note(s, "no record of the run beside the catalog: " + s->undo.machine.problem);
}

// Files changed since they were installed, which the run would replace:
// listed, and in an interactive run the person says whether their changes
// are kept beside them (NAME.kelvane-local); otherwise they are.
void LocalChangesBeforeStop(Session* s, const InstallPlan& plan) {
  std::string problem;
  s->record = RecordOf(HostPath(plan.manifest_path), &problem);
  if (!problem.empty()) Note(s, problem + "; no file is taken as changed locally");
  std::vector<std::string> changed = LocallyModified(InstallDir(s), s->record, PlanReplaced(plan), &s->local_verdicts);
  for (const std::string& path : changed) Note(s, "changed since it was installed: " + path);
  if (changed.empty() || !s->options->interactive || s->options->yes) return;
  std::string text = "\nChanged since they were installed, and replaced by this run:\n";
  for (const std::string& path : changed) text += "  " + path + "\n";
  ScreenShow(&s->screen, text);
  s->keep_local = AskChoice(s, "Keep the changed files beside the new ones as NAME.kelvane-local? (Yes/No) [Yes]: ",
                            {"Yes", "No"}, "Yes/No", "Yes") == "Yes";
  Note(s, std::string("changed files ") + (s->keep_local ? "are kept as NAME.kelvane-local" : "are replaced, not kept"));
}

// The SYNC of the manifest's journal is kelvane's last wait before it stops
// the product. The plan of what follows is made here: for the progress
// line, for a patch installed already, and for the person's word in an
// interactive run. A plan that cannot be made leaves the run to kelvane,
// which then says why it refuses.
void ConfirmBeforeStop(Session* s) {
  s->confirmed = true;
  InstallPlan plan;
  std::string error;
  if (!PlanMake(s->options->spec, s->options->package, s->variables, true, false, &plan, &error)) {
    Note(s, "no plan of the run: " + error);
    return;
  }
  std::vector<std::string> extraction = ExtractionProblems(plan);
  if (!extraction.empty()) {
    RefuseBeforeStop(s, extraction);
    return;
  }
  if (!RecordPlannedArchives(&s->undo, plan, &error)) {
    JournalFailed(s, "cannot record the backup archives in the transaction: " + error);
    return;
  }
  LocalChangesBeforeStop(s, plan);
  if (s->outcome.stopped) return;
  if (!plan.problems.empty()) {
    for (const std::string& problem : plan.problems) Note(s, "the plan of the run found: " + problem);
    if (s->options->interactive && !s->options->yes) AskDespiteProblems(s, plan);
    return;
  }
  ProgressBegin(&s->progress, plan);
  TallyPlan(&s->tally, plan);
  LogLine(&s->log, "frontend: plan: " + std::to_string(plan.files_total) + " file(s), " +
                       std::to_string(plan.bytes_total) + " byte(s) to extract and archive");
  if (plan.already_installed && !ReinstallGoesOn(s, plan)) return;
  if (!s->options->interactive || s->options->yes) return;
  ScreenShow(&s->screen, "\n" + PlanSummary(plan));
  std::string chosen = AskChoice(s, "Go on? (Yes/No) [Yes]: ", {"Yes", "No"}, "Yes/No", "Yes");
  if (chosen == "No") CancelAtQuestion(s, "the installation was not confirmed");
}

void Refuse(Session* s, int code) {
  s->outcome.refused = true;
  s->outcome.refused_code = code;
  Plat().ChildKill(s->child);
}

// The installation directory as kelvane set it, else the lock file's.
std::string InstallDirectory(Session* s, const std::string& lock_path) {
  std::string dir = HostPath(Variable(s, "INSTALLDIR"));
  while (dir.size() > 1 && dir.back() == kHostPathSeparator && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  if (FrontEndPathIsAbsolute(dir)) return dir;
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
  std::string journal = HostPath(s->undo.txn.journal_dir);
  std::string error;
  // The copies are hashed as they are written, while the staging goes on.
  bool check = s->signed_patch.in_force;
  StagedHasher hasher(check ? StagedHashThreads() : 0);
  std::function<void(const std::string&, const std::string&)> hash;
  if (check) hash = [&](const std::string& source, const std::string& staged) { hasher.Add(source, staged); };
  if (StagingFill(&s->staging, HostPath(s->undo.txn.install_dir), journal, s->options->package, sources, &error, hash)) {
    Note(s, "staged " + Counted(static_cast<int>(s->staging.files.size()), "package file", "package files") + " in " +
                s->staging.dir);
    std::map<std::string, std::string> digests, errors;
    hasher.Finish(&digests, &errors, &s->signed_patch.staged);
    if (!check || VerifyStaged(&s->signed_patch, digests, errors)) return;
    for (const VerifyFinding& finding : s->signed_patch.findings) Report(s, "error: " + finding.where + ": " + finding.what);
    Report(s, Counted(s->signed_patch.Errors(), "staged package file does", "staged package files do") +
                  " not match " + s->signed_patch.list_path + "; this run is refused before anything is stopped");
    StagingRemove(&s->staging);
    RunTransactionRollback(&s->undo);
    Refuse(s, kExitRefused);
    return;
  }
  Report(s, "cannot stage the package files in " + StagingDir(journal) + ": " + error +
                "; this run is refused before anything is stopped");
  RunTransactionRollback(&s->undo);
  Refuse(s, kExitRefused);
}

// Under the lock: an earlier run's journal is rolled back (a later rollback
// of it would undo this run's work too), then this run's transaction
// begins, before kelvane announces its first change.
void StartTransaction(Session* s, const std::string& lock_path) {
  if (s->undo.begun) return;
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
  if (RunTransactionBegin(&s->undo, dir, "kelvane-frontend", processes, &error)) {
    Note(s, "transaction begun in " + FrontEndJoin(dir, kTransactionDirName));
    StageTheFiles(s);
    return;
  }
  if (s->undo.begun) {
    JournalFailed(s, "cannot note the run in its journal: " + error);
    return;
  }
  Report(s, "cannot keep a transaction in " + dir + ": " + error + "; this run is refused");
  Refuse(s, kExitRefused);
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

void HandleBegin(Session* s, const Tag& tag) {
  std::string text = TagAttribute(tag, "title") + "\n";
  std::string copyright = TagAttribute(tag, "copyright");
  if (!copyright.empty()) text += copyright + "\n";
  ScreenShow(&s->screen, text + "\n");
  LogLine(&s->log, "== " + TagAttribute(tag, "title") + " ==");
}

// The front end settles the log: the person's choice, else kelvane's
// proposal, in the host's spelling: kelvane only shows the answer.
void AnswerLogFile(Session* s, const std::string& name) {
  bool set = false;
  std::string value = Variable(s, name, &set);
  if (!set && s->log_choice.have_proposed) value = HostPath(s->log_choice.proposed);
  s->log_choice.variable.clear();
  s->variables[name] = value;  // asked again, it gets the same answer
  Answer(s, name, value);
  SettleLog(s, HostPath(value));
}

void HandleGetVar(Session* s, const Tag& tag) {
  const std::string& name = tag.text;
  if (!s->log_choice.variable.empty() && name == s->log_choice.variable) {
    AnswerLogFile(s, name);
    return;
  }
  Answer(s, name, Variable(s, name));
}

void HandleSetVar(Session* s, const Tag& tag) {
  s->variables[TagAttribute(tag, "var")] = TagAttribute(tag, "value");
  // Only kelvane's own word counts: a --set of it stops nothing.
  if (TagAttribute(tag, "var") == "RESTARTSERVICE") {
    s->outcome.service_stopped = TagAttribute(tag, "value") == "y";
    std::string error;
    if (s->outcome.service_stopped && s->undo.begun &&
        !RunMachineServiceStopped(&s->undo.machine, &s->undo.txn, Variable(s, "SERVICENAME"), &error))
      JournalFailed(s, "cannot note the stopped service: " + error);
  }
  LogLine(&s->log, "frontend: " + TagAttribute(tag, "var") + " = '" + TagAttribute(tag, "value") + "'");
}

void HandleSetLogFile(Session* s, const Tag& tag) {
  s->log_choice.proposed = TagAttribute(tag, "location");
  s->log_choice.have_proposed = true;
}

void HandleGetLogFile(Session* s, const Tag& tag) {
  s->log_choice.variable = TagHasAttribute(tag, "var") ? TagAttribute(tag, "var") : "logfile";
}

void ShowMessage(Session* s, bool verbose, const std::string& text) {
  ExplainMessage(&s->explain, text);
  LogWrite(&s->log, text);
  LogFlush(&s->log);
  if (!verbose || s->options->verbose) ScreenShow(&s->screen, text);
}

void PassThrough(Session* s, const std::string& line) {
  ScreenShow(&s->screen, line + "\n");
  LogLine(&s->log, line);
}

void HandleUnreadableTag(Session* s, const std::string& line) {
  Report(s, "cannot read the tag: " + line);
  // Never leave kelvane waiting on a question.
  if (StartsWith(line, "<SYNC")) {
    WorkOffRequests(s);
    if (!s->outcome.stopped) Answer(s, "SYNC", "OK");
  }
  if (StartsWith(line, "<GETVAR")) Answer(s, "GETVAR", "");
  if (StartsWith(line, "<EXTRACTFILE")) {
    ++s->outcome.extract_failures;  // reported above
    if (s->undo.begun) Stop(s);
  }
}

// What a tag that reads more than one way says may not be what kelvane
// meant: nothing of it is done, and kelvane is stopped.
void RefuseAmbiguousTag(Session* s, const std::string& line, const std::string& doubt) {
  Report(s, "refusing the tag " + line + ": it reads more than one way (" + doubt + "); this run is stopped");
  // Once the transaction holds changes, stopping rolls them back.
  if (s->undo.begun) Stop(s);
  else Refuse(s, kExitRefused);
}

void HandleTag(Session* s, const std::string& line) {
  Tag tag;
  std::string doubt;
  TagReading reading = TagRead(line, &tag, &doubt);
  if (reading == kTagAmbiguous) {
    RefuseAmbiguousTag(s, line, doubt);
    return;
  }
  if (reading != kTagRead) {
    HandleUnreadableTag(s, line);
    return;
  }
  const std::string& name = tag.name;
  if (name == "BEGIN") {
    HandleBegin(s, tag);
  } else if (name == "GETVAR") {
    HandleGetVar(s, tag);
  } else if (name == "SETVAR") {
    HandleSetVar(s, tag);
  } else if (name == "INPUTDIR") {
    HandleInputDir(s, tag);
  } else if (name == "INPUTCHOICE") {
    HandleInputChoice(s, tag);
  } else if (name == "EXTRACTFILE") {
    HandleExtractFile(s, tag, line);
  } else if (name == "SETLOGFILE") {
    HandleSetLogFile(s, tag);
  } else if (name == "GETLOGFILE") {
    HandleGetLogFile(s, tag);
  } else if (name == "JOURNAL") {
    HandleJournal(s, tag);
  } else if (name == "SETLOCKFILE") {
    HandleLockFile(s, tag);
  } else if (name == "SYNC") {
    // Journal copies are made as they arrive; the extractions now.
    WorkOffRequests(s);
    if (s->manifest_announced && !s->confirmed) NoteTheMachine(s);
    if (s->manifest_announced && !s->confirmed && !s->outcome.stopped) ConfirmBeforeStop(s);
    if (!s->outcome.stopped) Answer(s, "SYNC", "OK");
  }
}

// A line inside a message that spans lines: the message ends at "'>".
void ContinueMessage(Session* s, const std::string& line) {
  if (!EndsMessage(line)) {
    s->message.text += line + "\n";
    return;
  }
  s->message.text += line.substr(0, line.size() - 2);
  s->message.open = false;
  ShowMessage(s, s->message.verbose, s->message.text);
  s->message.text.clear();
}

// text follows a message's opening on its first line.
void BeginMessage(Session* s, bool verbose, const std::string& text) {
  if (EndsMessage(text)) {
    ShowMessage(s, verbose, text.substr(0, text.size() - 2));
    return;
  }
  s->message.open = true;
  s->message.verbose = verbose;
  s->message.text = text + "\n";
}

void HandleLine(Session* s, std::string line) {
  TranscriptLine(&s->transcript, '>', line);
  // A cancel that came while a line was handled (a question at the terminal)
  // holds for the lines read with it.
  if (CancelRequest() && !s->outcome.cancelled) Cancel(s);
  if (s->outcome.refused || s->outcome.stopped) return;  // kelvane is told nothing more
  if (s->message.open) {
    ContinueMessage(s, line);
    return;
  }
  // A script's output that did not end its line runs into the next tag.
  size_t tag_start = FindTag(line);
  if (tag_start == std::string::npos) {
    PassThrough(s, line);
    return;
  }
  if (tag_start > 0) {
    PassThrough(s, line.substr(0, tag_start));
    line.erase(0, tag_start);
  }
  bool verbose = false;
  size_t opening = MessageOpening(line, &verbose);
  if (opening > 0) {
    BeginMessage(s, verbose, line.substr(opening));
    return;
  }
  HandleTag(s, line);
}

// --- kelvane's streams ---

// The diagnostic log is for the person who investigates a run: it goes to
// the run's log file, and to the screen only with --verbose.
void ShowLogText(Session* s, const std::string& text) {
  if (text.empty()) return;
  if (!s->options->verbose) {
    if (!s->log.file && s->unlogged.size() + text.size() <= kUnloggedLimit) s->unlogged += text;
    return;
  }
  ScreenWipeProgress(&s->screen);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

void HandleErrorText(Session* s, const char* data, size_t size) {
  std::string& pending = s->incoming.err;
  pending.append(data, size);
  size_t start = 0;
  std::string line;
  // Shown a piece at a time, not a write per line; the progress line comes
  // after the lines before it.
  std::string shown;
  while (NextLine(pending, &start, &line)) {
    // Standard error is a text stream that ends the line as its platform
    // does: the line goes on without kelvane's own end.
    shown += line + "\n";
    LogLine(&s->log, "log: " + line);
    ExplainLogLine(&s->explain, line);
    if (StartsWith(line, "Updating global catalog: ")) s->catalog_updated = true;
    else if (s->catalog_updated && StartsWith(line, "Global catalog ")) s->catalog_said = line;
    if (StartsWith(line, "Executing script ")) {
      ++s->outcome.scripts_ran;
      size_t where = line.rfind(" in directory ");
      ShowLogText(s, shown);
      shown.clear();
      PhaseChanged(s, ProgressScript(&s->progress, line.substr(17, where == std::string::npos ? std::string::npos
                                                                                               : where - 17)));
    }
  }
  ShowLogText(s, shown);
  pending.erase(0, start);
}

void HandleOutputText(Session* s, const char* data, size_t size) {
  std::string& pending = s->incoming.out;
  pending.append(data, size);
  size_t start = 0;
  std::string line;
  while (NextLine(pending, &start, &line)) HandleLine(s, line);
  pending.erase(0, start);
  ScreenFlush(&s->screen);
}

// Reads what is there; false at the end of the stream.
bool ReadStream(Session* s, unsigned stream) {
  char buffer[65536];
  for (;;) {
    long n = Plat().ChildRead(s->child, stream, buffer, sizeof buffer);
    if (n < 0) return true;
    if (n == 0) return false;
    if (stream == kChildError) HandleErrorText(s, buffer, static_cast<size_t>(n));
    else HandleOutputText(s, buffer, static_cast<size_t>(n));
  }
}

void ReadReady(Session* s, unsigned stream) {
  bool is_out = stream == kChildOutput;
  // What kelvane logged before a message is read first: a message is then
  // seen after the log lines that led to it (the script that failed).
  if (is_out && s->incoming.err_open) ReadReady(s, kChildError);
  if (ReadStream(s, stream)) return;
  if (is_out) {
    s->incoming.out_open = false;
    s->incoming.out_closed_at = Plat().MonotonicMilliseconds();
  } else {
    s->incoming.err_open = false;
  }
}

// The poll's time-out. Without its output kelvane cannot be followed; it must
// not go on on its own. One that is ending anyway is given a moment to do so.
int ClosedOutputTimeout(Session* s) {
  if (s->incoming.out_open || s->outcome.killed_for_closed_output || s->outcome.refused || s->outcome.stopped)
    return -1;
  int64_t waited = Plat().MonotonicMilliseconds() - s->incoming.out_closed_at;
  if (waited < kClosedOutputGraceMs) return static_cast<int>(kClosedOutputGraceMs - waited);
  Plat().ChildKill(s->child);
  s->outcome.killed_for_closed_output = true;
  return -1;
}

// What kelvane wrote before it ended is still in the pipes.
void TakeTheRest(Session* s) {
  if (s->incoming.out_open) ReadStream(s, kChildOutput);
  if (s->incoming.err_open) ReadStream(s, kChildError);
  std::string& out = s->incoming.out;
  if (s->message.open) {
    // Cut off inside a message: show what came of it.
    TranscriptLine(&s->transcript, '>', out);
    s->message.open = false;
    ShowMessage(s, s->message.verbose, s->message.text + out);
  } else if (!out.empty()) {
    HandleLine(s, out);
  }
  out.clear();
  if (!s->incoming.err.empty()) {
    ShowLogText(s, s->incoming.err);
    LogLine(&s->log, "log: " + s->incoming.err);
    ExplainLogLine(&s->explain, s->incoming.err);
  }
}

// Runs until kelvane has ended. Its end, not the end of its output, ends the
// run: a program that a script started in the background may hold the pipes.
void Converse(Session* s) {
  while (!Plat().ChildEnded(s->child, &s->end)) {
    unsigned streams = (s->incoming.out_open ? kChildOutput : 0u) | (s->incoming.err_open ? kChildError : 0u);
    int timeout = ClosedOutputTimeout(s);
    unsigned seen = Plat().ChildWait(s->child, streams, timeout);
    if (seen == 0 && timeout < 0) {
      Report(s, std::string("cannot wait for kelvane: ") + Plat().ErrorText(errno));
      Plat().ChildEndGroup(s->child, kGroupEndMs);
      Plat().ChildEnded(s->child, &s->end);
      break;
    }
    if (CancelRequest() && !s->outcome.cancelled) Cancel(s);
    s->incoming.answered = false;
    if (seen & kWaitOutput) ReadReady(s, kChildOutput);
    if (seen & kWaitError) ReadReady(s, kChildError);
    // kelvane writes each tag on its own; after an answer its next question
    // comes at once.
    if ((seen & (kWaitOutput | kWaitError)) && !(seen & (kWaitChildEnded | kWaitCancel)) && !s->incoming.answered)
      Plat().ChildGather(s->child);
  }
  TakeTheRest(s);
}

std::string TimeNow() {
  char text[64];
  time_t now = time(nullptr);
  const struct tm* local = localtime(&now);  // the front end has no threads of its own
  if (!local) return std::string();
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  return text;
}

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
  RunRecord record = s->undo.machine.record;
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
  if (!s->undo.begun) {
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
  TransactionOutcome outcome = RunTransactionRollback(&s->undo, true);
  for (const std::string& left : outcome.left)
    if (left != s->undo.txn.journal_dir) Note(s, "left in place, as something else is in it: " + HostPath(left));
  if (!outcome.journal_left.empty())
    Report(s, LeftBehind(HostPath(s->undo.txn.install_dir), HostPath(outcome.journal_left)));
  std::string service = StartServiceAgain(s);
  if (outcome.complete) RunTransactionEnd(&s->undo);
  if (!s->undo.record_left.empty()) Report(s, s->undo.record_left);
  std::string opening = std::string("The installation ") + (cancelled ? "was cancelled and" : "failed and");
  if (outcome.complete) {
    Conclude(s, opening + (cancelled ? " undone: " : " was undone: ") + RollbackCounts(outcome) + service + "." +
                    ScriptsNotUndone(s));
    return cancelled ? kExitCancelled : kExitUndone;
  }
  const std::string& dir = HostPath(s->undo.txn.install_dir);
  Conclude(s, opening + " could not be undone: " + RollbackCounts(outcome) + service + "." + ScriptsNotUndone(s) +
                  "\nNot put back:\n" + RollbackFailures(outcome) + "The journal stays in " +
                  FrontEndJoin(dir, kTransactionDirName) + "; once the cause is put right, run: kelvane-frontend --recover " + dir);
  return kExitNotUndone;
}

// REINSTALL=no on an installed patch: kelvane stopped before it changed
// anything; the transaction it began holds nothing of its own.
int NothingToDo(Session* s) {
  EndGroup(s);
  if (!s->undo.begun) return kExitNothingToDo;
  StagingRemove(&s->staging);
  TransactionOutcome outcome = RunTransactionRollback(&s->undo);
  if (!outcome.journal_left.empty())
    Report(s, LeftBehind(HostPath(s->undo.txn.install_dir), HostPath(outcome.journal_left)));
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
  if (error.empty() && RecordRun(&s->undo, dir, manifest, patch, s->written, &note, &error, &s->signed_patch.staged)) {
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
  if (!s->undo.begun) {
    SayKeptLocal(s);
    return kExitSucceeded;
  }
  StagingRemove(&s->staging);
  std::string error;
  if (RunTransactionCommit(&s->undo, &error)) {
    Note(s, "transaction committed");
    if (!s->undo.left_behind.empty())
      Report(s, "the installation is complete; " +
                    LeftBehind(HostPath(s->undo.txn.install_dir), s->undo.left_behind));
    if (!s->undo.record_left.empty()) Report(s, "the installation is complete; " + s->undo.record_left);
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

void SessionStart(Session* s, const FrontEndOptions& options) {
  s->options = &options;
  s->explain.spec = options.spec;
  s->screen.tty = Plat().ConsoleLineControl();
  for (const auto& [name, value] : options.variables) s->variables[name] = value;
  // A relative INSTALLDIR is taken from where the front end was started.
  if (!s->variables.count("CWD")) {
    char cwd[4096];
    if (Plat().GetCurrentDirectory(cwd, sizeof cwd)) s->variables["CWD"] = FrontEndHostPath(cwd);
  }
}

void SessionEnd(Session* s) {
  SignedPatchRemoveCopy(&s->signed_patch);
  std::string error;
  for (InstallLock& lock : s->locks)
    if (!InstallLockRelease(&lock, &error)) Report(s, error);
  if (s->child) Plat().ChildClose(s->child);
  s->child = nullptr;
  LogClose(&s->log);
  TranscriptClose(&s->transcript);
}

// Before kelvane starts: a package that lacks what the lists name would
// fail the run halfway.
bool PackageReady(Session* s) {
  if (AnswerIsYes(Variable(s, "LISTCOMPONENTS"))) return true;  // nothing is extracted
  std::vector<PackageProblem> problems;
  if (!PackageCheck(s->options->spec, s->options->package, &problems)) return true;  // kelvane says why
  for (const PackageProblem& problem : problems)
    Report(s, "the package file " + problem.source + " of component " + problem.component + " " + problem.reason);
  if (problems.empty()) return true;
  Report(s, Counted(static_cast<int>(problems.size()), "package file is", "package files are") +
                " not there; this run is refused before anything is changed");
  return false;
}

// The check of --check, but for the package files (above): an error refuses
// the run before anything changes; warnings are shown and logged. What is
// no spec file at all is left to kelvane, which says why.
bool SpecReady(Session* s) {
  if (AnswerIsYes(Variable(s, "LISTCOMPONENTS"))) return true;  // nothing is changed
  CheckResult result = CheckSpecAndOptions(*s->options, false);
  if (!result.spec_file) return true;
  for (const CheckFinding& finding : result.findings) Report(s, finding.line);
  if (result.errors == 0) return true;
  Report(s, "the check found " + Counted(result.errors, "error", "errors") +
                "; this run is refused before anything is changed (kelvane-frontend --check tells the same)");
  return false;
}

// A run that would only extract the files of an installed patch again ends
// before kelvane starts, unless REINSTALL=yes or the person is asked: the
// patch's name then, else empty. Whatever keeps the plan from being made
// is left to the run.
std::string InstalledAlready(const FrontEndOptions& options, const std::map<std::string, std::string>& variables) {
  auto reinstall = variables.find(kFrontEndVariables[0]);
  if (reinstall != variables.end() && AnswerIsYes(reinstall->second)) return std::string();
  bool asked = options.interactive && !options.yes && (reinstall == variables.end() || reinstall->second.empty());
  auto listing = variables.find("LISTCOMPONENTS");
  if (asked || (listing != variables.end() && AnswerIsYes(listing->second))) return std::string();
  InstallPlan plan;
  std::string error;
  if (!PlanMake(options.spec, options.package, variables, false, false, &plan, &error)) return std::string();
  if (!plan.problems.empty() || !plan.already_installed) return std::string();
  return plan.patch.empty() ? "The base" : plan.patch;
}

// What the vendor signed, checked before kelvane starts; kelvane then
// reads the checked copy of the spec file (checked->spec).
bool PatchChecked(Session* s, FrontEndOptions* checked) {
  if (AnswerIsYes(Variable(s, "LISTCOMPONENTS"))) return true;  // nothing is changed
  SignedPatch* patch = &s->signed_patch;
  VerifyPatch(*s->options, s->options->transaction ? kVerifyRun : kVerifyInPlace, patch);
  for (const std::string& note : patch->notes) Note(s, note);
  for (const VerifyFinding& finding : patch->findings)
    Report(s, std::string(finding.error ? "error: " : "warning: ") + finding.where + ": " + finding.what);
  if (patch->Errors() > 0) {
    Report(s, "the check of the patch's signature and digests found " + Counted(patch->Errors(), "problem", "problems") +
                  "; this run is refused before anything is changed");
    return false;
  }
  if (!patch->spec_copy.empty()) checked->spec = patch->spec_copy;
  return true;
}

int Refused(Session* s, const std::string& text) {
  if (!text.empty()) Report(s, text);
  LogLine(&s->log, "frontend: finished " + TimeNow() + ", exit code " + std::to_string(kExitRefused));
  TranscriptLine(&s->transcript, '#', "exit code " + std::to_string(kExitRefused));
  SessionEnd(s);
  return kExitRefused;
}

}  // namespace

int SessionRun(const FrontEndOptions& options) {
  Session session;
  Session* s = &session;
  SessionStart(s, options);
  if (!options.transcript.empty() && !TranscriptOpen(&s->transcript, options.transcript)) {
    fprintf(stderr, "kelvane-frontend: cannot write the transcript %s: %s\n", options.transcript.c_str(),
            Plat().ErrorText(errno).c_str());
    return kExitRefused;
  }
  LogWrite(&s->log, "==== kelvane-frontend: " + options.spec + ", started " + TimeNow() + " ====\n");
  FrontEndOptions checked = options;
  if (!PatchChecked(s, &checked)) return Refused(s, "");
  s->options = &checked;
  s->explain.spec = checked.spec;
  if (!PackageReady(s)) return Refused(s, "");
  if (!SpecReady(s)) return Refused(s, "");
  std::string installed = InstalledAlready(*s->options, s->variables);
  if (!installed.empty()) {
    Conclude(s, installed + " is already installed; nothing was changed.");
    SessionEnd(s);
    return kExitNothingToDo;
  }

  std::string error;
  Plat().CancelRequestsCatch(OnCancelRequest);
  // Unbuffered, a question at the terminal can wait on its input and on the
  // cancel requests at once.
  setvbuf(stdin, nullptr, _IONBF, 0);
  s->screen.cancel = &g_cancel_request;
  // kelvane's working directory is its support directory: the package.
  if (!Plat().ChildStart(checked.kelvane.c_str(), checked.spec.c_str(), checked.package.c_str(), &s->child, &error))
    return Refused(s, error);
  TranscriptLine(&s->transcript, '#', "kelvane " + checked.kelvane + " " + checked.spec);
  Note(s, "started " + checked.kelvane + " (pid " + std::to_string(Plat().ChildProcessId(s->child)) + ")");

  Converse(s);
  int code = Finish(s);
  SessionEnd(s);
  return code;
}
