// kelvane's streams: its output read into whole lines for the dialogue, its
// diagnostic log kept, and the waits, which end with kelvane's end.
#include "session_state.h"

#include <cerrno>
#include <string>

#include "lines.h"

namespace frontend_session {

namespace {

// What is kept of kelvane's diagnostic log while no log file holds it.
const size_t kUnloggedLimit = 1u << 20;

// How long a kelvane that closed its output may take to end by itself.
const long kClosedOutputGraceMs = 1000;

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

}  // namespace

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

}  // namespace frontend_session
