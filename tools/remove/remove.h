// kelvane-remove: takes one patch off an installation as the removal
// planner plans it, every change inside the installation's transaction, so
// that a failure or a crash at any point leaves the installation as it was.
#pragma once

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/installed_files.h"
#include "common/run_transaction.h"
#include "hive/hive.h"
#include "removal/archives.h"
#include "removal/installation.h"
#include "removal/paths.h"
#include "removal/removal.h"

// The removal's names for the outcomes of the one table (common/exit_codes.h).
enum RemoveExit {
  kRemoveSucceeded = kExitSucceeded,  // removed, or with --dry-run the plan shown
  kRemoveUndone = kExitUndone,        // failed, and everything was put back
  kRemoveNotUndone = kExitNotUndone,  // failed and not put back completely: the journal stays
  kRemoveRefused = kExitRefused,      // refused before any change
  kRemoveCancelled = kExitCancelled,  // answered no, or a signal
};

struct RemoveOptions {
  bool dry_run = false;
  bool yes = false;
  bool prune_backups = false;
  bool json = false;
  std::string install_dir;  // as given
  std::string patch;
  std::string recover;  // --recover: only roll back what a run left there
};

// What a removal works on: the installation and the plan, read before
// anything changes. Paths in the library's form (backslashes) unless named
// host_.
struct RemoveTarget {
  std::string host_install_dir;  // absolute, as the host writes it
  std::string manifest_path;
  Hive manifest = nullptr;
  Installation installation;
  RemovalPlaces places;
  RemovalPlan plan;
  std::vector<std::string> prune;  // archives --prune-backups deletes, when it is given
  std::vector<std::string> warnings;
  BackupArchiveCache cache;
  // What runs installed (beside the manifest), and the files the removal
  // would delete or restore that were changed since: their changes are kept
  // beside them as NAME.kelvane-local.
  InstalledFiles record;
  std::vector<std::string> local_changes;  // host paths
};

// --- target.cc ---
// Reads the manifest of the installation in install_dir and plans taking
// patch off. False, with *problem, when there is no installation there or
// its manifest cannot be read; a plan that is not possible is still made.
bool RemoveTargetLoad(const std::string& install_dir, const std::string& patch, bool prune_backups,
                      RemoveTarget* target, std::string* problem);
void RemoveTargetFree(RemoveTarget* target);

// --- show.cc ---
std::string RemovePlanText(const RemoveTarget& target);
// One JSON object (docs/removal.md).
std::string RemovePlanJson(const RemoveTarget& target);

// --- run.cc ---
// The whole removal: under the installation's lock, an unfinished earlier
// run rolled back, the plan made and (on a terminal, without --yes) agreed
// to, then carried out. The exit code.
int RemoveRun(const RemoveOptions& options);
// --recover DIR: rolls back what an unfinished run left in DIR.
int RemoveRecover(const std::string& install_dir);

// --- scripts.cc ---
// The one argument of the second kelvane-remove that runs a script: this,
// then the installation directory and the command, each in hexadecimal,
// joined by a colon.
inline constexpr char kRemoveScriptHostOption[] = "--run-removal-script=";
bool RemoveScriptHostArgument(const char* argument);
// Runs the script the argument names, its output on this process's streams;
// the exit code is the script's (1 when it could not be run at all).
int RemoveScriptHost(const char* argument);

enum RemoveScriptResult {
  kRemoveScriptSucceeded,
  kRemoveScriptFailed,      // *exit_code says how
  kRemoveScriptNotStarted,  // *error says why
  kRemoveScriptCancelled,   // a cancel request came; the script was ended
};
// Runs command (install_dir, the library's form, for its $INSTALLDIR) in a
// process group or job object of its own, noted in run, and relays what it
// writes. Nothing the script started is left when this returns.
RemoveScriptResult RemoveScriptRun(RunTransaction* run, const std::string& command, const std::string& install_dir,
                                   int* exit_code, std::string* error);
