// What a run shows on standard output, and what it keeps: the run's log and
// the transcript of the dialogue.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

// Message text, passed-through lines and, on a terminal, one progress line
// that is wiped before anything else is shown.
struct Screen {
  bool tty = false;
  bool progress_shown = false;
  std::string open_line;  // what stands on the current line since its last line end
  // The run's first cancel request, 0 before one came; null: nothing to cancel.
  const volatile sig_atomic_t* cancel = nullptr;
};

void ScreenWipeProgress(Screen* screen);
// Buffered: shown at the next ScreenFlush, before anything goes to standard
// error, and before a question waits.
void ScreenShow(Screen* screen, const std::string& text);
void ScreenFlush(Screen* screen);
// Shown only on a terminal, cut to its width.
void ScreenProgress(Screen* screen, const std::string& text);
// A line from the person at the terminal; false at the end of input, or
// when a signal cancelled the run meanwhile.
bool ScreenAsk(Screen* screen, const std::string& prompt, std::string* answer);

// The run's log. Entries made before the log file is settled are held and
// written once it is.
struct RunLog {
  FILE* file = nullptr;
  std::string path;
  std::string held;
  bool at_line_start = true;
};

// Buffered: a crash loses what came since the last LogFlush. Each line is
// stamped with the local time it was begun at ("2026-12-21 09:41:02.123 ").
void LogWrite(RunLog* log, const std::string& text);
void LogFlush(RunLog* log);
// text on a line of its own.
void LogLine(RunLog* log, const std::string& line);
// The log goes to path from now on, appended to, with what was held first;
// an empty path drops what was held. False (errno set) when path cannot be
// written.
bool LogSettle(RunLog* log, const std::string& path);
void LogClose(RunLog* log);

// The dialogue both ways: "> " kelvane's lines, "< " the answers, "# " notes.
struct Transcript {
  FILE* file = nullptr;
};

// False (errno set) when path cannot be written.
bool TranscriptOpen(Transcript* transcript, const std::string& path);
void TranscriptLine(Transcript* transcript, char mark, const std::string& line);
void TranscriptClose(Transcript* transcript);
