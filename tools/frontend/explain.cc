#include "explain.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "check.h"
#include "hive/hive.h"
#include "dialogue/protocol.h"
#include "layout/layout.h"
#include "platform/path.h"
#include "frontend_tool.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }


// The text of a command between its "$INSTALLDIR" and "$SUPPORTDIR" tokens,
// a leading token and its backslash dropped as kelvane drops them.
std::vector<std::string> Pieces(std::string command) {
  // Both tokens are 11 characters long, so 12 takes the separator too: "$INSTALLDIR\bin\a
  // $SUPPORTDIR\x" gives the pieces "bin\a " and "\x".
  for (const char* token : {"$INSTALLDIR", "$SUPPORTDIR"}) {
    if (command.rfind(token, 0) == 0) command.erase(0, command.size() > 11 ? 12 : 11);
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t install = command.find("$INSTALLDIR", start), support = command.find("$SUPPORTDIR", start);
    // npos is the largest size_t, so the minimum is the nearer token, and npos only when neither
    // is left.
    size_t at = std::min(install, support);
    pieces.push_back(command.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 11;
  }
}

void ReadEntries(Explanation* explanation) {
  // Set before the load, so that a spec file that cannot be read is tried once only; the entries
  // then stay empty and scripts go unnamed.
  explanation->entries_read = true;
  Hive spec = nullptr;
  if (!HiveCreate(&spec)) return;
  if (HiveLoad(spec, explanation->spec.c_str()) == 0) {
    if (HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents)) {
      HiveIter it;
      HiveIterBegin(&it, components);
      while (HiveNode* node = HiveIterNext(&it)) {
        for (const char* kind : kScriptKinds) {
          HiveSection list = HiveFindSection(spec, nullptr, kSpecComponentScripts, HiveNodeName(node), kind);
          if (!list) continue;
          HiveIter entries;
          HiveIterBegin(&entries, list);
          while (HiveNode* entry = HiveIterNext(&entries))
            if (entry->kind == HiveKindValue)
              explanation->entries.push_back({kind, HiveNodeName(node), HiveNodeName(entry), Pieces(HiveNodeValue(entry))});
          HiveIterEnd(&entries);
        }
      }
      HiveIterEnd(&it);
    }
  }
  HiveFree(spec);
}

// Each search starts where the last piece ended, so pieces cannot overlap. Text before, between
// and after them is free, which makes a match a possibility and no proof.
bool HoldsInOrder(const std::string& command, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    at = command.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

// "the PreInstall script 2 of component core" when one entry of the list
// being run can have given the command; else "the script".
std::string ScriptNamed(Explanation* explanation, const std::string& command) {
  if (!explanation->entries_read) ReadEntries(explanation);
  const ExplainedEntry* found = nullptr;
  for (const ExplainedEntry& entry : explanation->entries) {
    if (entry.kind != explanation->kind || !HoldsInOrder(command, entry.pieces)) continue;
    // A second match makes the name a guess, so only the kind is given.
    if (found) return "the " + explanation->kind + " script";
    found = &entry;
  }
  if (!found) return "the script";
  return "the " + found->kind + " script " + found->entry + " of component " + found->component;
}

}  // namespace

void ExplainLogLine(Explanation* explanation, const std::string& line) {
  if (StartsWith(line, kLogExecutingScriptOpening) && line.size() > 1 && line.back() == '.') {
    const size_t opening = strlen(kLogExecutingScriptOpening);
    size_t at = line.rfind(kLogExecutingScriptInDirectory);
    if (at == std::string::npos || at < opening) return;
    std::string command = line.substr(opening, at - opening);
    std::string dir = line.substr(at + strlen(kLogExecutingScriptInDirectory));
    dir.pop_back();
    explanation->started = ScriptNamed(explanation, command) + ", " + command + " (in " + dir + ")";
    std::string why;
    std::string program = ProgramOfCommand(command, PathToHost(dir), &why);
    if (!program.empty()) {
      std::string problem = ProgramStartProblem(program);
      why = problem.empty() ? std::string() : program + " " + problem;
    }
    if (why.empty()) return;
    std::string text = explanation->started + ", could not be started: " + why;
    auto& unstartable = explanation->unstartable;
    if (std::find(unstartable.begin(), unstartable.end(), text) == unstartable.end())
      unstartable.push_back(text);
    return;
  }
  const size_t list_opening = strlen(kLogExecutingScriptsOpening), list_end = strlen(kLogExecutingScriptsEnd);
  if (StartsWith(line, kLogExecutingScriptsOpening) && line.size() > list_end &&
      line.compare(line.size() - list_end, std::string::npos, kLogExecutingScriptsEnd) == 0) {
    explanation->kind = line.substr(list_opening, line.size() - list_opening - list_end);
    return;
  }
  for (const char* source : {kLogVersionResourceOpening, kLogVersionOutputOpening})
    if (StartsWith(line, source)) {
      explanation->version_source = line.substr(strlen(source));
      explanation->version_found.clear();
      return;
    }
  for (const char* found : {kLogVersionFromResourceOpening, kLogVersionFromOutputOpening})
    if (StartsWith(line, found)) {
      explanation->version_found = line.substr(strlen(found));
      while (!explanation->version_found.empty() && isspace(static_cast<unsigned char>(explanation->version_found.back())))
        explanation->version_found.pop_back();
      return;
    }
  if (StartsWith(line, kLogVersionPatternOpening)) {
    explanation->version_pattern = line.substr(strlen(kLogVersionPatternOpening));
    return;
  }
  // A default that kelvane takes is no reason.
  if (StartsWith(line, kLogMissingFromSpecOpening) && line.find(kLogAssumingDefault) != std::string::npos) return;
  if (StartsWith(line, kLogCannotPutDirectoriesOpening)) explanation->started.clear();  // it never starts
  if (StartsWith(line, kLogMissingFromSpecOpening) || StartsWith(line, kLogSpecLoadFailedOpening) ||
      StartsWith(line, kLogCannotPutDirectoriesOpening) || StartsWith(line, kLogCannotWriteFrontEndOpening))
    explanation->reason = line;
}

void ExplainMessage(Explanation* explanation, const std::string& text) {
  if (StartsWith(text, kMessageNotDetectedOpening)) explanation->version_failed = true;
  if (!StartsWith(text, kMessageExecutionFailedOpening)) return;
  // kelvane logs a script's start before it runs it, so the front end, which
  // reads the log before each message, has that line already.
  std::string line = text.substr(0, text.find('\n'));
  if (!explanation->started.empty()) {
    if (line.back() == '.') line.pop_back();
    line += ": " + explanation->started;
  }
  explanation->failed = line;
}

std::vector<std::string> ExplainFailure(const Explanation& explanation) {
  std::vector<std::string> lines;
  if (!explanation.reason.empty()) lines.push_back("Reason: " + explanation.reason);
  if (!explanation.failed.empty()) lines.push_back("Reason: " + explanation.failed);
  for (const std::string& text : explanation.unstartable) lines.push_back("Reason: " + text);
  // kelvane's message names the version the patch is for, not the one it found.
  if (explanation.version_failed && !explanation.version_pattern.empty()) {
    if (!explanation.version_found.empty())
      lines.push_back("Reason: the installed version is " + explanation.version_found + "; the patch is for " +
                      explanation.version_pattern + " (VersionMatch)");
    else if (!explanation.version_source.empty())
      lines.push_back("Reason: no version could be read from " + explanation.version_source);
  }
  return lines;
}
