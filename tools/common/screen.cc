// The screen, the run's log and the transcript.
#include "common/screen.h"

#include <cerrno>

#include "platform/path.h"
#include "platform/platform.h"

namespace {

// A held log that never gets a file stops growing here.
const size_t kHeldLogLimit = 8u << 20;
const size_t kLogBufferSize = 64u << 10;

// Waits for the person's input; false once the run is cancelled. Standard
// input is unbuffered (SessionRun), so what the wait sees is all there is.
bool InputComes(Screen* screen) {
  if (!screen->cancel) return true;
  for (;;) {
    if (*screen->cancel) return false;
    int ready = Plat().InputWait();
    if (ready < 0) return true;
    if (ready > 0) return !*screen->cancel;
  }
}

void WipeProgressLine(Screen* screen) {
  if (!screen->progress_shown) return;
  fputs("\r\033[K", stdout);
  fputs(screen->open_line.c_str(), stdout);
  screen->progress_shown = false;
}

}  // namespace

void ScreenWipeProgress(Screen* screen) {
  WipeProgressLine(screen);
  // What was shown comes before what is written to standard error next.
  fflush(stdout);
}

void ScreenShow(Screen* screen, const std::string& text) {
  WipeProgressLine(screen);
  fwrite(text.data(), 1, text.size(), stdout);
  size_t line_end = text.find_last_of('\n');
  if (line_end == std::string::npos) screen->open_line += text;
  else screen->open_line = text.substr(line_end + 1);
}

void ScreenFlush(Screen*) { fflush(stdout); }

void ScreenProgress(Screen* screen, const std::string& text) {
  if (!screen->tty) return;
  std::string shown = text;
  size_t columns = static_cast<size_t>(Plat().ConsoleColumns());
  if (columns > 1 && shown.size() >= columns)
    shown.resize(columns - 1);  // a wrapped line could not be wiped with one carriage return
  fputs("\r\033[K", stdout);
  fputs(shown.c_str(), stdout);
  fflush(stdout);
  screen->progress_shown = true;
}

bool ScreenAsk(Screen* screen, const std::string& prompt, std::string* answer) {
  ScreenShow(screen, prompt);
  ScreenFlush(screen);
  char buffer[4096];
  if (!InputComes(screen) || !fgets(buffer, sizeof buffer, stdin)) {
    ScreenShow(screen, "\n");
    return false;
  }
  *answer = buffer;
  while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
  if (Plat().StreamIsConsole(0)) screen->open_line.clear();
  else ScreenShow(screen, *answer + "\n");  // show what was read from a pipe
  return true;
}

std::string LogStamp() {
  LocalTime now;
  if (!Plat().LocalTimeNow(&now)) return "(no time) ";
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", now.year, now.month, now.day, now.hour,
           now.minute, now.second, now.millisecond);
  return text;
}

// Each line begins with the moment it was begun; what follows the stamp is
// the text as it came.
void LogWrite(RunLog* log, const std::string& text) {
  if (text.empty()) return;
  std::string stamp, stamped;
  for (size_t start = 0; start < text.size();) {
    if (log->at_line_start) {
      if (stamp.empty()) stamp = LogStamp();
      stamped += stamp;
    }
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    stamped.append(text, start, stop - start);
    log->at_line_start = end != std::string::npos;
    start = stop;
  }
  if (log->file) {
    fwrite(stamped.data(), 1, stamped.size(), log->file);
  } else if (log->held.size() + stamped.size() <= kHeldLogLimit) {
    log->held += stamped;
  }
}

void LogFlush(RunLog* log) {
  if (log->file) fflush(log->file);
}

void LogLine(RunLog* log, const std::string& line) {
  if (!log->at_line_start) LogWrite(log, "\n");
  LogWrite(log, line + "\n");
}

bool LogSettle(RunLog* log, const std::string& path) {
  if (log->file) {
    if (path == log->path) return true;
    LogClose(log);
  }
  if (path.empty()) {
    log->held.clear();
    return true;
  }
  FILE* file = nullptr;
  // Appended to: the log of an installation holds all its runs. A link
  // planted at its place is not followed (ELOOP).
  if (PathMakeParents(path)) file = Plat().FileAppendNoFollow(path.c_str());
  if (!file) return false;
  // Flushed at each message (LogFlush), not at each line.
  setvbuf(file, nullptr, _IOFBF, kLogBufferSize);
  log->file = file;
  log->path = path;
  fwrite(log->held.data(), 1, log->held.size(), file);
  fflush(file);
  log->held.clear();
  log->held.shrink_to_fit();
  return true;
}

void LogClose(RunLog* log) {
  if (log->file) fclose(log->file);
  log->file = nullptr;
}

bool TranscriptOpen(Transcript* transcript, const std::string& path) {
  if (PathMakeParents(path)) transcript->file = Plat().FileOpen(path.c_str(), "w");
  return transcript->file != nullptr;
}

void TranscriptLine(Transcript* transcript, char mark, const std::string& line) {
  if (!transcript->file) return;
  fprintf(transcript->file, "%c %s\n", mark, line.c_str());
  fflush(transcript->file);
}

void TranscriptClose(Transcript* transcript) {
  if (transcript->file) Plat().FileClose(transcript->file);
  transcript->file = nullptr;
}
