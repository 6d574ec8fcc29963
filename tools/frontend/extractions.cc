/*
 * Compares the host destinations a plan expects with those reported as extracted: TallyPlan fills
 * the expected list, and TallyMissing returns what the done set lacks.
 */
#include "extractions.h"

#include "frontend_tool.h"
#include "platform/path.h"

void TallyPlan(ExtractionTally* tally, const InstallPlan& plan) {
  tally->planned = true;
  tally->expected.clear();
  std::set<std::string> seen;
  for (const PlanComponent& component : plan.components)
    for (const PlanFile& file : component.extract) {
      std::string destination = PathToHost(file.destination);
      // A destination shared by two components is listed once, at its first place in the plan.
      if (seen.insert(destination).second) tally->expected.push_back(destination);
    }
}

void TallyExtracted(ExtractionTally* tally, const std::string& host_destination) {
  tally->done.insert(host_destination);
}

std::vector<std::string> TallyMissing(const ExtractionTally& tally) {
  std::vector<std::string> missing;
  if (!tally.planned) return missing;
  for (const std::string& destination : tally.expected)
    if (!tally.done.count(destination)) missing.push_back(destination);
  return missing;
}
