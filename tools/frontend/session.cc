// One run: kelvane as a child, its output read line by line, every tag handled
// in the order it arrives. Answers go back on kelvane's standard input; its
// standard error is passed through and kept in the run's log. Here: what the
// parts of the session share, the checks before kelvane starts, and the run.
#include "session_state.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "common/exit_codes.h"
#include "common/package.h"
#include "plan.h"
#include "platform/path.h"

namespace frontend_session {

namespace {

// The first cancel request (Ctrl-C, SIGTERM, SIGHUP), 0 before one came.
volatile sig_atomic_t g_cancel_request = 0;

void OnCancelRequest(int request) {
  if (!g_cancel_request) g_cancel_request = request;
}

void SessionStart(Session* s, const FrontEndOptions& options) {
  s->options = &options;
  s->explain.spec = options.spec;
  s->screen.tty = Plat().ConsoleLineControl();
  for (const auto& [name, value] : options.variables) s->variables[name] = value;
  // A relative INSTALLDIR is taken from where the front end was started.
  if (!s->variables.count("CWD")) {
    char cwd[4096];
    if (Plat().GetCurrentDirectory(cwd, sizeof cwd)) s->variables["CWD"] = PathToHost(cwd);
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

int CancelRequest() { return g_cancel_request; }

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string HostPath(const std::string& windows_path) { return PathToHost(windows_path); }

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

std::string InstallDir(Session* s) {
  auto found = s->variables.find("INSTALLDIR");
  return found == s->variables.end() ? std::string() : HostPath(found->second);
}

void Conclude(Session* s, const std::string& text) {
  ScreenShow(&s->screen, (s->screen.open_line.empty() ? "" : "\n") + text + "\n");
  ScreenFlush(&s->screen);
  LogLine(&s->log, "frontend: " + text);
  LogFlush(&s->log);
}

void Stop(Session* s) {
  if (s->outcome.stopped) return;
  s->outcome.stopped = true;
  Plat().ChildKill(s->child);
}

std::string Variable(Session* s, const std::string& name, bool* set) {
  auto found = s->variables.find(name);
  if (set) *set = found != s->variables.end();
  return found == s->variables.end() ? std::string() : found->second;
}

void PhaseChanged(Session* s, const std::string& ended) {
  if (!ended.empty()) LogLine(&s->log, "frontend: " + ended);
  if (!s->progress.changed) return;
  s->progress.changed = false;
  if (!s->progress.phase.empty()) ScreenProgress(&s->screen, ProgressLine(s->progress));
}

void Refuse(Session* s, int code) {
  s->outcome.refused = true;
  s->outcome.refused_code = code;
  Plat().ChildKill(s->child);
}

std::string TimeNow() {
  char text[64];
  time_t now = time(nullptr);
  const struct tm* local = localtime(&now);  // the front end has no threads of its own
  if (!local) return std::string();
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  return text;
}

}  // namespace frontend_session

int SessionRun(const FrontEndOptions& options) {
  using namespace frontend_session;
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
