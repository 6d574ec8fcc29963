/*
 * Turns the events of a run into counts and phases in a RunProgress, and returns a timing line
 * whenever a phase ends. ProgressBegin has to come first: until it has set the plan, the event
 * functions and ProgressLine give empty text and change nothing. Phase changes go through Switch,
 * which closes the old phase, settles the backup's counts and restarts the clock.
 */
#include "progress.h"

#include <cstdio>

#include "frontend_tool.h"
#include "platform/path.h"

namespace {

double Seconds(int64_t from_ms, int64_t to_ms) { return static_cast<double>(to_ms - from_ms) / 1e3; }

std::string Bytes(int64_t n) {
  char text[32];
  // Units are decimal and the choice is made before rounding: 1234 gives "1.2 kB", while 999999
  // still counts as kB and gives "1000.0 kB".
  if (n < 1000) snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
  else if (n < 1000 * 1000) snprintf(text, sizeof text, "%.1f kB", static_cast<double>(n) / 1e3);
  else snprintf(text, sizeof text, "%.1f MB", static_cast<double>(n) / 1e6);
  return text;
}

// The archive's files are written by kelvane out of the front end's sight:
// they count as done when the backup is over.
void FinishBackup(RunProgress* progress) {
  if (progress->archive.empty()) return;
  for (const PlanComponent& c : progress->plan.components) {
    if (PathToHost(c.archive) != progress->archive) continue;
    for (const PlanFile& file : c.backed_up) {
      ++progress->files_done;
      // An unreadable file is planned with size -1; adding that would lower the sum.
      if (file.size > 0) progress->bytes_done += file.size;
    }
  }
  // Cleared so that a later call cannot count the same files again.
  progress->archive.clear();
}

std::string Switch(RunProgress* progress, const std::string& component, const std::string& phase) {
  // A repeated event of the running phase leaves its start time alone, so the time covers the
  // whole phase.
  if (progress->component == component && progress->phase == phase) return std::string();
  int64_t now = Plat().MonotonicMilliseconds();
  std::string ended;
  if (!progress->phase.empty()) {
    char text[64];
    snprintf(text, sizeof text, ": %.3f s", Seconds(progress->phase_start, now));
    ended = "phase " + progress->phase + (progress->component.empty() ? "" : " " + progress->component) + text;
  }
  // Has to run while the old phase is still recorded, since the lines below overwrite it.
  if (progress->phase == "backing up") FinishBackup(progress);
  progress->component = component;
  progress->phase = phase;
  progress->phase_start = now;
  progress->changed = true;
  return ended;
}

}  // namespace

void ProgressBegin(RunProgress* progress, const InstallPlan& plan) {
  progress->planned = true;
  progress->plan = plan;
  progress->destinations.clear();
  // emplace keeps the entry already there: with /i/b planned in core (20 bytes) and again in extra
  // (300), each extraction to it counts 20 for core.
  for (size_t c = 0; c < plan.components.size(); ++c)
    for (size_t f = 0; f < plan.components[c].extract.size(); ++f)
      progress->destinations.emplace(PathToHost(plan.components[c].extract[f].destination), std::pair{c, f});
}

std::string ProgressJournal(RunProgress* progress, const std::string& host_path) {
  if (!progress->planned) return std::string();
  for (const PlanComponent& c : progress->plan.components) {
    if (c.archive.empty() || PathToHost(c.archive) != host_path) continue;
    std::string ended = Switch(progress, c.name, "backing up");
    // Set only after Switch: when another component's backup ends there, FinishBackup still needs
    // the old archive, and clears the field.
    progress->archive = host_path;
    return ended;
  }
  return std::string();
}

std::string ProgressExtracted(RunProgress* progress, const std::string& host_destination) {
  if (!progress->planned) return std::string();
  auto found = progress->destinations.find(host_destination);
  // An unplanned destination adds a file but no bytes and keeps the phase, so files_done can pass
  // the plan's total.
  if (found == progress->destinations.end()) {
    ++progress->files_done;
    return std::string();
  }
  const PlanComponent& c = progress->plan.components[found->second.first];
  const PlanFile& file = c.extract[found->second.second];
  std::string ended = Switch(progress, c.name, "extracting");
  ++progress->files_done;
  if (file.size > 0) progress->bytes_done += file.size;
  return ended;
}

std::string ProgressScript(RunProgress* progress, const std::string& command) {
  if (!progress->planned) return std::string();
  for (const PlanScript& script : progress->plan.scripts)
    if (script.command == command) return Switch(progress, script.component, "scripts");
  // A command the plan does not list runs under no component, and the line then shows the phase
  // alone.
  return Switch(progress, std::string(), "scripts");
}

std::string ProgressEnd(RunProgress* progress) {
  if (!progress->planned) return std::string();
  // The empty phase closes the last one, counting a backup still open; a second call finds nothing
  // to end.
  return Switch(progress, std::string(), std::string());
}

std::string ProgressLine(const RunProgress& progress) {
  if (!progress.planned) return std::string();
  std::string line = "  [" + std::to_string(progress.files_done) + "/" + std::to_string(progress.plan.files_total) +
                     " files, " + Bytes(progress.bytes_done) + "/" + Bytes(progress.plan.bytes_total) + "]";
  if (!progress.component.empty()) line += " " + progress.component + ":";
  if (!progress.phase.empty()) line += " " + progress.phase;
  return line;
}
