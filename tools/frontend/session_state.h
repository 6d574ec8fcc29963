// The state of one run of the front end and what the parts of its session
// share: the dialogue (session_dialogue.cc), kelvane's streams
// (session_streams.cc), the run's changes (session_changes.cc) and the run's
// end (session_end.cc), beside the run itself (session.cc). Only the
// session's own sources include this.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/install_lock.h"
#include "common/record.h"
#include "common/run_transaction.h"
#include "common/screen.h"
#include "common/staging.h"
#include "explain.h"
#include "extractions.h"
#include "folders.h"
#include "frontend_tool.h"
#include "progress.h"
#include "tag.h"
#include "verify.h"

namespace frontend_session {

// How long the rest of a killed group may take to be gone.
const int kGroupEndMs = 3000;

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
  RunTransaction run;  // the run's transaction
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

// --- session.cc ---
int CancelRequest();
bool StartsWith(const std::string& text, const char* prefix);
std::string HostPath(const std::string& windows_path);
// The front end's own findings: in the log always, on standard error when
// they are failures or --verbose asks for them.
void Note(Session* s, const std::string& text);
void Report(Session* s, const std::string& text);
// The installation directory as kelvane last set it, as a host path.
std::string InstallDir(Session* s);
// What the person is told of the run's end: on the screen and in the log.
void Conclude(Session* s, const std::string& text);
// A failure that dooms the run: kelvane (its whole group) is ended at once,
// told nothing more, and the run is undone.
void Stop(Session* s);
std::string Variable(Session* s, const std::string& name, bool* set = nullptr);
// A new phase of the plan: the one that ended goes into the log with its
// time, the new one onto the progress line.
void PhaseChanged(Session* s, const std::string& ended);
void Refuse(Session* s, int code);
std::string TimeNow();

// --- session_dialogue.cc ---
void Cancel(Session* s);
void ShowMessage(Session* s, bool verbose, const std::string& text);
void HandleLine(Session* s, std::string line);

// --- session_streams.cc ---
// Runs until kelvane has ended. Its end, not the end of its output, ends the
// run: a program that a script started in the background may hold the pipes.
void Converse(Session* s);

// --- session_changes.cc ---
void HandleExtractFile(Session* s, const Tag& tag, const std::string& line);
// The extractions asked for since the last SYNC: recorded together (one
// durable append), then copied.
void CarryOutExtractions(Session* s);
// At a SYNC: the extractions asked for, then the archive announced, whose
// writing starts once kelvane has its answer.
void WorkOffRequests(Session* s);
void JournalFailed(Session* s, const std::string& text);
void HandleJournal(Session* s, const Tag& tag);
void HandleLockFile(Session* s, const Tag& tag);

// --- session_end.cc ---
int Finish(Session* s);

}  // namespace frontend_session
