// kelvane-frontend --check, and the same check before every run: the spec
// file against the key layout kelvane reads, the package, the scripts the
// lists name, and the variables given (docs/check.md).
#pragma once

#include <string>
#include <vector>

#include "frontend_tool.h"
#include "hive/hive.h"

// --check's exit codes; a run refused by the check ends with kExitRefused.
enum CheckExit {
  kCheckClean = 0,
  kCheckErrors = kExitRefused,
  kCheckWarnings = kExitWarnings,
};

struct CheckFinding {
  bool error = true;
  std::string line;  // "error: WHERE: TEXT" or "warning: WHERE: TEXT"
};

struct CheckResult {
  bool spec_file = false;  // the file was read and has Product or Patch at its root
  std::vector<CheckFinding> findings;
  int errors = 0;
  int warnings = 0;
};

// with_package: the package files the lists name are checked too (a run
// checks them itself, before).
CheckResult CheckSpecAndOptions(const FrontEndOptions& options, bool with_package);

// --check SPEC: the findings on standard output, then a summary line.
int CheckCommand(const FrontEndOptions& options);

// Why the program at path (a host path) cannot be started, the way kelvane
// starts it: "" when it can.
std::string ProgramStartProblem(const std::string& path);

// The program that a command line starts in dir, as a host path (found on
// PATH when it names no folder); "" when it is not found there or the
// command is empty (*why then says which).
std::string ProgramOfCommand(const std::string& command, const std::string& dir, std::string* why);
