#include "explain.h"

#include <algorithm>

#include "check.h"
#include "platform/posix/posix.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const char kExecuting[] = "Executing script ";
const char kInDirectory[] = " in directory ";

}  // namespace

void ExplainLogLine(Explanation* explanation, const std::string& line) {
  if (StartsWith(line, kExecuting) && line.size() > 1 && line.back() == '.') {
    size_t at = line.rfind(kInDirectory);
    if (at == std::string::npos || at < sizeof kExecuting - 1) return;
    std::string command = line.substr(sizeof kExecuting - 1, at - (sizeof kExecuting - 1));
    std::string dir = line.substr(at + sizeof kInDirectory - 1);
    dir.pop_back();
    std::pair<std::string, std::string> script(command, dir);
    auto& scripts = explanation->scripts;
    if (std::find(scripts.begin(), scripts.end(), script) == scripts.end()) scripts.push_back(script);
    return;
  }
  // A default that kelvane takes is no reason.
  if (StartsWith(line, "Missing from spec file") && line.find("Assuming default") != std::string::npos) return;
  if (StartsWith(line, "Missing from spec file") || StartsWith(line, "Error loading hive") ||
      StartsWith(line, "Cannot put the directories"))
    explanation->reason = line;
}

void ExplainMessage(Explanation* explanation, const std::string& text) {
  if (!StartsWith(text, "Execution failed (")) return;
  std::string line = text.substr(0, text.find('\n'));
  explanation->failed = line;
}

std::vector<std::string> ExplainFailure(const Explanation& explanation) {
  std::vector<std::string> lines;
  if (!explanation.reason.empty()) lines.push_back("Reason: " + explanation.reason);
  if (!explanation.failed.empty()) lines.push_back("Reason: " + explanation.failed);
  for (const auto& [command, dir] : explanation.scripts) {
    std::string why;
    std::string program = ProgramOfCommand(command, PosixHostPath(dir.c_str()), &why);
    if (!program.empty()) why = ProgramStartProblem(program).empty() ? "" : program + " " + ProgramStartProblem(program);
    if (!why.empty())
      lines.push_back("Reason: the script " + command + " (in " + dir + ") could not be started: " + why);
  }
  return lines;
}
