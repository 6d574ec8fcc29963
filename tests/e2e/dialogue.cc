/*
 * Runs the kelvane binary as a child process and plays its front end: it reads tags from the
 * child's standard output, writes answers to its standard input and collects standard error as a
 * log. DialogueRun owns the poll loop; output passes from ReadSome through TakeOutput and
 * HandleLine to HandleTag, which queues answers that WritePending sends. The Dialogue holds
 * settings and results and outlives the run, while Run holds the descriptors and half-finished
 * text. Arguments, environment and paths must be set before DialogueRun, which works once per
 * Dialogue. The remaining functions prepare answers and files, or compare and pick apart what was
 * recorded.
 */
#include "e2e/dialogue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/files.h"

// POSIX leaves it to the program to declare this; Environment copies the inherited entries from
// it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a shorter text the subtraction would wrap around and
  // compare would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What goes on while a run is under way.
struct Run {
  Dialogue* d;
  pid_t pid = -1;
  int in = -1;   // kelvane's standard input (our write end)
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  std::string pending_input;  // answer lines not yet written
  bool close_input_when_written = false;
  std::string partial_line;   // output after the last line feed
  // While this is set, HandleLine adds lines to message instead of treating them as tags.
  bool in_message = false;    // inside a MESSAGE tag that spans lines
  std::string message;
};

void CloseFd(int* fd) {
  // The -1 marks a closed stream for the poll loop and the writers, and makes a second call
  // harmless.
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Only records and queues the answer; WritePending does the writing. Once input is closed or due
// to close, the answer is dropped and not recorded, so answers and transcript hold just what was
// queued for kelvane.
void SendAnswer(Run& run, const std::string& answer) {
  Dialogue& d = *run.d;
  if (run.in < 0 || run.close_input_when_written) return;
  d.answers.push_back(answer);
  d.transcript.push_back({false, answer});
  run.pending_input += answer + "\n";
  // A negative close_input_after never closes the input. With 2, the second answer is still queued
  // and the input closes once it has been written.
  if (d.close_input_after >= 0 && static_cast<int>(d.answers.size()) >= d.close_input_after) {
    run.close_input_when_written = true;
  }
}

// Queued answers come first and are used up one by one; after that the variable's current value is
// given, or an empty line if it has none.
std::string AnswerFor(Dialogue& d, const std::string& name) {
  auto queue = d.queued.find(name);
  if (queue != d.queued.end() && !queue->second.empty()) {
    std::string answer = queue->second.front();
    queue->second.pop_front();
    return answer;
  }
  auto var = d.vars.find(name);
  return var != d.vars.end() ? var->second : std::string();
}

void HandleTag(Run& run, const std::string& tag) {
  Dialogue& d = *run.d;
  d.tags.push_back(tag);
  // The hook runs before the tag is acted on, so it can still queue the answer to the very GETVAR
  // it is shown.
  if (d.on_tag) d.on_tag(d, tag);
  if (StartsWith(tag, "<GETVAR ") && EndsWith(tag, ">")) {
    // The opening part is 8 characters and the closing bracket 1, so "<GETVAR foo>", 12 long,
    // gives 3 characters from position 8: "foo".
    SendAnswer(run, AnswerFor(d, tag.substr(8, tag.size() - 9)));
  } else if (tag == "<SYNC>") {
    if (d.on_sync) d.on_sync(d);
    // Moved only after the hook returns, so a DialogueExtractFromPackage call inside on_sync sees
    // the tags since the previous SYNC. Setting it earlier would leave that call nothing to copy.
    d.synced = d.tags.size();
    // The hook may have set close_input_after to close the input here instead.
    if (d.close_input_after >= 0 && static_cast<int>(d.answers.size()) >= d.close_input_after) {
      // With this set, SendAnswer below drops the sync answer, so kelvane meets end of input
      // instead of a reply.
      run.close_input_when_written = true;
    }
    SendAnswer(run, d.sync_answer);
  } else if (StartsWith(tag, "<SETVAR ")) {
    // Later GETVARs for this name get the new value, unless a queued answer comes first.
    d.vars[DialogueTagAttribute(tag, "var")] = DialogueTagAttribute(tag, "value");
  }
}

// One line of kelvane's output, line feed removed. A MESSAGE text may hold
// line ends; its tag ends at a line that ends in "'>", and nothing inside it
// is a question.
void HandleLine(Run& run, const std::string& line) {
  Dialogue& d = *run.d;
  d.lines.push_back(line);
  d.transcript.push_back({true, line});
  if (run.in_message) {
    run.message += "\n" + line;
    if (EndsWith(line, "'>")) {
      run.in_message = false;
      HandleTag(run, run.message);
    }
    return;
  }
  for (const char* prefix : {"<MESSAGE '", "<VERBOSEMESSAGE '"}) {
    std::string open = prefix;
    if (StartsWith(line, open)) {
      // The extra 2 keeps the opening quote from also counting as the closing one: "<MESSAGE '>"
      // is 11 long, under the 12 needed, so the message stays open.
      if (line.size() >= open.size() + 2 && EndsWith(line, "'>")) break;
      run.in_message = true;
      run.message = line;
      return;
    }
  }
  HandleTag(run, line);
}

// A read can stop anywhere in a line, so the unfinished tail waits for the next call: "a\nb"
// handles "a" and keeps "b".
void TakeOutput(Run& run, const char* data, size_t size) {
  run.partial_line.append(data, size);
  size_t start = 0;
  size_t end;
  while ((end = run.partial_line.find('\n', start)) != std::string::npos) {
    HandleLine(run, run.partial_line.substr(start, end - start));
    start = end + 1;
  }
  run.partial_line.erase(0, start);
}

void FinishOutput(Run& run) {
  // A last line without a line feed still counts as a line.
  if (!run.partial_line.empty()) HandleLine(run, run.partial_line);
  run.partial_line.clear();
  if (run.in_message) {  // the output ended inside a tag: keep what came
    run.in_message = false;
    // Goes straight into tags, past HandleTag, so no hook is called for an unfinished message.
    run.d->tags.push_back(run.message);
  }
}

// Reads what is there; false once the stream has ended or failed.
bool ReadSome(Run& run, int fd, bool is_output) {
  // The descriptor must be non-blocking: the loop reads until EAGAIN, and a blocking read would
  // stall the whole run, its deadline included.
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (is_output) TakeOutput(run, chunk, static_cast<size_t>(n));
      else run.d->log.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void WritePending(Run& run) {
  while (!run.pending_input.empty() && run.in >= 0) {
    ssize_t n = write(run.in, run.pending_input.data(), run.pending_input.size());
    if (n > 0) {
      // A pipe may take only part of the text; the rest stays for the next round.
      run.pending_input.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // kelvane no longer reads (EPIPE): drop what it will never get.
    run.pending_input.clear();
    CloseFd(&run.in);
  }
  // Closing waits for the last queued byte, so kelvane gets the final answer before end of input.
  if (run.pending_input.empty() && run.close_input_when_written) CloseFd(&run.in);
}

std::vector<std::string> Environment(const Dialogue& d) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"KELVANE_REGISTRY", d.dir + "/registry.hive"},
      {"KELVANE_SYSTEM_DIR", d.dir + "/system"},
      {"KELVANE_SYSTEMCTL", d.dir + "/no-systemctl"},
  };
  for (const auto& extra : d.env) settings.push_back(extra);
  std::map<std::string, std::string> chosen;
  // Later settings overwrite earlier ones, so an entry in d.env replaces a default of the same
  // name.
  for (const auto& setting : settings) chosen[setting.first] = setting.second;
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // Inherited entries that are being replaced are left out, so no chosen name appears twice.
    if (!chosen.count(name)) result.push_back(text);
  }
  for (const auto& setting : chosen) result.push_back(setting.first + "=" + setting.second);
  return result;
}

// Keeps each reported line on one line and makes a stray carriage return visible.
std::string Escaped(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += "\\n";
    else if (c == '\r') result += "\\r";
    else if (c == '\t') result += "\\t";
    else result += c;
  }
  return result;
}

::testing::AssertionResult Compare(const std::vector<std::string>& actual,
                                   const std::vector<std::string>& expected, bool prefix_only) {
  size_t common = std::min(actual.size(), expected.size());
  size_t first = 0;
  while (first < common && actual[first] == expected[first]) ++first;
  bool length_ok = prefix_only ? actual.size() >= expected.size() : actual.size() == expected.size();
  if (first == expected.size() && length_ok) return ::testing::AssertionSuccess();
  std::ostringstream report;
  report << "dialogue differs at line " << first + 1 << " (" << actual.size() << " lines, expected "
         << (prefix_only ? "at least " : "") << expected.size() << ")\n";
  if (first < expected.size()) report << "  expected: " << Escaped(expected[first]) << "\n";
  else report << "  expected: (end)\n";
  if (first < actual.size()) report << "  actual:   " << Escaped(actual[first]) << "\n";
  else report << "  actual:   (end)\n";
  report << "the whole dialogue:\n";
  for (size_t i = 0; i < actual.size(); ++i) {
    report << (i == first ? "=> " : "   ") << Escaped(actual[i]) << "\n";
  }
  return ::testing::AssertionFailure() << report.str();
}

}  // namespace

// dir is filled from scratch, so scratch has to be constructed before it. The directory made here
// is the one Environment passes as KELVANE_SYSTEM_DIR.
Dialogue::Dialogue() : binary(KELVANE_BINARY), dir(scratch.path()) {
  std::error_code error;
  fs::create_directories(dir + "/system", error);
}

std::string DialogueWriteFile(Dialogue& d, const std::string& relative, const std::string& text) {
  // An absolute path given as relative replaces d.dir instead of being joined to it.
  std::string path = (fs::path(d.dir) / relative).string();
  WriteFile(path, text);
  return path;
}

void DialogueAnswer(Dialogue& d, const std::string& name, const std::string& value) {
  d.queued[name].push_back(value);
}

void DialogueSet(Dialogue& d, const std::string& name, const std::string& value) { d.vars[name] = value; }

int DialogueRun(Dialogue& d) {
  if (d.started) {
    ADD_FAILURE() << "a Dialogue runs once";
    return -1;
  }
  // Set before anything can fail, so a run whose pipes or fork failed is used up too.
  d.started = true;

  std::vector<std::string> arguments = {d.binary};
  if (d.args.empty()) arguments.push_back(d.spec_path);
  else arguments.insert(arguments.end(), d.args.begin(), d.args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of arguments, which must not change until execve. All of
  // it is built before fork because the child may not allocate.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = Environment(d);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string work_dir = d.work_dir.empty() ? d.dir : d.work_dir;

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of kelvane; the dup2 copies do not carry the
  // flag. An inherited write end of its own input would keep it from ever seeing end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return -1;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    return -1;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    // An ignored signal stays ignored across execve, so the default is restored for kelvane.
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &deflt, nullptr);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(work_dir.c_str()) != 0) _exit(126);
    // No PATH search takes place, and a relative binary path is looked up from work_dir, since
    // chdir came first.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or its own copies would keep the output streams from
  // ever reaching their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
    return -1;
  }
  setpgid(pid, pid);  // also from here, so that a kill cannot come before the child's own call

  // A front end that kelvane stops reading from must not die of SIGPIPE.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  Run run;
  run.d = &d;
  run.pid = pid;
  run.in = in_pipe[1];
  run.out = out_pipe[0];
  run.err = err_pipe[0];
  for (int fd : {run.in, run.out, run.err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (d.close_input_after == 0) CloseFd(&run.in);

  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole run, including the wait for exit after the streams have closed.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(d.timeout_ms);
  auto remaining_ms = [&]() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  auto kill_run = [&]() {
    d.timed_out = true;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  };

  int status = 0;
  bool reaped = false;
  while (run.out >= 0 || run.err >= 0) {
    if (remaining_ms() <= 0) {
      kill_run();
      break;
    }
    pollfd fds[3];
    int count = 0;
    if (run.out >= 0) fds[count++] = {run.out, POLLIN, 0};
    if (run.err >= 0) fds[count++] = {run.err, POLLIN, 0};
    // Polled only when there is something to write; an idle pipe with room is always ready and
    // would turn the loop into a busy one.
    if (run.in >= 0 && !run.pending_input.empty()) fds[count++] = {run.in, POLLOUT, 0};
    // The cap of 100 ms brings the loop back to the quiet check below even when nothing arrives.
    int ready = poll(fds, count, std::min(remaining_ms(), 100));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == run.in) {
        WritePending(run);
      } else if (fds[i].fd == run.out) {
        if (!ReadSome(run, run.out, true)) CloseFd(&run.out);
      } else if (fds[i].fd == run.err) {
        if (!ReadSome(run, run.err, false)) CloseFd(&run.err);
      }
    }
    // Answers found in this round go out at once.
    WritePending(run);
    if (ready == 0) {
      // Quiet: kelvane may have ended while a child of its own still holds
      // the streams open. Take what is left and stop.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        if (run.out >= 0) ReadSome(run, run.out, true);
        if (run.err >= 0) ReadSome(run, run.err, false);
        break;
      }
    }
  }
  FinishOutput(run);
  // The streams can end before the process does, so its exit is awaited here, still under the
  // deadline. After a kill the loop goes on until the child is collected.
  while (!reaped) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      reaped = got == pid;
      break;
    }
    if (remaining_ms() <= 0 && !d.timed_out) kill_run();
    poll(nullptr, 0, 5);
  }
  // Whatever kelvane left running in its group goes with it.
  kill(-pid, SIGKILL);
  CloseFd(&run.in);
  CloseFd(&run.out);
  CloseFd(&run.err);
  sigaction(SIGPIPE, &previous, nullptr);

  // A time-out the test expects is still recorded in timed_out, but does not fail it.
  if (d.timed_out && !d.expect_time_out) {
    ADD_FAILURE() << d.binary << " did not finish within " << d.timeout_ms
                  << " ms; it was killed with its process group";
  }
  if (!reaped) d.exit_code = -1;
  else if (WIFEXITED(status)) d.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    d.signal = WTERMSIG(status);
    // Follows the shell's convention: a run killed by SIGKILL, signal 9, gives 137.
    d.exit_code = 128 + d.signal;
  }
  return d.exit_code;
}

std::vector<std::string> DialogueTranscript(const Dialogue& d) {
  std::vector<std::string> result;
  for (const DialogueEntry& entry : d.transcript) result.push_back((entry.from_kelvane ? "> " : "< ") + entry.text);
  return result;
}

// The matching line is included; without a match the whole list comes back.
std::vector<std::string> DialogueUpTo(const std::vector<std::string>& lines, const std::string& line_prefix) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    result.push_back(line);
    if (StartsWith(line, line_prefix)) break;
  }
  return result;
}

::testing::AssertionResult DialogueEqual(const std::vector<std::string>& actual,
                                         const std::vector<std::string>& expected) {
  return Compare(actual, expected, false);
}

::testing::AssertionResult DialogueStartsWith(const std::vector<std::string>& actual,
                                              const std::vector<std::string>& expected) {
  return Compare(actual, expected, true);
}

std::string DialogueTagAttribute(const std::string& tag, const std::string& name) {
  // The leading space stops a name from matching the tail of a longer attribute name.
  std::string key = " " + name + "=";
  size_t at = tag.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (at >= tag.size()) return "";
  char quote = tag[at];
  if (quote == '\'' || quote == '"') {
    ++at;
    for (size_t end = tag.find(quote, at); end != std::string::npos; end = tag.find(quote, end + 1)) {
      // A quote closes the value only before a space, a closing bracket or the end of the tag, so
      // value='it's here' gives "it's here".
      if (end + 1 == tag.size() || tag[end + 1] == ' ' || tag[end + 1] == '>') return tag.substr(at, end - at);
    }
    return tag.substr(at);
  }
  size_t end = tag.find_first_of(" >", at);
  return tag.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Only the separators change, so "a\b" becomes "a/b"; a drive letter stays as it is.
std::string DialogueHostPath(const std::string& windows_path) {
  std::string path = windows_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Handles the EXTRACTFILE tags from d.synced on and returns how many files were copied. It leaves
// synced alone, so a second call before the next SYNC copies the same files again.
int DialogueExtractFromPackage(Dialogue& d, const std::string& package_dir) {
  int copied = 0;
  for (size_t i = d.synced; i < d.tags.size(); ++i) {
    const std::string& tag = d.tags[i];
    if (!StartsWith(tag, "<EXTRACTFILE ")) continue;
    std::string source = DialogueTagAttribute(tag, "src");
    fs::path from = fs::path(package_dir) / DialogueHostPath(source);
    fs::path to = DialogueHostPath(DialogueTagAttribute(tag, "dest"));
    std::error_code error;
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), error);
    error.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    // One failed copy does not stop the others. A directory that could not be made shows up here
    // as well, through the copy that then fails.
    if (error) d.extract_failures.push_back(source + ": " + error.message());
    else ++copied;
  }
  return copied;
}
