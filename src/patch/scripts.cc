#include "patch/scripts.h"

#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "platform/command_line.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

enum {
  kSupportDirBufferSize = 512,
  kTokenLength = 11,
};

const char kInstallDirToken[] = "$INSTALLDIR";
const char kSupportDirToken[] = "$SUPPORTDIR";

// Drops a leading token and the separator after it. A command that is the
// token alone has no separator to drop, and nothing is read past its end.
const char* DropLeadingToken(const char* command) {
  return command + (command[kTokenLength] ? kTokenLength + 1 : kTokenLength);
}

}  // namespace

int ScriptNameAfter(const char* a, const char* b) {
  size_t a_length = strlen(a), b_length = strlen(b);
  if (a_length != b_length) return a_length > b_length ? 1 : 0;
  for (size_t i = 0; i < a_length; ++i) {
    signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
    if (x != y) return x > y ? 1 : 0;
  }
  return 0;
}

int SubstituteDirTokens(const char* command, const char* install_dir, const char* support_dir, char* out,
                        int size) {
  if (!out || size <= 0) return 0;
  // The output stays below limit characters.
  const size_t limit =
      static_cast<size_t>(size < kCommandLineBufferSize ? size : static_cast<int>(kCommandLineBufferSize));
  if (!command) command = "";
  if (!install_dir) install_dir = "";
  if (!support_dir) support_dir = "";

  size_t length = strnlen(command, limit - 1);
  memcpy(out, command, length);
  out[length] = '\0';

  std::vector<CommandLineSpan> inserted;
  size_t search = 0;
  while (true) {
    const char* install = strstr(out + search, kInstallDirToken);
    const char* support = strstr(out + search, kSupportDirToken);
    if (!install && !support) break;
    const char* token = install;
    const char* replacement = install_dir;
    if (support && (!install || support < install)) {
      token = support;
      replacement = support_dir;
    }
    const size_t at = static_cast<size_t>(token - out);
    char kept[kCommandLineBufferSize];
    const size_t kept_length = length - at - kTokenLength;
    memcpy(kept, out + at + kTokenLength, kept_length + 1);

    out[at] = '\0';
    length = at;
    const size_t replacement_length = strlen(replacement);
    bool replaced = false;
    if (length + replacement_length < limit) {
      memcpy(out + length, replacement, replacement_length + 1);
      inserted.push_back({length, replacement_length});
      length += replacement_length;
      replaced = true;
    }
    if (length + kept_length < limit) {
      memcpy(out + length, kept, kept_length + 1);
      length += kept_length;
    }
    // A replacement that was left out leaves the kept text at the token's
    // place; its tokens are still replaced where they fit.
    search = at + (replaced ? replacement_length : 0);
  }

  std::string quoted;
  if (!CommandLineQuoteInserted(std::string(out, length), inserted, &quoted)) return 0;
  if (quoted.size() == length) return 1;
  // A cut command line would run something else than the spec file says.
  if (quoted.size() >= limit) return 0;
  memcpy(out, quoted.c_str(), quoted.size() + 1);
  return 1;
}

bool ScriptEntries(Hive spec, const char* component, const char* kind, std::vector<HiveNode*>* entries) {
  entries->clear();
  HiveSection list = HiveFindSection(spec, nullptr, kSpecComponentScripts, component, kind);
  if (!list) return false;
  const char* last = nullptr;
  while (true) {
    // The entry that sorts first among those after the one taken last: each
    // entry once, in name order, whatever the hive's child order.
    HiveNode* next = nullptr;
    HiveIter iter;
    HiveIterBegin(&iter, list);
    while (HiveNode* node = HiveIterNext(&iter)) {
      const char* name = HiveNodeName(node);
      if (last && !ScriptNameAfter(name, last)) continue;
      if (!next || ScriptNameAfter(HiveNodeName(next), name)) next = node;
    }
    HiveIterEnd(&iter);
    if (!next) break;
    last = HiveNodeName(next);
    entries->push_back(next);
  }
  return true;
}

int ScriptCommandPrepare(const char* command, const char* install_dir, const char* work_dir, const char* support_dir,
                         ScriptCommand* out) {
  out->dir = work_dir;
  if (install_dir) {
    if (command[0] == '$') {
      if (strncmp(command, kInstallDirToken, kTokenLength) == 0) {
        command = DropLeadingToken(command);
        out->dir = install_dir;
      }
      if (strncmp(command, kSupportDirToken, kTokenLength) == 0) {
        command = DropLeadingToken(command);
        out->dir = support_dir;
      }
    }
    out->command = command;
    if (!SubstituteDirTokens(command, install_dir, support_dir, out->buffer, sizeof out->buffer)) return 0;
    out->line = out->buffer;
  } else {
    out->command = command;
    out->line = command;
  }
  if (!out->dir) out->dir = support_dir;
  return 1;
}

namespace {

// Unreadable (or longer than the buffer), the support directory is empty:
// commands that would run there then fail to start rather than run in
// some other place.
void ReadSupportDir(char (&support_dir)[kSupportDirBufferSize]) {
  if (!Plat().GetCurrentDirectory(support_dir, sizeof support_dir)) support_dir[0] = '\0';
}

int RunOneCommand(const char* command, const char* install_dir, const char* work_dir, const char* support_dir,
                  int* script_exit_code) {
  *script_exit_code = 0;
  ScriptCommand prepared;
  if (!ScriptCommandPrepare(command, install_dir, work_dir, support_dir, &prepared)) {
    LogMessage(kLogCannotPutDirectories, prepared.command);
    *script_exit_code = 1;
    FrontEndMessage(kMessageExecutionFailed, 1);
    return 0;
  }

  LogMessage(kLogExecutingScript, prepared.line, prepared.dir);
  int exit_code = RunProcess(prepared.line, prepared.dir, 1);
  *script_exit_code = exit_code;
  if (exit_code != 0) {
    FrontEndMessage(kMessageExecutionFailed, exit_code);
    return 0;
  }
  return 1;
}

}  // namespace

int RunScriptCommand(const char* command, const char* install_dir, const char* work_dir, int* script_exit_code) {
  int ignored_exit_code = 0;
  char support_dir[kSupportDirBufferSize];
  ReadSupportDir(support_dir);
  return RunOneCommand(command, install_dir, work_dir, support_dir,
                       script_exit_code ? script_exit_code : &ignored_exit_code);
}

int RunScripts(Hive spec, const char* component, const char* install_dir, const char* work_dir, const char* kind,
               int* script_exit_code) {
  int ignored_exit_code = 0;
  if (!script_exit_code) script_exit_code = &ignored_exit_code;

  char support_dir[kSupportDirBufferSize];
  ReadSupportDir(support_dir);

  std::vector<HiveNode*> entries;
  if (!ScriptEntries(spec, component, kind, &entries)) return 1;
  LogMessage(kLogExecutingScripts, kind);

  int result = 1;
  for (HiveNode* entry : entries) {
    // A section carries no command; it keeps its place in the order and runs
    // nothing, and the exit code of the command before it stands.
    if (entry->kind != HiveKindValue) continue;
    if (!RunOneCommand(HiveNodeValue(entry), install_dir, work_dir, support_dir, script_exit_code)) result = 0;
  }
  return result;
}

int RunDetectionScripts(Hive spec) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) {
    LogMessage(kLogMissingFromSpec, kSpecComponents);
    return 0;
  }
  int result = 1;
  HiveIter iter;
  HiveIterBegin(&iter, components);
  while (HiveNode* node = HiveIterNext(&iter)) {
    int exit_code = 0;
    if (!RunScripts(spec, HiveNodeName(node), nullptr, nullptr, kScriptDetection, &exit_code)) {
      result = 0;
      break;
    }
  }
  HiveIterEnd(&iter);
  return result;
}
