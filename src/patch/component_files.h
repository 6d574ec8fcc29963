// A component's file list, read one way for every reader: the installation,
// its backups, the checks of names and destinations, the listing, and the
// front end's plan, package check and spec check.
#pragma once

#include <vector>

#include "hive/hive.h"

// One entry of the list. The texts live in the spec hive.
struct ComponentFile {
  const char* source;       // the entry's name: the file in the package
  const char* destination;  // where it goes, relative: FileDestination
  const HiveNode* entry;    // the list's own node, for a reader that shows it
};

// The destination of one entry: its value when that is a non-empty value,
// else the entry's own name.
const char* FileDestination(const HiveNode* entry);

// The component's list for this build's architecture, in the hive's order;
// false when the spec file has none (*files is then empty). It is looked up
// from the root, or from components (the /Patch/Components section) when
// that is given, as the listing and the check of names do: a path holds at
// most kHivePathMax characters, so a long name reaches its list only the
// shorter way.
bool ComponentFiles(Hive spec, HiveSection components, const char* component, std::vector<ComponentFile>* files);
