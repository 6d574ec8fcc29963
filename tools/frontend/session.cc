// One run: kelvane as a child, its output read line by line, every tag handled
// in the order it arrives. Answers go back on kelvane's standard input; its
// standard error is passed through and kept in the run's log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "frontend_tool.h"

namespace {

// A held log that never gets a file stops growing here.
const size_t kHeldLogLimit = 8u << 20;
// How long a kelvane that closed its output may take to end by itself.
const long kClosedOutputGraceMs = 1000;

int g_child_signal_pipe[2] = {-1, -1};

void OnChildSignal(int) {
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(g_child_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// --- what the person sees ---

void ScreenWipeProgress(Screen* screen) {
  if (!screen->progress_shown) return;
  fputs("\r\033[K", stdout);
  fputs(screen->open_line.c_str(), stdout);
  fflush(stdout);
  screen->progress_shown = false;
}

void ScreenShow(Screen* screen, const std::string& text) {
  ScreenWipeProgress(screen);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  size_t line_end = text.find_last_of('\n');
  if (line_end == std::string::npos) screen->open_line += text;
  else screen->open_line = text.substr(line_end + 1);
}

void ScreenProgress(Screen* screen, const std::string& text) {
  if (!screen->tty) return;
  std::string shown = text;
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && shown.size() >= size.ws_col)
    shown.resize(size.ws_col - 1);  // a wrapped line could not be wiped with one carriage return
  fputs("\r\033[K", stdout);
  fputs(shown.c_str(), stdout);
  fflush(stdout);
  screen->progress_shown = true;
}

// --- the run's log ---

void LogWrite(RunLog* log, const std::string& text) {
  if (text.empty()) return;
  if (log->file) {
    fwrite(text.data(), 1, text.size(), log->file);
    fflush(log->file);
  } else if (log->held.size() + text.size() <= kHeldLogLimit) {
    log->held += text;
  }
  log->at_line_start = text.back() == '\n';
}

void LogLine(RunLog* log, const std::string& line) {
  if (!log->at_line_start) LogWrite(log, "\n");
  LogWrite(log, line + "\n");
}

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

void LogSettle(Session* s, const std::string& path) {
  if (s->log.file) {
    if (path == s->log.path) return;
    fclose(s->log.file);
    s->log.file = nullptr;
  }
  if (path.empty()) {
    s->log.held.clear();
    return;
  }
  FILE* file = nullptr;
  if (MakeParentDirs(path)) file = fopen(path.c_str(), "ae");
  if (!file) {
    Report(s, "cannot write the log file " + path + ": " + strerror(errno));
    return;
  }
  s->log.file = file;
  s->log.path = path;
  fwrite(s->log.held.data(), 1, s->log.held.size(), file);
  fflush(file);
  s->log.held.clear();
  s->log.held.shrink_to_fit();
}

// --- the dialogue ---

void TranscriptLine(Session* s, char mark, const std::string& line) {
  if (!s->transcript) return;
  fprintf(s->transcript, "%c %s\n", mark, line.c_str());
  fflush(s->transcript);
}

void Answer(Session* s, const std::string& question, const std::string& value) {
  TranscriptLine(s, '<', value);
  std::string line = value + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0 && !s->answers_lost) {
    ssize_t n = write(s->to_child, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->answers_lost = true;
      Report(s, "kelvane ended before it read the answer to " + question);
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

const char* const kTagNames[] = {"BEGIN",      "GETVAR",  "SETVAR",      "INPUTDIR", "INPUTCHOICE",
                                 "EXTRACTFILE", "SETLOGFILE", "GETLOGFILE", "JOURNAL", "SETLOCKFILE",
                                 "SYNC",       "MESSAGE", "VERBOSEMESSAGE"};

bool IsTagAt(const std::string& line, size_t pos) {
  if (pos >= line.size() || line[pos] != '<') return false;
  for (const char* name : kTagNames) {
    size_t n = strlen(name);
    if (line.compare(pos + 1, n, name) != 0) continue;
    size_t after = pos + 1 + n;
    if (after < line.size() && (line[after] == ' ' || line[after] == '>')) return true;
  }
  return false;
}

struct Tag {
  std::string name;
  std::string text;  // GETVAR: everything between the name and the closing bracket
  std::map<std::string, std::string> attributes;
};

bool IsAttributeStart(const std::string& line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && isalpha(static_cast<unsigned char>(line[end]))) ++end;
  return end > pos && end < line.size() && line[end] == '=';
}

// Values are not escaped: a quoted value ends at its quote when what follows
// is the closing bracket at the end of the line or another attribute.
bool TagParse(const std::string& line, Tag* tag) {
  if (line.size() < 3 || line[0] != '<' || line.back() != '>') return false;
  size_t pos = 1;
  while (pos < line.size() && isupper(static_cast<unsigned char>(line[pos]))) ++pos;
  tag->name = line.substr(1, pos - 1);
  const size_t close = line.size() - 1;
  if (pos == close) return true;
  if (line[pos] != ' ') return false;
  if (tag->name == "GETVAR") {
    tag->text = line.substr(pos + 1, close - pos - 1);
    return true;
  }
  while (pos < close) {
    while (pos < close && line[pos] == ' ') ++pos;
    if (pos == close) break;
    size_t equals = line.find('=', pos);
    if (equals == std::string::npos || equals >= close) return false;
    std::string name = line.substr(pos, equals - pos);
    pos = equals + 1;
    std::string value;
    if (pos < close && (line[pos] == '\'' || line[pos] == '"')) {
      char quote = line[pos];
      size_t end = pos + 1;
      for (;; ++end) {
        end = line.find(quote, end);
        if (end == std::string::npos || end >= close) return false;
        if (end + 1 == close) break;
        if (line[end + 1] == ' ') {
          size_t next = end + 1;
          while (next < close && line[next] == ' ') ++next;
          if (IsAttributeStart(line, next)) break;
        }
      }
      value = line.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    } else {
      size_t end = line.find(' ', pos);
      if (end == std::string::npos || end > close) end = close;
      value = line.substr(pos, end - pos);
      pos = end;
    }
    tag->attributes[name] = value;
  }
  return true;
}

std::string Attribute(const Tag& tag, const char* name) {
  auto found = tag.attributes.find(name);
  return found == tag.attributes.end() ? std::string() : found->second;
}

bool HasAttribute(const Tag& tag, const char* name) { return tag.attributes.count(name) != 0; }

std::string Variable(Session* s, const std::string& name, bool* set = nullptr) {
  auto found = s->variables.find(name);
  if (set) *set = found != s->variables.end();
  return found == s->variables.end() ? std::string() : found->second;
}

// A line from the person at the terminal; false at the end of input.
bool AskPerson(Session* s, const std::string& prompt, std::string* answer) {
  ScreenShow(&s->screen, prompt);
  char buffer[4096];
  if (!fgets(buffer, sizeof buffer, stdin)) {
    ScreenShow(&s->screen, "\n");
    return false;
  }
  *answer = buffer;
  while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
  if (isatty(STDIN_FILENO)) s->screen.open_line.clear();
  else ScreenShow(&s->screen, *answer + "\n");  // show what was read from a pipe
  return true;
}

void HandleInputDir(Session* s, const Tag& tag) {
  std::string name = Attribute(tag, "var");
  if (!s->options->interactive) {
    Note(s, "INPUTDIR " + name + " keeps '" + Variable(s, name) + "'");
    return;
  }
  std::string proposal = Attribute(tag, "default");
  std::string label = Attribute(tag, "label");
  std::string answer;
  std::string prompt = (label.empty() ? name : label) + (proposal.empty() ? "" : " [" + proposal + "]") + ": ";
  if (!AskPerson(s, prompt, &answer) || answer.empty()) answer = proposal;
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

void HandleInputChoice(Session* s, const Tag& tag) {
  std::string name = Attribute(tag, "var");
  if (!s->options->interactive) {
    Note(s, "INPUTCHOICE " + name + " keeps '" + Variable(s, name) + "'");
    return;
  }
  std::vector<std::string> choices = SplitChoices(Attribute(tag, "choices"));
  if (choices.empty()) choices = {"Yes", "No"};
  bool set = false;
  std::string current = Variable(s, name, &set);
  std::string preset = set && !current.empty() ? current : choices[0];
  std::string listed;
  for (const std::string& choice : choices) listed += (listed.empty() ? "" : "/") + choice;
  std::string prompt = Attribute(tag, "label") + " (" + listed + ") [" + preset + "]: ";
  std::string chosen;
  for (;;) {
    std::string answer;
    if (!AskPerson(s, prompt, &answer) || answer.empty()) {
      chosen = preset;
      break;
    }
    for (const std::string& choice : choices) {
      if (SameLetters(answer, choice) || (answer.size() == 1 && SameLetters(answer, choice.substr(0, 1)))) {
        chosen = choice;
        break;
      }
    }
    if (!chosen.empty()) break;
    ScreenShow(&s->screen, "Please answer " + listed + ".\n");
  }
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

void HandleExtractFile(Session* s, const Tag& tag, const std::string& line) {
  if (!HasAttribute(tag, "src") || !HasAttribute(tag, "dest")) {
    ++s->extract_failures;
    Report(s, "cannot read the extraction request: " + line);
    return;
  }
  std::string source = Attribute(tag, "src");
  std::string destination = HostPath(Attribute(tag, "dest"));
  std::string relative = HostPath(source);
  if (s->options->package.empty()) {
    ++s->extract_failures;
    Report(s, "cannot extract " + source + ": no package directory was given (--package)");
    return;
  }
  if (!InsidePackage(relative)) {
    ++s->extract_failures;
    Report(s, "cannot extract " + source + ": the name leads out of the package");
    return;
  }
  std::string error;
  if (!CopyFileReplacing(s->options->package + "/" + relative, destination, &error)) {
    ++s->extract_failures;
    Report(s, "cannot extract " + source + " to " + destination + ": " + error);
    return;
  }
  ++s->extracted;
  LogLine(&s->log, "frontend: extracted " + source + " -> " + destination);
  ScreenProgress(&s->screen, "  extracting (" + std::to_string(s->extracted) + ") " + source);
}

void HandleJournal(Session* s, const Tag& tag) {
  std::string path = HostPath(Attribute(tag, "file"));
  if (!IsRegularFile(path)) {
    Note(s, "journal: " + path + " is new");
    return;
  }
  const std::string& dir = s->options->journal;
  if (dir.empty()) {
    Note(s, "journal: " + path + " will be replaced");
    return;
  }
  size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  std::string copy = dir + "/" + path.substr(skip);
  for (int n = 1; access(copy.c_str(), F_OK) == 0; ++n) copy = dir + "/" + path.substr(skip) + "." + std::to_string(n);
  std::string error;
  if (!CopyFileReplacing(path, copy, &error)) {
    ++s->journal_failures;
    Report(s, "cannot keep a copy of " + path + " in the journal: " + error);
    return;
  }
  Note(s, "journal: " + path + " saved as " + copy);
}

void Refuse(Session* s) {
  s->refused = true;
  if (s->child > 0 && !s->child_exited) kill(s->child, SIGKILL);
}

void HandleLockFile(Session* s, const Tag& tag) {
  std::string path = HostPath(Attribute(tag, "file"));
  for (const InstallLock& held : s->locks)
    if (held.path == path) return;
  InstallLock lock;
  std::string holder, error;
  bool stale = false;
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
  std::string text = Attribute(tag, "title") + "\n";
  std::string copyright = Attribute(tag, "copyright");
  if (!copyright.empty()) text += copyright + "\n";
  ScreenShow(&s->screen, text + "\n");
  LogLine(&s->log, "== " + Attribute(tag, "title") + " ==");
}

void HandleGetVar(Session* s, const Tag& tag) {
  const std::string& name = tag.text;
  std::string value;
  if (!s->logfile_variable.empty() && name == s->logfile_variable) {
    // The front end settles the log: the person's choice, else kelvane's proposal.
    bool set = false;
    value = Variable(s, name, &set);
    if (!set && s->have_proposed_log) value = s->proposed_log;
    s->logfile_variable.clear();
    s->variables[name] = value;  // asked again, it gets the same answer
    Answer(s, name, value);
    LogSettle(s, HostPath(value));
    return;
  }
  value = Variable(s, name);
  Answer(s, name, value);
}

void ShowMessage(Session* s, bool verbose, const std::string& text) {
  LogWrite(&s->log, text);
  if (!verbose || s->options->verbose) ScreenShow(&s->screen, text);
}

void PassThrough(Session* s, const std::string& line) {
  ScreenShow(&s->screen, line + "\n");
  LogLine(&s->log, line);
}

void HandleTag(Session* s, const std::string& line) {
  Tag tag;
  if (!TagParse(line, &tag)) {
    Report(s, "cannot read the tag: " + line);
    // Never leave kelvane waiting on a question.
    if (StartsWith(line, "<SYNC")) Answer(s, "SYNC", "OK");
    if (StartsWith(line, "<GETVAR")) Answer(s, "GETVAR", "");
    if (StartsWith(line, "<EXTRACTFILE")) ++s->extract_failures;
    return;
  }
  const std::string& name = tag.name;
  if (name == "BEGIN") {
    HandleBegin(s, tag);
  } else if (name == "GETVAR") {
    HandleGetVar(s, tag);
  } else if (name == "SETVAR") {
    s->variables[Attribute(tag, "var")] = Attribute(tag, "value");
    LogLine(&s->log, "frontend: " + Attribute(tag, "var") + " = '" + Attribute(tag, "value") + "'");
  } else if (name == "INPUTDIR") {
    HandleInputDir(s, tag);
  } else if (name == "INPUTCHOICE") {
    HandleInputChoice(s, tag);
  } else if (name == "EXTRACTFILE") {
    HandleExtractFile(s, tag, line);
  } else if (name == "SETLOGFILE") {
    s->proposed_log = Attribute(tag, "location");
    s->have_proposed_log = true;
  } else if (name == "GETLOGFILE") {
    s->logfile_variable = HasAttribute(tag, "var") ? Attribute(tag, "var") : "logfile";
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

void HandleLine(Session* s, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  TranscriptLine(s, '>', line);
  if (s->refused) return;  // kelvane is told nothing more
  if (s->in_message) {
    if (EndsWith(line, "'>")) {
      s->message_text += line.substr(0, line.size() - 2);
      s->in_message = false;
      ShowMessage(s, s->message_verbose, s->message_text);
      s->message_text.clear();
    } else {
      s->message_text += line + "\n";
    }
    return;
  }
  if (!IsTagAt(line, 0)) {
    // A script's output that did not end its line runs into the next tag.
    size_t tag_start = std::string::npos;
    for (size_t pos = line.find('<', 1); pos != std::string::npos; pos = line.find('<', pos + 1)) {
      if (IsTagAt(line, pos)) {
        tag_start = pos;
        break;
      }
    }
    if (tag_start == std::string::npos) {
      PassThrough(s, line);
      return;
    }
    PassThrough(s, line.substr(0, tag_start));
    line.erase(0, tag_start);
  }
  const char* prefix = nullptr;
  bool verbose = false;
  if (StartsWith(line, "<MESSAGE '")) {
    prefix = "<MESSAGE '";
  } else if (StartsWith(line, "<VERBOSEMESSAGE '")) {
    prefix = "<VERBOSEMESSAGE '";
    verbose = true;
  }
  if (prefix) {
    std::string rest = line.substr(strlen(prefix));
    if (EndsWith(rest, "'>")) {
      ShowMessage(s, verbose, rest.substr(0, rest.size() - 2));
    } else {
      s->in_message = true;
      s->message_verbose = verbose;
      s->message_text = rest + "\n";
    }
    return;
  }
  HandleTag(s, line);
}

// --- kelvane's streams ---

void HandleErrorText(Session* s, const char* data, size_t size) {
  ScreenWipeProgress(&s->screen);
  ssize_t ignored = write(STDERR_FILENO, data, size);
  (void)ignored;
  s->err_pending.append(data, size);
  size_t line_end;
  while ((line_end = s->err_pending.find('\n')) != std::string::npos) {
    LogLine(&s->log, "log: " + s->err_pending.substr(0, line_end));
    s->err_pending.erase(0, line_end + 1);
  }
}

// Reads what is there; false at the end of the stream.
bool ReadOutput(Session* s, int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    if (fd == s->child_errors) {
      HandleErrorText(s, buffer, static_cast<size_t>(n));
    } else {
      s->out_pending.append(buffer, static_cast<size_t>(n));
      size_t line_end;
      while ((line_end = s->out_pending.find('\n')) != std::string::npos) {
        std::string line = s->out_pending.substr(0, line_end);
        s->out_pending.erase(0, line_end + 1);
        HandleLine(s, line);
      }
    }
  }
}

bool StartKelvane(Session* s, std::string* error) {
  int in[2], out[2], err[2], exec_report[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(exec_report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make pipes: ") + strerror(errno);
    return false;
  }
  const FrontEndOptions& options = *s->options;
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a process: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // kelvane's working directory is its support directory: the package.
    if (!options.package.empty() && chdir(options.package.c_str()) != 0) {
      int code = errno;
      ssize_t ignored = write(exec_report[1], &code, sizeof code);
      (void)ignored;
      _exit(127);
    }
    char* argv[] = {const_cast<char*>(options.kelvane.c_str()), const_cast<char*>(options.spec.c_str()), nullptr};
    execv(argv[0], argv);
    int code = errno;
    ssize_t ignored = write(exec_report[1], &code, sizeof code);
    (void)ignored;
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(exec_report[1]);
  s->child = pid;
  s->to_child = in[1];
  s->from_child = out[0];
  s->child_errors = err[0];
  int code = 0;
  ssize_t n;
  do n = read(exec_report[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  close(exec_report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    *error = "cannot start " + options.kelvane + (options.package.empty() ? "" : " in " + options.package) +
             ": " + strerror(code);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->child_exited = true;
    return false;
  }
  fcntl(s->from_child, F_SETFL, fcntl(s->from_child, F_GETFL) | O_NONBLOCK);
  fcntl(s->child_errors, F_SETFL, fcntl(s->child_errors, F_GETFL) | O_NONBLOCK);
  return true;
}

void CheckChild(Session* s) {
  if (s->child_exited) return;
  int status;
  pid_t pid = waitpid(s->child, &status, WNOHANG);
  if (pid == s->child) {
    s->child_exited = true;
    s->child_status = status;
  }
}

// Runs until kelvane has ended. Its end, not the end of its output, ends the
// run: a program that a script started in the background may hold the pipes.
void Converse(Session* s) {
  bool out_open = true, err_open = true;
  struct timespec out_closed_at = {0, 0};
  while (!s->child_exited) {
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {g_child_signal_pipe[0], POLLIN, 0};
    if (out_open) fds[count++] = {s->from_child, POLLIN, 0};
    if (err_open) fds[count++] = {s->child_errors, POLLIN, 0};
    CheckChild(s);
    if (s->child_exited) break;
    int timeout = -1;
    if (!out_open && !s->killed_for_closed_output && !s->refused) {
      // Without its output kelvane cannot be followed; it must not go on on
      // its own. One that is ending anyway is given a moment to do so.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long waited = (now.tv_sec - out_closed_at.tv_sec) * 1000 + (now.tv_nsec - out_closed_at.tv_nsec) / 1000000;
      if (waited >= kClosedOutputGraceMs) {
        kill(s->child, SIGKILL);
        s->killed_for_closed_output = true;
      } else {
        timeout = static_cast<int>(kClosedOutputGraceMs - waited);
      }
    }
    if (poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      Report(s, std::string("cannot wait for kelvane: ") + strerror(errno));
      kill(s->child, SIGKILL);
      while (waitpid(s->child, &s->child_status, 0) < 0 && errno == EINTR) {
      }
      s->child_exited = true;
      break;
    }
    char drain[64];
    while (read(g_child_signal_pipe[0], drain, sizeof drain) > 0) {
    }
    for (int i = 1; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == s->from_child;
      if (ReadOutput(s, fds[i].fd)) continue;
      if (is_out) {
        out_open = false;
        clock_gettime(CLOCK_MONOTONIC, &out_closed_at);
      } else {
        err_open = false;
      }
    }
  }
  // What kelvane wrote before it ended is still in the pipes.
  if (out_open) ReadOutput(s, s->from_child);
  if (err_open) ReadOutput(s, s->child_errors);
  if (s->in_message) {
    // Cut off inside a message: show what came of it.
    TranscriptLine(s, '>', s->out_pending);
    s->in_message = false;
    ShowMessage(s, s->message_verbose, s->message_text + s->out_pending);
  } else if (!s->out_pending.empty()) {
    HandleLine(s, s->out_pending);
  }
  s->out_pending.clear();
  if (!s->err_pending.empty()) LogLine(&s->log, "log: " + s->err_pending);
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

int Finish(Session* s) {
  int code = 1;
  int status = s->child_status;
  if (s->refused) {
    code = 1;
  } else if (WIFSIGNALED(status)) {
    code = 128 + WTERMSIG(status);
    if (s->killed_for_closed_output)
      Report(s, "kelvane closed its output before it ended; it was stopped and the installation is incomplete");
    else
      Report(s, "kelvane was killed by " + SignalName(WTERMSIG(status)) + "; the installation is incomplete");
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    if (code != 0) Note(s, "kelvane ended with exit code " + std::to_string(code));
  }
  if (s->extract_failures > 0) {
    Report(s, std::to_string(s->extract_failures) + " package file(s) could not be extracted; the installation is incomplete");
    if (code == 0) code = 1;
  }
  if (s->journal_failures > 0) {
    Report(s, std::to_string(s->journal_failures) + " replaced file(s) could not be kept in the journal");
    if (code == 0) code = 1;
  }
  ScreenWipeProgress(&s->screen);
  if (s->extracted > 0) LogLine(&s->log, "frontend: " + std::to_string(s->extracted) + " file(s) extracted");
  LogLine(&s->log, "frontend: finished " + TimeNow() + ", exit code " + std::to_string(code));
  TranscriptLine(s, '#', "exit code " + std::to_string(code));
  return code;
}

}  // namespace

int SessionRun(const FrontEndOptions& options) {
  Session session;
  Session* s = &session;
  s->options = &options;
  s->screen.tty = isatty(STDOUT_FILENO) != 0;
  for (const auto& [name, value] : options.variables) s->variables[name] = value;
  // A relative INSTALLDIR is taken from where the front end was started.
  if (!s->variables.count("CWD")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) s->variables["CWD"] = cwd;
  }

  if (!options.transcript.empty()) {
    if (MakeParentDirs(options.transcript)) s->transcript = fopen(options.transcript.c_str(), "we");
    if (!s->transcript) {
      fprintf(stderr, "kelvane-frontend: cannot write the transcript %s: %s\n", options.transcript.c_str(),
              strerror(errno));
      return 1;
    }
  }
  LogWrite(&s->log, "==== kelvane-frontend: " + options.spec + ", started " + TimeNow() + " ====\n");

  if (pipe2(g_child_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "kelvane-frontend: cannot make a pipe: %s\n", strerror(errno));
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnChildSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!StartKelvane(s, &error)) {
    Report(s, error);
    if (s->transcript) fclose(s->transcript);
    return 1;
  }
  TranscriptLine(s, '#', "kelvane " + options.kelvane + " " + options.spec);
  Note(s, "started " + options.kelvane + " (pid " + std::to_string(s->child) + ")");

  Converse(s);
  int code = Finish(s);

  for (InstallLock& lock : s->locks) InstallLockRelease(&lock);
  close(s->to_child);
  close(s->from_child);
  close(s->child_errors);
  if (s->log.file) fclose(s->log.file);
  if (s->transcript) fclose(s->transcript);
  return code;
}
