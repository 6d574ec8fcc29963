// The progress of a run against its plan: files and bytes done of the
// plan's totals, the component being handled and the phase (backing up,
// extracting, scripts), with each phase's time for the log.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "driver/plan.h"

struct RunProgress {
  bool planned = false;
  InstallPlan plan;
  // Each planned destination (host path) and the first planned file that
  // extracts to it, as component and file index: a run of many files must not
  // search the plan for each.
  std::unordered_map<std::string, std::pair<size_t, size_t>> destinations;
  int64_t files_done = 0, bytes_done = 0;
  std::string component, phase;
  std::string archive;  // the archive being written, while backing up
  int64_t phase_start = 0;  // MonotonicMilliseconds
  bool changed = false;  // the phase changed since the caller last cleared it
};

void ProgressBegin(RunProgress* progress, const InstallPlan& plan);
// Each gives the log line of the phase that ended with it ("phase backing up
// core: 0.012 s"), or an empty text when the phase goes on.
std::string ProgressJournal(RunProgress* progress, const std::string& host_path);
std::string ProgressExtracted(RunProgress* progress, const std::string& host_destination);
std::string ProgressScript(RunProgress* progress, const std::string& command);
std::string ProgressEnd(RunProgress* progress);
// "[3/11 files, 1.2 kB/1.3 kB] core: extracting", or empty without a plan.
std::string ProgressLine(const RunProgress& progress);
