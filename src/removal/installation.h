// An installation as its manifest records it, read into plain records for
// the removal planner and kelvane-query: the product's values, the patches
// with the component revisions each uses, and the components with their
// revisions, files and uninstall scripts. Names are taken whole, never
// split at a '/', and revisions are read as kelvane reads them.
#pragma once

#include <string>
#include <vector>

#include "hive/hive.h"

struct InstallationUse {
  std::string component;
  int revision;
};

struct InstallationPatch {
  std::string name;
  std::vector<InstallationUse> uses;  // in the manifest's order
};

struct InstallationFile {
  std::string source;       // the package file's name
  std::string destination;  // as recorded, relative to the installation directory
};

struct InstallationRevision {
  int revision;
  int ref_count;
  bool has_file_record;  // a Files section, even an empty one
  std::vector<InstallationFile> files;
};

struct InstallationScript {
  std::string entry;    // the list's entry name, which orders the commands
  std::string command;  // as recorded: directory tokens not replaced
};

struct InstallationComponent {
  std::string name;
  int current_revision;  // the installed revision, by kelvane's rule
  std::vector<InstallationRevision> revisions;  // ascending
  // In the order they run: shorter entry names first, then by their bytes.
  std::vector<InstallationScript> pre_uninstall, uninstall, post_uninstall;
};

struct Installation {
  std::string long_name, version, base, install_dir, backup_dir, service_name, lock_name;
  std::vector<InstallationPatch> patches;  // in the manifest's order
  std::vector<InstallationComponent> components;
};

// Loads the manifest at path without following include lines; 0 when it was
// read to its end, -1 when it cannot be opened (ELOOP: it is a link, which
// is not followed), the line number at which reading stopped otherwise.
// *includes_skipped counts the include lines.
int InstallationLoadManifest(Hive manifest, const char* path, int* includes_skipped);

void InstallationRead(Hive manifest, Installation* out);

// Null when there is no such patch or component.
const InstallationPatch* InstallationFindPatch(const Installation& installation, const std::string& name);
const InstallationComponent* InstallationFindComponent(const Installation& installation, const std::string& name);
const InstallationRevision* InstallationFindRevision(const InstallationComponent& component, int revision);

// The revision of component that patch uses; 0 when it uses none.
int InstallationUseOf(const InstallationPatch& patch, const std::string& component);

// kelvane's order of a script list's entries: 1 when a runs after b.
bool InstallationScriptAfter(const std::string& a, const std::string& b);
