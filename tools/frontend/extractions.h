// The extractions the plan of a run says kelvane asks for, against those the
// front end carried out: a request lost on its way (a line kelvane could not
// write) would otherwise leave a file missing, or with its old bytes, under
// a manifest that records the new revision.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "driver/plan.h"

struct ExtractionTally {
  bool planned = false;
  std::vector<std::string> expected;  // host destinations, in plan order, each once
  std::set<std::string> done;         // host destinations extracted
};

void TallyPlan(ExtractionTally* tally, const InstallPlan& plan);
void TallyExtracted(ExtractionTally* tally, const std::string& host_destination);
// The planned destinations not extracted, in plan order; none without a plan.
std::vector<std::string> TallyMissing(const ExtractionTally& tally);
