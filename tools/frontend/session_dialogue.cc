// The dialogue with kelvane: its tags read and answered, the person asked,
// and what the front end confirms before kelvane stops the product.
#include "session_state.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "backups_ahead.h"
#include "common/exit_codes.h"
#include "common/package.h"
#include "destinations.h"
#include "plan.h"
#include "platform/path.h"

namespace frontend_session {

namespace {

void SettleLog(Session* s, const std::string& path) {
  bool outside = false;
  std::string error;
  if (!DestinationAllowed(InstallDir(s), path, &outside, &error))
    Report(s, "cannot write the log file " + path + ": " + error);
  else if (!LogSettle(&s->log, path))
    Report(s, "cannot write the log file " + path + ": " + Plat().ErrorText(errno));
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

// Extractions that the run would refuse once the product is stopped: the
// run is refused now, with the transaction it began put back.
void RefuseBeforeStop(Session* s, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) Report(s, problem);
  Report(s, "this run is refused before the product is stopped");
  StagingRemove(&s->staging);
  if (s->run.begun) RunTransactionRollback(&s->run);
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
  if (!s->run.begun) return;
  MachineProduct product;
  std::string error;
  if (!MachineProductFromSpec(s->options->spec, &product)) return;  // kelvane read it; it cannot have changed
  bool ok = RunMachineNoteProduct(&s->run.machine, &s->run.txn, product, &error);
  if (ok && MachineCatalogChanges(Variable(s, "LOCALONLY")) && !s->manifest.empty())
    ok = RunMachineNoteCatalog(&s->run.machine, product.name, s->manifest, &error);
  if (!ok) JournalFailed(s, "cannot note the product before it is stopped: " + error);
  else if (!s->run.machine.kept) Note(s, "no record of the run beside the catalog: " + s->run.machine.problem);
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
  if (!RecordPlannedArchives(&s->run, plan, &error)) {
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
    if (s->outcome.service_stopped && s->run.begun &&
        !RunMachineServiceStopped(&s->run.machine, &s->run.txn, Variable(s, "SERVICENAME"), &error))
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
    if (s->run.begun) Stop(s);
  }
}

// What a tag that reads more than one way says may not be what kelvane
// meant: nothing of it is done, and kelvane is stopped.
void RefuseAmbiguousTag(Session* s, const std::string& line, const std::string& doubt) {
  Report(s, "refusing the tag " + line + ": it reads more than one way (" + doubt + "); this run is stopped");
  // Once the transaction holds changes, stopping rolls them back.
  if (s->run.begun) Stop(s);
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

}  // namespace

void Cancel(Session* s) {
  s->outcome.cancelled = CancelRequest();
  Report(s, "cancelled by " + Plat().SignalText(s->outcome.cancelled) + "; kelvane and its scripts are stopped");
  Stop(s);
}

void ShowMessage(Session* s, bool verbose, const std::string& text) {
  ExplainMessage(&s->explain, text);
  LogWrite(&s->log, text);
  LogFlush(&s->log);
  if (!verbose || s->options->verbose) ScreenShow(&s->screen, text);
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

}  // namespace frontend_session
