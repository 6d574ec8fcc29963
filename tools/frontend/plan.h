// --plan: what a run would do on the installation, shown as a table or as
// JSON (docs/plan.md), with nothing stopped or changed; and the same plan
// for a run under way, for its confirmation and its progress totals.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "driver/plan.h"
#include "frontend_tool.h"

// Makes the plan for the spec file with the run's variables (INSTALLDIR,
// CWD, PATCHNAME, BACKUP, FORCE) and the package as kelvane's working
// directory. under_way: the variables are those of a run in which kelvane
// has settled INSTALLDIR, taken as it is (and the version check is not run
// again). False when the spec file cannot be read (*error).
bool PlanMake(const std::string& spec, const std::string& package, const std::map<std::string, std::string>& variables,
              bool under_way, bool verbose, InstallPlan* plan, std::string* error);

// The same plan without the version check, which starts the product's own
// program (for --check, which starts nothing).
bool PlanMakeStartingNothing(const std::string& spec, const std::string& package,
                             const std::map<std::string, std::string>& variables, InstallPlan* plan,
                             std::string* error);

// local: the files the run replaces that were changed since they were
// installed (host paths), kept beside the new ones as NAME.kelvane-local.
std::string PlanTable(const InstallPlan& plan, const std::vector<std::string>& local = {});
std::string PlanJson(const InstallPlan& plan, const std::vector<std::string>& local = {});
// A run that would be refused: who and why, and no plan.
std::string RefusedPlanJson(const InstallPlan& plan);
// A few lines for the person before the product is stopped.
std::string PlanSummary(const InstallPlan& plan);

// kelvane-frontend --plan: 0 plan made, 3 the run would be refused.
int PlanRun(const FrontEndOptions& options);
