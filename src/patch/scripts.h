// The Detection, PreInstall and PostInstall script lists of the components:
// run in entry order, with the directory tokens replaced, each command's exit
// code recorded.
#pragma once

#include <vector>

#include "hive/hive.h"
#include "platform/limits.h"

// Runs the component's list of the given kind. With an installation directory
// a command may start with "$INSTALLDIR\" or "$SUPPORTDIR\" to choose where it
// runs, and both tokens are replaced in it; without one, commands run exactly
// as written. Commands run in work_dir unless a prefix chose another (null:
// the support directory, kelvane's current directory). script_exit_code is 0
// before each command and its exit code after it. Returns 1 when every
// command exited with 0 or the list is missing or empty, 0 otherwise; a
// failing command does not stop the list.
int RunScripts(Hive spec, const char* component, const char* install_dir, const char* work_dir, const char* kind,
               int* script_exit_code);

// The entries of the component's list of a kind in the order RunScripts
// takes them (ascending by ScriptNameAfter); sections keep their place and
// run nothing. False when the spec file has no such list.
bool ScriptEntries(Hive spec, const char* component, const char* kind, std::vector<HiveNode*>* entries);

// A command as RunScripts starts it: with an installation directory, a
// leading "$INSTALLDIR\" or "$SUPPORTDIR\" chooses the directory and both
// tokens are replaced. line is what runs, dir where (work_dir, else the
// support directory), command the text after the prefixes dropped.
struct ScriptCommand {
  const char* command = nullptr;
  const char* dir = nullptr;
  const char* line = nullptr;  // into buffer, or command itself
  char buffer[kCommandLineBufferSize] = "";
};
// 0 when the directories cannot be put into the command (SubstituteDirTokens).
int ScriptCommandPrepare(const char* command, const char* install_dir, const char* work_dir, const char* support_dir,
                         ScriptCommand* out);

// One command of such a list, run as RunScripts runs it (prefixes, tokens,
// the messages of a failure); 1 when it exited with 0.
int RunScriptCommand(const char* command, const char* install_dir, const char* work_dir, int* script_exit_code);

// Runs every component's Detection scripts, in child order, until the first
// component whose scripts fail. 1 when all succeeded, 0 otherwise.
int RunDetectionScripts(Hive spec);

// 1 when entry name a sorts after b: a is longer, or as long and greater at
// the first byte that differs (bytes compared as signed values).
int ScriptNameAfter(const char* a, const char* b);

// Every "$SUPPORTDIR" replaced by support_dir and every "$INSTALLDIR" by
// install_dir, within at most size - 1 (and never more than 1023) characters:
// a replacement, or the text after it, that would not fit is left out. Text
// that a replacement brings in is not searched again. A directory with a
// blank or a tab is quoted by CommandLineQuoteInserted, so that it stays one
// word. 0 when that cannot be done (a quotation mark in the way, or no room
// for the marks); the command is then not to be run.
int SubstituteDirTokens(const char* command, const char* install_dir, const char* support_dir, char* out,
                         int size);
