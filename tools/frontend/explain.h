// Why a run failed, in the front end's own messages: the lines of kelvane's
// diagnostic log that give the reason, the last failed script's message,
// and for every script that could not be started, why -- found from the
// command and directory that kelvane logged.
#pragma once

#include <string>
#include <vector>

// A script entry of the spec file, to name the one that kelvane logged.
struct ExplainedEntry {
  std::string kind, component, entry;
  std::vector<std::string> pieces;  // its command's text around the directory tokens
};

struct Explanation {
  std::string spec;  // the spec file's path
  bool entries_read = false;
  std::vector<ExplainedEntry> entries;
  std::string kind;  // of the list kelvane runs
  std::string reason;  // the last log line that says why
  std::string failed;  // the last "Execution failed (N)." message, with the script it is of
  std::string started;  // the script kelvane logged it starts last: which entry, its command, where
  std::vector<std::string> unstartable;  // for each script that could not be started: the command, where and why
  std::string version_pattern;  // the VersionMatch kelvane checks for
  std::string version_found;    // the version it read, "" when none
  std::string version_source;   // where it read it from
  bool version_failed = false;  // kelvane said it failed to detect the product
};

// A line of kelvane's diagnostic log. A script is looked at as kelvane
// logs that it starts it, before the script can change anything.
void ExplainLogLine(Explanation* explanation, const std::string& line);
// A message of kelvane's, as shown.
void ExplainMessage(Explanation* explanation, const std::string& text);
// What to show once kelvane has ended unsuccessfully, one line each.
std::vector<std::string> ExplainFailure(const Explanation& explanation);
