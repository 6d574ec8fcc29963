// kelvane-frontend: the reference front end. It starts kelvane as a child,
// answers its questions, extracts the package files it asks for and keeps the
// run's log, journal, lock file and transcript.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "common/host_files.h"
#include "common/host_paths.h"
#include "common/install_lock.h"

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

// --- session.cc: the run ---
// The exit code of the run.
int SessionRun(const FrontEndOptions& options);
