// The removal's scripts, each run by a second kelvane-remove started as the
// front end starts kelvane: a child in a process group (POSIX, under the
// guardian) or job object (Windows) of its own, which ends with everything
// the script started when this process dies, even by SIGKILL. Its mark goes
// into the journal and the record beside the catalog before the script can
// change anything a rollback would miss, so that a recovery ends what is left.
#include <cstdio>
#include <string>

#include "common/run_transaction.h"
#include "dialogue/dialogue.h"
#include "patch/scripts.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "remove.h"

namespace {

// How long what is left of a script's group is given to go once it ended.
const int kGroupEndMs = 3000;

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

bool Unhex(const std::string& hex, std::string* text) {
  if (hex.size() % 2) return false;
  text->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    *text += static_cast<char>(value);
  }
  return true;
}

// What the child wrote, as it comes, to this process's own streams; false at
// the stream's end.
bool Relay(ChildHandle child, unsigned stream, bool open) {
  if (!open) return false;
  char buffer[4096];
  for (;;) {
    long got = Plat().ChildRead(child, stream, buffer, sizeof buffer);
    if (got < 0) return true;
    if (got == 0) return false;
    // The script's lines come with the line ends it wrote: as they are.
    Plat().StandardStreamWrite(stream == kChildOutput ? 1 : 2, buffer, static_cast<size_t>(got));
  }
}

}  // namespace

bool RemoveScriptHostArgument(const char* argument) {
  return std::string(argument).rfind(kRemoveScriptHostOption, 0) == 0;
}

int RemoveScriptHost(const char* argument) {
  std::string encoded = std::string(argument).substr(sizeof kRemoveScriptHostOption - 1);
  size_t colon = encoded.find(':');
  std::string install_dir, command;
  if (colon == std::string::npos || !Unhex(encoded.substr(0, colon), &install_dir) ||
      !Unhex(encoded.substr(colon + 1), &command)) {
    fprintf(stderr, "kelvane-remove: %s is for kelvane-remove's own use\n", kRemoveScriptHostOption);
    return kExitUsage;
  }
  FrontEndSetPlainMessages(stdout);
  // Nobody writes to this process's input: the script reads an end there,
  // never waits on it.
  if (!freopen(kHostNullDevice, "rb", stdin)) fclose(stdin);
  int exit_code = 0;
  int ran = RunScriptCommand(command.c_str(), install_dir.c_str(), nullptr, &exit_code);
  fflush(stdout);
  return ran ? 0 : exit_code != 0 ? exit_code : 1;
}

RemoveScriptResult RemoveScriptRun(RunTransaction* run, const std::string& command, const std::string& install_dir,
                                   int* exit_code, std::string* error) {
  *exit_code = 0;
  char self[kPathBufferSize];
  if (!Plat().ProgramPath(self, sizeof self)) {
    *error = "cannot tell where kelvane-remove itself is, to run the script in a process group of its own";
    return kRemoveScriptNotStarted;
  }
  std::string argument = kRemoveScriptHostOption + Hex(install_dir) + ":" + Hex(command);
  ChildHandle child = nullptr;
  if (!Plat().ChildStart(self, argument.c_str(), "", &child, error)) return kRemoveScriptNotStarted;
  // Noted before the first wait: a recovery after this process's death ends
  // what the guardian could not.
  ProcessMark mark;
  if (Plat().ChildMark(child, &mark) && !RunTransactionNoteProcess(run, mark, error)) {
    Plat().ChildEndGroup(child, kGroupEndMs);
    Plat().ChildClose(child);
    *error = "cannot note the script's processes: " + *error;
    return kRemoveScriptNotStarted;
  }
  bool out = true, err = true, cancelled = false;
  ChildEnd end;
  for (;;) {
    unsigned seen = Plat().ChildWait(child, (out ? kChildOutput : 0u) | (err ? kChildError : 0u), -1);
    out = Relay(child, kChildOutput, out);
    err = Relay(child, kChildError, err);
    if (seen & kWaitCancel) {
      cancelled = true;
      break;
    }
    if (Plat().ChildEnded(child, &end)) break;
  }
  // Nothing of the script outlives it: what is left of its group goes, as
  // the front end ends kelvane's.
  Plat().ChildEndGroup(child, kGroupEndMs);
  Relay(child, kChildOutput, out);
  Relay(child, kChildError, err);
  if (!cancelled) Plat().ChildEnded(child, &end);
  Plat().ChildClose(child);
  if (cancelled) return kRemoveScriptCancelled;
  *exit_code = end.killed ? 128 + end.signal : end.code;
  return *exit_code == 0 ? kRemoveScriptSucceeded : kRemoveScriptFailed;
}
