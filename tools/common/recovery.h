// Finishing what an unfinished run left in an installation directory: the
// one recovery that kelvane-frontend and kelvane-remove share, whether they
// are asked for it (--recover) or find the journal before a run of their own.
// The caller holds the installation's lock file.
#pragma once

#include <string>
#include <vector>

enum RecoveryResult {
  kRecoveryNothing,  // nothing was left, or only the leftovers of a finished run, now cleared
  kRecoveryUndone,   // an unfinished run was rolled back completely and cleared
  kRecoveryFinished,  // a run that had ended left its product stopped: given back as it was (text says how)
  kRecoveryFailed,   // damaged, unreadable, not completely rolled back or not cleared: what stays is named
};

struct Recovery {
  RecoveryResult result = kRecoveryNothing;
  std::string text;  // what to tell the person, without a line end; empty for kRecoveryNothing
};

// What the messages call the run: "installation" (the front end's wording)
// or "run" (kelvane-remove's, which finds either kind).
struct RecoveryWords {
  const char* run = "installation";
  const char* tool = "kelvane-frontend";
};

// What a run would find in install_dir (a host path) that an unfinished run
// left there, as a problem of a plan or a check: empty when nothing is.
std::string UnfinishedRunProblem(const std::string& install_dir);

// Finishes what an earlier run left in install_dir (a host path): its staging
// folder, its journal rolled back and cleared. A journal that is damaged or
// cannot be read is left as found.
Recovery RecoverEarlierRun(const std::string& install_dir, const RecoveryWords& words = RecoveryWords());

// --recover DIR: under DIR's lock file, finishes what an unfinished run left
// there, and says what it found. The exit code (kExitSucceeded,
// kExitNotUndone or kExitRefused).
int RecoverDirectory(const std::string& dir, const RecoveryWords& words);

// --recover --all: every installation that the catalog records (its
// manifest's directory), that a run's record beside the catalog names (also
// one the catalog does not know yet), and the directories given, each in
// turn as RecoverDirectory does. The worst exit code.
int RecoverEvery(const std::vector<std::string>& given, const RecoveryWords& words);

// kelvane-frontend --recover DIR: RecoverDirectory in the front end's words.
int RecoverInstallation(const std::string& dir);
