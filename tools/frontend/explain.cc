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
    std::string why;
    std::string program = ProgramOfCommand(command, PosixHostPath(dir.c_str()), &why);
    if (!program.empty()) {
      std::string problem = ProgramStartProblem(program);
      why = problem.empty() ? std::string() : program + " " + problem;
    }
    std::string text = "the script " + command + " (in " + dir + ") could not be started: " + why;
    auto& unstartable = explanation->unstartable;
    if (!why.empty() && std::find(unstartable.begin(), unstartable.end(), text) == unstartable.end())
      unstartable.push_back(text);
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
  for (const std::string& text : explanation.unstartable) lines.push_back("Reason: " + text);
  return lines;
}
