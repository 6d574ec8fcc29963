// One run: kelvane as a child, its output read line by line, every tag handled
// in the order it arrives. Answers go back on kelvane's standard input; its
// standard error is passed through and kept in the run's log.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "child.h"
#include "frontend_tool.h"
#include "platform/posix/posix.h"
#include "screen.h"
#include "tag.h"

namespace {

// How long a kelvane that closed its output may take to end by itself.
const long kClosedOutputGraceMs = 1000;

// kelvane's output on its way to whole lines.
struct Incoming {
  std::string out;  // standard output not yet a whole line
  std::string err;  // the same for standard error, for the log
  bool out_open = true;
  bool err_open = true;
  struct timespec out_closed_at = {0, 0};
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

// What the run comes to.
struct Outcome {
  bool refused = false;  // the lock file was held by another run: kelvane stopped
  bool killed_for_closed_output = false;
  int extracted = 0;
  int extract_failures = 0;
  int journal_failures = 0;
};

struct Session {
  const FrontEndOptions* options = nullptr;
  std::map<std::string, std::string> variables;
  ChildProcess child;
  Incoming incoming;
  OpenMessage message;
  LogChoice log_choice;
  std::vector<InstallLock> locks;
  Screen screen;
  RunLog log;
  Transcript transcript;
  Outcome outcome;
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string HostPath(const std::string& windows_path) { return PosixHostPath(windows_path.c_str()); }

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
    Report(s, "cannot write the log file " + path + ": " + strerror(errno));
}

// --- the dialogue ---

void Answer(Session* s, const std::string& question, const std::string& value) {
  TranscriptLine(&s->transcript, '<', value);
  if (s->child.input_lost) return;
  if (!ChildWrite(&s->child, value + "\n")) Report(s, "kelvane ended before it read the answer to " + question);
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
  if (!ScreenAsk(&s->screen, prompt, &answer) || answer.empty()) answer = proposal;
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
    if (!ScreenAsk(&s->screen, prompt, &answer) || answer.empty()) return preset;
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

// A package file name must stay inside the package.
bool InsidePackage(const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = relative.find('/', start);
    if (relative.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

void ExtractFailed(Session* s, const std::string& text) {
  ++s->outcome.extract_failures;
  Report(s, text);
}

void HandleExtractFile(Session* s, const Tag& tag, const std::string& line) {
  if (!TagHasAttribute(tag, "src") || !TagHasAttribute(tag, "dest")) {
    ExtractFailed(s, "cannot read the extraction request: " + line);
    return;
  }
  std::string source = TagAttribute(tag, "src");
  std::string destination = HostPath(TagAttribute(tag, "dest"));
  std::string relative = HostPath(source);
  if (s->options->package.empty()) {
    ExtractFailed(s, "cannot extract " + source + ": no package directory was given (--package)");
    return;
  }
  if (!InsidePackage(relative)) {
    ExtractFailed(s, "cannot extract " + source + ": the name leads out of the package");
    return;
  }
  std::string error;
  bool outside = false;
  if (!DestinationAllowed(InstallDir(s), destination, &outside, &error)) {
    ExtractFailed(s, "cannot extract " + source + " to " + destination + ": " + error);
    return;
  }
  if (outside) LogLine(&s->log, "frontend: absolute destination: " + destination);
  if (!CopyFileReplacing(s->options->package + "/" + relative, destination, &error)) {
    ExtractFailed(s, "cannot extract " + source + " to " + destination + ": " + error);
    return;
  }
  ++s->outcome.extracted;
  LogLine(&s->log, "frontend: extracted " + source + " -> " + destination);
  ScreenProgress(&s->screen, "  extracting (" + std::to_string(s->outcome.extracted) + ") " + source);
}

// Where the journal keeps a copy of path: below dir at its full path, with a
// number added when an earlier copy is there.
std::string JournalCopyPath(const std::string& dir, const std::string& path) {
  size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  std::string copy = dir + "/" + path.substr(skip);
  for (int n = 1; access(copy.c_str(), F_OK) == 0; ++n) copy = dir + "/" + path.substr(skip) + "." + std::to_string(n);
  return copy;
}

void HandleJournal(Session* s, const Tag& tag) {
  std::string path = HostPath(TagAttribute(tag, "file"));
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

void Refuse(Session* s) {
  s->outcome.refused = true;
  ChildKill(&s->child);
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
    Refuse(s);
    return;
  }
  int result = InstallLockAcquire(path, &lock, &holder, &error, &stale);
  if (result == 1) {
    s->locks.push_back(lock);
    Note(s, stale ? "took over the lock file " + path + ", left behind by a run that has ended"
                  : "holding the lock file " + path);
    return;
  }
  if (result == 0) {
    Report(s, "another installation is running on this installation (lock file " + path +
                  (holder.empty() ? "" : ", held by process " + holder) + "); this run is refused");
  } else {
    Report(s, "cannot hold the lock file: " + error + "; this run is stopped");
  }
  Refuse(s);
}

void HandleBegin(Session* s, const Tag& tag) {
  std::string text = TagAttribute(tag, "title") + "\n";
  std::string copyright = TagAttribute(tag, "copyright");
  if (!copyright.empty()) text += copyright + "\n";
  ScreenShow(&s->screen, text + "\n");
  LogLine(&s->log, "== " + TagAttribute(tag, "title") + " ==");
}

// The front end settles the log: the person's choice, else kelvane's proposal.
void AnswerLogFile(Session* s, const std::string& name) {
  bool set = false;
  std::string value = Variable(s, name, &set);
  if (!set && s->log_choice.have_proposed) value = s->log_choice.proposed;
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
  LogWrite(&s->log, text);
  if (!verbose || s->options->verbose) ScreenShow(&s->screen, text);
}

void PassThrough(Session* s, const std::string& line) {
  ScreenShow(&s->screen, line + "\n");
  LogLine(&s->log, line);
}

void HandleUnreadableTag(Session* s, const std::string& line) {
  Report(s, "cannot read the tag: " + line);
  // Never leave kelvane waiting on a question.
  if (StartsWith(line, "<SYNC")) Answer(s, "SYNC", "OK");
  if (StartsWith(line, "<GETVAR")) Answer(s, "GETVAR", "");
  if (StartsWith(line, "<EXTRACTFILE")) ++s->outcome.extract_failures;
}

// What a tag that reads more than one way says may not be what kelvane
// meant: nothing of it is done, and kelvane is stopped.
void RefuseAmbiguousTag(Session* s, const std::string& line, const std::string& doubt) {
  Report(s, "refusing the tag " + line + ": it reads more than one way (" + doubt + "); this run is stopped");
  Refuse(s);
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
    // Extractions and journal copies are done as they arrive, so all earlier
    // ones are finished here.
    Answer(s, "SYNC", "OK");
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
  if (!line.empty() && line.back() == '\r') line.pop_back();
  TranscriptLine(&s->transcript, '>', line);
  if (s->outcome.refused) return;  // kelvane is told nothing more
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

void HandleErrorText(Session* s, const char* data, size_t size) {
  ScreenWipeProgress(&s->screen);
  ssize_t ignored = write(STDERR_FILENO, data, size);
  (void)ignored;
  std::string& pending = s->incoming.err;
  pending.append(data, size);
  size_t line_end;
  while ((line_end = pending.find('\n')) != std::string::npos) {
    LogLine(&s->log, "log: " + pending.substr(0, line_end));
    pending.erase(0, line_end + 1);
  }
}

void HandleOutputText(Session* s, const char* data, size_t size) {
  std::string& pending = s->incoming.out;
  pending.append(data, size);
  size_t line_end;
  while ((line_end = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, line_end);
    pending.erase(0, line_end + 1);
    HandleLine(s, line);
  }
}

// Reads what is there; false at the end of the stream.
bool ReadStream(Session* s, int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ChildRead(fd, buffer, sizeof buffer);
    if (n < 0) return true;
    if (n == 0) return false;
    if (fd == s->child.err) HandleErrorText(s, buffer, static_cast<size_t>(n));
    else HandleOutputText(s, buffer, static_cast<size_t>(n));
  }
}

void ReadReady(Session* s, int fd) {
  bool is_out = fd == s->child.out;
  if (ReadStream(s, fd)) return;
  if (is_out) {
    s->incoming.out_open = false;
    clock_gettime(CLOCK_MONOTONIC, &s->incoming.out_closed_at);
  } else {
    s->incoming.err_open = false;
  }
}

// The poll's time-out. Without its output kelvane cannot be followed; it must
// not go on on its own. One that is ending anyway is given a moment to do so.
int ClosedOutputTimeout(Session* s) {
  if (s->incoming.out_open || s->outcome.killed_for_closed_output || s->outcome.refused) return -1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const struct timespec& closed = s->incoming.out_closed_at;
  long waited = (now.tv_sec - closed.tv_sec) * 1000 + (now.tv_nsec - closed.tv_nsec) / 1000000;
  if (waited < kClosedOutputGraceMs) return static_cast<int>(kClosedOutputGraceMs - waited);
  ChildKill(&s->child);
  s->outcome.killed_for_closed_output = true;
  return -1;
}

// What kelvane wrote before it ended is still in the pipes.
void TakeTheRest(Session* s) {
  if (s->incoming.out_open) ReadStream(s, s->child.out);
  if (s->incoming.err_open) ReadStream(s, s->child.err);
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
  if (!s->incoming.err.empty()) LogLine(&s->log, "log: " + s->incoming.err);
}

// Runs until kelvane has ended. Its end, not the end of its output, ends the
// run: a program that a script started in the background may hold the pipes.
void Converse(Session* s) {
  while (!s->child.exited) {
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {ChildSignalFd(), POLLIN, 0};
    if (s->incoming.out_open) fds[count++] = {s->child.out, POLLIN, 0};
    if (s->incoming.err_open) fds[count++] = {s->child.err, POLLIN, 0};
    ChildCheck(&s->child);
    if (s->child.exited) break;
    if (poll(fds, count, ClosedOutputTimeout(s)) < 0) {
      if (errno == EINTR) continue;
      Report(s, std::string("cannot wait for kelvane: ") + strerror(errno));
      ChildKillAndWait(&s->child);
      break;
    }
    ChildSignalsDrain();
    for (int i = 1; i < count; ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadReady(s, fds[i].fd);
  }
  TakeTheRest(s);
}

std::string SignalName(int number) {
  const char* text = strsignal(number);
  return "signal " + std::to_string(number) + (text ? std::string(" (") + text + ")" : "");
}

std::string TimeNow() {
  char text[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// kelvane's exit code, or what stands for it when it did not end by itself.
int ChildExitCode(Session* s) {
  int status = s->child.status;
  if (s->outcome.refused) return 1;
  if (WIFSIGNALED(status)) {
    if (s->outcome.killed_for_closed_output)
      Report(s, "kelvane closed its output before it ended; it was stopped and the installation is incomplete");
    else
      Report(s, "kelvane was killed by " + SignalName(WTERMSIG(status)) + "; the installation is incomplete");
    return 128 + WTERMSIG(status);
  }
  if (!WIFEXITED(status)) return 1;
  int code = WEXITSTATUS(status);
  if (code != 0) Note(s, "kelvane ended with exit code " + std::to_string(code));
  return code;
}

int Finish(Session* s) {
  int code = ChildExitCode(s);
  const Outcome& outcome = s->outcome;
  if (outcome.extract_failures > 0) {
    Report(s, std::to_string(outcome.extract_failures) +
                  " package file(s) could not be extracted; the installation is incomplete");
    if (code == 0) code = 1;
  }
  if (outcome.journal_failures > 0) {
    Report(s, std::to_string(outcome.journal_failures) + " replaced file(s) could not be kept in the journal");
    if (code == 0) code = 1;
  }
  ScreenWipeProgress(&s->screen);
  if (outcome.extracted > 0) LogLine(&s->log, "frontend: " + std::to_string(outcome.extracted) + " file(s) extracted");
  LogLine(&s->log, "frontend: finished " + TimeNow() + ", exit code " + std::to_string(code));
  TranscriptLine(&s->transcript, '#', "exit code " + std::to_string(code));
  return code;
}

void SessionStart(Session* s, const FrontEndOptions& options) {
  s->options = &options;
  s->screen.tty = isatty(STDOUT_FILENO) != 0;
  for (const auto& [name, value] : options.variables) s->variables[name] = value;
  // A relative INSTALLDIR is taken from where the front end was started.
  if (!s->variables.count("CWD")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) s->variables["CWD"] = cwd;
  }
}

void SessionEnd(Session* s) {
  for (InstallLock& lock : s->locks) InstallLockRelease(&lock);
  ChildClose(&s->child);
  LogClose(&s->log);
  TranscriptClose(&s->transcript);
}

}  // namespace

int SessionRun(const FrontEndOptions& options) {
  Session session;
  Session* s = &session;
  SessionStart(s, options);
  if (!options.transcript.empty() && !TranscriptOpen(&s->transcript, options.transcript)) {
    fprintf(stderr, "kelvane-frontend: cannot write the transcript %s: %s\n", options.transcript.c_str(),
            strerror(errno));
    return 1;
  }
  LogWrite(&s->log, "==== kelvane-frontend: " + options.spec + ", started " + TimeNow() + " ====\n");

  std::string error;
  if (!ChildSignalsCatch(&error)) {
    fprintf(stderr, "kelvane-frontend: %s\n", error.c_str());
    return 1;
  }
  // kelvane's working directory is its support directory: the package.
  if (!ChildStart(options.kelvane, options.spec, options.package, &s->child, &error)) {
    Report(s, error);
    TranscriptClose(&s->transcript);
    return 1;
  }
  TranscriptLine(&s->transcript, '#', "kelvane " + options.kelvane + " " + options.spec);
  Note(s, "started " + options.kelvane + " (pid " + std::to_string(s->child.pid) + ")");

  Converse(s);
  int code = Finish(s);
  SessionEnd(s);
  return code;
}
