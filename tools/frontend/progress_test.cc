// The run's progress against its plan, as the extractions come.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

PlanComponent Component(const std::string& name, std::vector<PlanFile> extract) {
  PlanComponent c;
  c.name = name;
  c.extract = std::move(extract);
  return c;
}

TEST(ProgressTest, AnExtractionCountsForTheFirstPlannedFileOfItsDestination) {
  InstallPlan plan;
  // b is planned twice; c is named as kelvane names it; d cannot be read now.
  plan.components = {Component("core", {{"a", "/i/a", 10}, {"b", "/i/b", 20}}),
                     Component("extra", {{"b", "/i/b", 300}, {"c", "\\i\\c", 4}, {"d", "/i/d", -1}})};
  plan.files_total = 5;
  plan.bytes_total = 334;
  RunProgress progress;
  ProgressBegin(&progress, plan);
  struct Step {
    const char* destination;
    const char* line;
  } steps[] = {
      {"/i/a", "  [1/5 files, 10 B/334 B] core: extracting"},
      {"/i/b", "  [2/5 files, 30 B/334 B] core: extracting"},
      {"/i/c", "  [3/5 files, 34 B/334 B] extra: extracting"},
      {"/i/b", "  [4/5 files, 54 B/334 B] core: extracting"},
      {"/i/d", "  [5/5 files, 54 B/334 B] extra: extracting"},
      {"/elsewhere", "  [6/5 files, 54 B/334 B] extra: extracting"},  // not planned: a file, no bytes
  };
  for (const Step& step : steps) {
    ProgressExtracted(&progress, step.destination);
    EXPECT_EQ(ProgressLine(progress), step.line) << step.destination;
  }
}

}  // namespace
