// What keeps a package file from going where the plan puts it: found
// before the product is stopped, as the run would find it after.
#pragma once

#include <string>
#include <vector>

#include "driver/plan.h"

struct ExtractionProblem {
  std::string component;
  std::string source;       // the package file, as the spec file names it
  std::string destination;  // a host path
  std::string why;          // "it is a directory"
};

// One for each extraction of the plan that the run would refuse or fail: a
// directory, a link or something that is no file at the destination, a
// read-only file there, or a destination that leaves the installation.
std::vector<ExtractionProblem> ExtractionProblemsOf(const InstallPlan& plan);
// The same, one line each: "the package file SOURCE of component C cannot
// be extracted to DESTINATION: WHY".
std::vector<std::string> ExtractionProblems(const InstallPlan& plan);
