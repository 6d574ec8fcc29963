// kelvane-query: what is installed, read from the installations' manifests
// and backup archives, and whether each patch can be taken off now. It only
// reads: nothing it finds changes anything.
#pragma once

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "removal/archives.h"
#include "removal/installation.h"
#include "removal/paths.h"
#include "removal/removal.h"

// verify ends with kExitWarnings when an installed file differs from its
// record or is missing, and with kExitNothingToDo when the installation has
// no record to verify against.

struct QueryProduct {
  std::string catalog_name;   // the name the catalog records it under; empty when a directory was given
  std::string manifest_path;  // paths as the library has them (Windows form)
  RemovalPlaces places;
  Installation installation;
  std::vector<std::string> warnings;
  // An unfinished run's journal lies in the installation: what is shown is
  // the state it left, not the installation's; empty when there is none.
  std::string unfinished;
  std::vector<BackupArchive> archives;  // those that exist, by component and revision
  std::vector<RemovalPlan> plans;       // one per patch, in the manifest's order
};

struct QueryFailure {
  std::string product;  // empty when a directory was given
  std::string manifest;
  std::string problem;
};

// A run open on an installation, by the record beside the catalog: one
// that died, or one running now.
struct QueryRun {
  std::string install_dir;
  std::string tool;
};

struct QueryReport {
  std::string catalog;  // the catalog read; empty when a directory was given
  std::vector<QueryProduct> products;
  std::vector<QueryFailure> failures;
  std::vector<QueryRun> runs;  // every product's report: the runs the records beside the catalog name
};

// --- report.cc ---
// Fills the report for what the command line names: every product of the
// catalog (target empty), an installation directory, or a product of the
// catalog by its name. False, with *problem, when the target or the catalog
// cannot be found or read; failures of single products of the catalog go
// into the report instead.
bool QueryCollect(const std::string& target, QueryReport* report, std::string* problem);
// The one installation that target names, for "files"; false with *problem.
bool QueryOne(const std::string& target, QueryProduct* product, std::string* problem);

// One file of a component's current revision: where it lies, or why it
// is not taken to lie in the installation directory.
struct QueryFile {
  std::string source;       // the package file
  std::string destination;  // as recorded
  std::string path;         // empty when problem is set
  std::string problem;
};

// The files of the component's current revision; false when the manifest
// has no such component (*problem names the ones it has).
bool QueryComponentFiles(const QueryProduct& product, const std::string& component, int* revision,
                         std::vector<QueryFile>* files, std::string* problem);

// --- verify.cc ---
// kelvane-query verify: the installed files against their record; the exit
// code.
int QueryVerify(const std::string& target, bool json);

// --- text.cc, json.cc ---
std::string QueryText(const QueryReport& report);
std::string QueryJson(const QueryReport& report);
std::string QueryFilesText(const QueryProduct& product, const std::string& component, int revision,
                           const std::vector<QueryFile>& files);
std::string QueryFilesJson(const QueryProduct& product, const std::string& component, int revision,
                           const std::vector<QueryFile>& files);

