#include "backups_ahead.h"

#include <vector>

#include "frontend_tool.h"
#include "patch/component_case.h"
#include "platform/path.h"

bool RecordPlannedArchives(RunTransaction* run, const InstallPlan& plan, std::string* error) {
  if (!run->begun) return true;
  std::vector<std::string> archives;
  for (const PlanComponent& component : plan.components) {
    // Only an upgrade's archive is compressed ahead: the older revision of
    // an archived one is staged after the stop.
    if (component.which != kComponentUpgradeBackedUp || component.archive.empty()) continue;
    std::string archive = PathToHost(component.archive);
    if (!RunTransactionMakeDirs(run, archive, error)) return false;
    archives.push_back(archive);
  }
  return archives.empty() || RunTransactionRecord(run, archives, error);
}
