// kelvane-frontend: the reference front end. It starts kelvane as a child,
// answers its questions, extracts the package files it asks for and keeps the
// run's log, journal, lock file and transcript.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "platform/path.h"
#include "platform/platform.h"

// Variables the front end reads itself; kelvane never asks for them.
inline constexpr const char* kFrontEndVariables[] = {"REINSTALL"};

struct FrontEndOptions {
  std::string kelvane;     // the kelvane binary; empty: found beside this program
  std::string spec;        // the spec file handed to kelvane
  std::string package;     // --package: the directory that holds the package files
  std::string journal;     // --journal: where replaced files are copied first
  std::string transcript;  // --transcript: the dialogue, both directions
  std::string recover;     // --recover: only roll back what a run left in this directory
  bool recover_all = false;  // --recover --all: in every installation the machine knows, and in recover_dirs
  std::vector<std::string> recover_dirs;
  bool transaction = true;  // --no-transaction turns the run's transaction off
  bool verbose = false;
  bool interactive = false;
  bool plan = false;  // --plan / --dry-run: show what a run would do, change nothing
  bool json = false;  // --json: the plan as JSON
  bool yes = false;   // --yes: no confirmation before the product is stopped
  bool check = false;  // --check: only check the spec file, the package and the variables
  // --trusted-key: keys trusted besides the machine's; --allow-unsigned: an
  // unsigned patch goes on although trusted keys are configured.
  std::vector<std::string> trusted_keys;
  bool allow_unsigned = false;
  // --set and --answers in command-line order; a later value wins.
  std::vector<std::pair<std::string, std::string>> variables;
};

struct InstallLock {
  std::string path;
  PlatformHandle handle = nullptr;
};

// --- files.cc: paths, copies, the lock file ---
bool IsRegularFile(const std::string& path);
// Whether a file may be written at destination. Below the installation
// directory no folder may be a link: the installation may be writable by the
// product's own account, and a link planted there could send the file
// anywhere. A destination elsewhere is one that the spec file named outright:
// *outside is set for it, and its folders are not looked at. False with
// *error saying why. known (may be null): folders found to be folders in
// the same step, not looked at again; those found are added.
bool DestinationAllowed(const std::string& install_dir, const std::string& destination, bool* outside,
                        std::string* error, std::set<std::string>* known = nullptr);
// Copies from over to, keeping the permission bits, through a temporary file
// beside to that is renamed over it; false with *error set to the failure.
// Without sync the copy is left to a later sync (the transaction's); without
// make_parent the caller knows that to's folder is there.
bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error, bool sync = true,
                       bool make_parent = true);
// Copies from to a new file to, which must not exist (a link there is not
// followed), keeping the permission bits; nothing is synced. On failure to is
// removed again.
bool CopyFileNew(const std::string& from, const std::string& to, std::string* error);
// The same, to a new file name in the held directory dir; shown names it in
// the error.
bool CopyFileNewIn(const std::string& from, DirectoryHandle dir, const std::string& name, const std::string& shown,
                   std::string* error);
// 1: the lock is held; 0: another run holds it (*holder names it when known);
// -1: the lock file could not be made (*error). In install_lock.cc, with
// AbsolutePath: made for every host.
int InstallLockAcquire(const std::string& path, InstallLock* lock, std::string* holder,
                       std::string* error, bool* was_stale);
// Lets go of the lock and removes its file; false, with *error saying why,
// when the file stays (the next run takes it over).
bool InstallLockRelease(InstallLock* lock, std::string* error);
std::string AbsolutePath(const std::string& path);
// The older words of PathToHost and PathHostJoined (platform/path.h), which
// the run's session, undo and recovery still say.
inline std::string FrontEndHostPath(const std::string& path) { return PathToHost(path); }
inline std::string FrontEndJoin(const std::string& dir, const std::string& name) { return PathHostJoined(dir, name); }
// Whether a host path is absolute: a leading separator; on Windows also a
// drive's ("C:\x").
bool FrontEndPathIsAbsolute(const std::string& path);
// Whether a program's name has a folder in it, which the PATH search skips.
bool FrontEndHasSeparator(const std::string& path);
// What stands for the absolute path below the journal's folder: path without
// its leading separators, a drive's colon left out ("C:\\x" gives "C\\x").
std::string FrontEndJournalName(const std::string& path);
// The folders of the PATH variable, in its order, empty entries left out.
std::vector<std::string> FrontEndSearchPath();

// --- undo.cc ---
// --recover DIR: under DIR's lock file, rolls back what an unfinished run
// left there. The exit code is kExitSucceeded, kExitNotUndone or kExitRefused.
int RecoverInstallation(const std::string& dir);

// --- session.cc: the run ---
// The exit code of the run.
int SessionRun(const FrontEndOptions& options);
