// The exit codes of kelvane-frontend, kelvane-remove, kelvane-query and
// kelvane-archive: one number per outcome, the same in every program
// (docs/exit-codes.md). kelvane itself keeps its own codes.
#pragma once

enum KelvaneExit {
  kExitSucceeded = 0,    // done (or shown); --recover: nothing is left to undo
  kExitUndone = 1,       // failed, and nothing is left changed: everything was put back
  kExitNotUndone = 2,    // failed and could not be put back completely: the journal stays for --recover
  kExitRefused = 3,      // refused before any change
  kExitCancelled = 4,    // cancelled (a no, the end of input, Ctrl-C, SIGTERM, SIGHUP) and put back
  kExitNothingToDo = 5,  // what was asked for holds already: nothing was changed
  kExitWarnings = 6,     // done, with warnings that a person should read
  // Far from the others, so that a script testing for a refusal never takes
  // a mistake in its own command line for one (sysexits' EX_USAGE).
  kExitUsage = 64,
};

// Where each program's --help and man page send the reader for the table.
#define KELVANE_EXIT_CODES_DOC "docs/exit-codes.md"
