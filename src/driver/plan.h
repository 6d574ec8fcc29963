// What an installation run would do on an installation, worked out with the
// functions the run itself uses, without stopping or changing anything:
// the detected version, per component the installed and new revision, its
// case, the files extracted, the backup and the scripts, and the stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hive/hive.h"

// The answers the run would get. Paths are kelvane's (Windows) paths.
struct PlanRequest {
  bool install_dir_given = false;  // INSTALLDIR answered (else the registry's)
  std::string install_dir;
  bool install_dir_settled = false;  // install_dir is the run's own, taken as it is
  bool cwd_given = false;
  std::string cwd;
  bool patch_name_given = false;  // PATCHNAME answered (else the spec file's)
  std::string patch_name;
  int backup = 1;
  int force = 0;
  // kelvane's working directory, where $SUPPORTDIR points and package
  // files are read from.
  std::string support_dir;
  bool verify_version = true;  // run the version check (a command of the product)
  // Where the checks' messages to the front end and their log lines go
  // while the plan is made; capture must be readable and writable.
  FILE* capture = nullptr;
  FILE* log = nullptr;  // null: standard error
  // How a path is spelt in the plan's own problems (the host's way, for a
  // front end); null: as kelvane writes it.
  std::string (*shown_path)(const std::string& path) = nullptr;
};

struct PlanScript {
  std::string component;
  std::string kind;     // Detection, PreInstall, PostInstall
  std::string command;  // as it would be started
  std::string dir;      // where
};

struct PlanFile {
  std::string source;       // package file (extraction) or relative path (backup)
  std::string destination;  // full path: where it is extracted, or what is archived
  int64_t size = -1;        // -1 when it cannot be read now
};

struct PlanComponent {
  std::string name;
  int installed_revision = 0;
  int new_revision = 0;  // the patch's revision
  int now_revision = 0;
  int which = 0;             // ComponentCase
  std::string action;        // install, upgrade, reinstall, archive, skip
  std::vector<PlanFile> extract;
  std::vector<PlanFile> backed_up;  // the files the archive will hold
  std::string archive;              // full path, empty for none
  int archive_revision = 0;
  std::vector<PlanScript> scripts;  // its PreInstall, then its PostInstall
};

enum PlanRunning { kRunningNotLookedAt, kRunsAsService, kRunsAsApplication, kNotRunning, kCannotTell };

struct InstallPlan {
  std::string patch;  // the patch name, "" for a base
  std::string install_dir;
  bool version_detected = false;
  std::string product_version;
  std::string product_name;
  std::string manifest_path;
  bool manifest_found = false;
  bool already_installed = false;
  bool stop_product = false;
  std::string service, lock;
  // As the product was found, when the plan looked (with the version
  // check): kRunsAsService, kRunsAsApplication, kNotRunning, kCannotTell.
  int running = kRunningNotLookedAt;
  std::string backup_dir;
  int backup = 1;
  std::vector<PlanComponent> components;
  std::vector<PlanScript> scripts;  // every script, in the order the run starts them
  int64_t files_total = 0;           // files extracted and archived
  int64_t bytes_total = 0;
  std::vector<std::string> problems;  // why the run would be refused or fail
};

// True when the plan could be made up to its end: *plan.problems tells
// whether the run could go ahead.
bool PlanInstallation(Hive spec, const PlanRequest& request, InstallPlan* plan);

// The action word of a component case.
const char* PlanAction(int which, int installed_revision);
