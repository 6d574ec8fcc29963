// kelvane-frontend: the reference front end. It starts kelvane as a child,
// answers its questions, extracts the package files it asks for and keeps the
// run's log, journal, lock file and transcript.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct FrontEndOptions {
  std::string kelvane;     // the kelvane binary; empty: found beside this program
  std::string spec;        // the spec file handed to kelvane
  std::string package;     // --package: the directory that holds the package files
  std::string journal;     // --journal: where replaced files are copied first
  std::string transcript;  // --transcript: the dialogue, both directions
  bool verbose = false;
  bool interactive = false;
  // --set and --answers in command-line order; a later value wins.
  std::vector<std::pair<std::string, std::string>> variables;
};

// What is shown on standard output: message text, passed-through lines and,
// on a terminal, one progress line that is wiped before anything else is shown.
struct Screen {
  bool tty = false;
  bool progress_shown = false;
  std::string open_line;  // what stands on the current line since its last line end
};

// The run's log. Entries made before the log file is settled are held and
// written once it is.
struct RunLog {
  FILE* file = nullptr;
  std::string path;
  std::string held;
  bool at_line_start = true;
};

struct InstallLock {
  std::string path;
  int fd = -1;
};

struct Session {
  const FrontEndOptions* options = nullptr;
  std::map<std::string, std::string> variables;
  Screen screen;
  RunLog log;
  FILE* transcript = nullptr;
  std::vector<InstallLock> locks;
  std::string proposed_log;  // the SETLOGFILE location
  bool have_proposed_log = false;
  std::string logfile_variable;  // set by GETLOGFILE: its GETVAR settles the log

  pid_t child = -1;
  int to_child = -1;    // kelvane's standard input
  int from_child = -1;  // kelvane's standard output
  int child_errors = -1;  // kelvane's standard error
  bool child_exited = false;
  int child_status = 0;
  bool answers_lost = false;  // an answer could not be written: kelvane had gone

  std::string out_pending;  // bytes of kelvane's output not yet a whole line
  std::string err_pending;  // the same for its standard error, for the log
  bool in_message = false;  // inside a MESSAGE or VERBOSEMESSAGE spanning lines
  bool message_verbose = false;
  std::string message_text;

  bool refused = false;  // the lock file was held by another run: kelvane stopped
  bool killed_for_closed_output = false;
  int extracted = 0;
  int extract_failures = 0;
  int journal_failures = 0;
};

// --- files.cc: paths, copies, the lock file ---
// A path that kelvane writes (backslashes) as the host's path.
std::string HostPath(const std::string& windows_path);
// Creates the directories above path (not path itself); false with errno set.
bool MakeParentDirs(const std::string& path);
bool MakeDirectories(const std::string& dir);
bool IsRegularFile(const std::string& path);
// Copies from over to, keeping the permission bits, through a temporary file
// beside to that is renamed over it; false with *error set to the failure.
bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error);
// 1: the lock is held; 0: another run holds it (*holder names it when known);
// -1: the lock file could not be made (*error).
int InstallLockAcquire(const std::string& path, InstallLock* lock, std::string* holder,
                       std::string* error, bool* was_stale);
void InstallLockRelease(InstallLock* lock);
std::string AbsolutePath(const std::string& path);

// --- session.cc: the run ---
int SessionRun(const FrontEndOptions& options);
