// The spec file read against the key layout that kelvane reads, before a
// run: what kelvane would silently ignore or take otherwise than meant (a
// misspelt key, a value where a section belongs, a component without its
// revision) is found here, before anything is stopped or changed.
#pragma once

#include <string>
#include <vector>

#include "hive/hive.h"

enum SpecFindingLevel { kSpecError, kSpecWarning };

// where is a key path, "line N" or a variable; text says what is wrong.
struct SpecFinding {
  SpecFindingLevel level;
  std::string where;
  std::string text;
};

// Whether the hive is a spec file at all: it has Product or Patch at its root.
bool SpecIsSpecFile(Hive spec);

// Unknown and misplaced keys (with the nearest known name), values where a
// section is read and the reverse, against kSpecLayout.
void SpecCheckLayout(Hive spec, std::vector<SpecFinding>* findings);

// The components: a Revision each, whole numbers, no two files with one
// destination; with manifest (the installation's, possibly empty) also
// every requirement of a component that would be upgraded names a
// component that the patch or the installation has. install_dir names the
// installation in the messages.
void SpecCheckComponents(Hive spec, Hive manifest, const std::string& install_dir, std::vector<SpecFinding>* findings);

// A spec file without a patch name that says elsewhere it is a patch; and
// the version check that kelvane would skip for a part of it missing.
// patch_name_given: the front end answers PATCHNAME.
void SpecCheckProduct(Hive spec, bool patch_name_given, std::vector<SpecFinding>* findings);

// Lines of the file's text that begin with a blank: the hive counts depth by
// leading dots alone, so such a line lands at the top level.
void SpecCheckIndentation(const std::string& text, std::vector<SpecFinding>* findings);

// The known name nearest to name (case aside, at most two edits away, one
// for short names); empty when none is near.
std::string SpecNearestName(const std::string& name, const std::vector<std::string>& known);
