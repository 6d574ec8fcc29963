#include "destinations.h"

#include "frontend_tool.h"
#include "platform/platform.h"
#include "platform/path.h"

namespace {

// Why nothing can be written at destination, a host path; "" when a file
// can go there. A link in the installation is not replaced either: the
// product's own account may have planted it, and the backup would read what
// it points to. One that the spec file's own destination outside meets is
// replaced, never written through.
std::string PlaceProblem(const std::string& destination, bool outside) {
  switch (Plat().PathKindNoFollow(destination.c_str())) {
    case kPathMissing:
      return std::string();
    case kPathDirectory:
      return "it is a directory";
    case kPathLink:
      return outside ? std::string() : "it is a link, which is not followed";
    case kPathFile:
      break;
    default:
      return "it is not a regular file";
  }
  FileStatusInfo info;
  if (Plat().FileStatus(destination.c_str(), &info) == 0 && (info.mode & 0222) == 0) return "it is read-only";
  return std::string();
}

}  // namespace

std::vector<ExtractionProblem> ExtractionProblemsOf(const InstallPlan& plan) {
  std::vector<ExtractionProblem> problems;
  std::string install_dir = PathToHost(plan.install_dir);
  for (const PlanComponent& component : plan.components) {
    for (const PlanFile& file : component.extract) {
      std::string destination = PathToHost(file.destination);
      std::string why;
      bool outside = false;
      if (DestinationAllowed(install_dir, destination, &outside, &why)) why = PlaceProblem(destination, outside);
      if (!why.empty()) problems.push_back({component.name, file.source, destination, why});
    }
  }
  return problems;
}

std::vector<std::string> ExtractionProblems(const InstallPlan& plan) {
  std::vector<std::string> lines;
  for (const ExtractionProblem& p : ExtractionProblemsOf(plan))
    lines.push_back("the package file " + p.source + " of component " + p.component + " cannot be extracted to " +
                    p.destination + ": " + p.why);
  return lines;
}
