// What taking one patch off an installation would do, worked out before
// anything changes, from the manifest and the backup archives: which
// components go back to which revision, the files restored and deleted, the
// scripts to run, whether the product is stopped, and the manifest's edits.
// A plan that cannot be carried out whole says why and is not possible; a
// removal must then change nothing.
//
// For each component the patch uses, the target is the highest revision that
// any other patch uses (0 when none). A component above its target goes
// back: its files are restored from {component}-{target}.bak, and the files
// of its current revision that are neither in that archive nor recorded for
// the target are deleted. With target 0 the component goes: its files are
// deleted and those in {component}-0.bak, which were there before it came,
// restored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hive/hive.h"
#include "removal/archives.h"
#include "removal/installation.h"

// Where the installation lies, as the one who asks trusts it, and where its
// backups are read from: the manifest's backup directory, but only when it
// lies below the installation directory and no folder on the way there is a
// link.
struct RemovalPlaces {
  std::string install_dir;
  std::string backup_dir;      // empty when the manifest's is not taken
  std::string backup_problem;  // why not
  // The manifest records another installation directory than the one it
  // lies in; the one it lies in is taken. Empty when they agree.
  std::string install_dir_warning;
};

RemovalPlaces RemovalPlacesFor(const Installation& installation, const std::string& install_dir);

struct RemovalFile {
  std::string name;  // relative to the installation directory
  std::string path;
  uint32_t entry;  // a restored file: its entry in the step's archive
};

struct RemovalScript {
  std::string component;
  std::string kind;  // PreUninstall, Uninstall or PostUninstall
  std::string entry;
  std::string command;  // as recorded: directory tokens not replaced
};

// One component going back, in the order the steps run: its PreUninstall
// scripts, then its files (deleted, then restored), then its Uninstall
// scripts.
struct RemovalStep {
  std::string component;
  int from_revision;
  int to_revision;  // 0: the component goes
  std::string archive;  // the archive's path
  std::vector<RemovalFile> restore;
  std::vector<RemovalFile> remove;
  std::vector<RemovalScript> pre_uninstall, uninstall;
};

// A component of the patch that stays as it is: another patch uses its
// current revision or a higher one.
struct RemovalKept {
  std::string component;
  int revision;
  int target;
};

// One change of the manifest, its key given one name at a time from the
// root, each name whole.
struct RemovalEdit {
  enum Kind { kDelete, kSet } kind;
  std::vector<std::string> names;
  std::string value;  // kSet
};

struct RemovalPlan {
  std::string patch;
  bool possible = false;
  std::vector<std::string> problems;  // why not; empty when possible
  std::vector<RemovalStep> steps;     // the reverse of the order of the patch's uses
  // After every step: the PostUninstall scripts of the components that went
  // back, the last step's first.
  std::vector<RemovalScript> post_uninstall;
  std::vector<RemovalKept> kept;
  // Directories that deleting may empty, the deepest first; each is removed
  // only when it is empty by then.
  std::vector<std::string> directories;
  // Files change: the product is stopped as an installation stops it.
  bool stop_product = false;
  std::string service_name, lock_name;
  // The last patch: the product goes, its manifest and catalog entry too.
  bool removes_product = false;
  std::string product_name;
  std::vector<RemovalEdit> edits;
};

RemovalPlan RemovalPlanMake(const Installation& installation, const std::string& patch, const RemovalPlaces& places,
                            BackupArchiveCache* cache);
// The same, read from a loaded manifest.
RemovalPlan RemovalPlanFor(Hive manifest, const std::string& patch, const RemovalPlaces& places,
                           BackupArchiveCache* cache);

void RemovalApplyEdits(Hive manifest, const std::vector<RemovalEdit>& edits);
// "/Patches/SP1", for showing; a name may hold a '/' of its own.
std::string RemovalEditKey(const RemovalEdit& edit);
