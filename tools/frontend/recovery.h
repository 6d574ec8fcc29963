// Finishing what an unfinished run left in an installation directory: the
// one recovery that kelvane-frontend and kelvane-remove share, whether they
// are asked for it (--recover) or find the journal before a run of their own.
// The caller holds the installation's lock file.
#pragma once

#include <string>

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

// Finishes what an earlier run left in install_dir (a host path): its staging
// folder, its journal rolled back and cleared. A journal that is damaged or
// cannot be read is left as found.
Recovery RecoverEarlierRun(const std::string& install_dir, const RecoveryWords& words = RecoveryWords());
