// The folders an extraction has made or found in this run, so that the next
// file into the same folder neither looks them up again nor records them in
// the transaction again. Every destination is still checked for links on its
// way (DestinationAllowed) before it is written.
#pragma once

#include <string>
#include <unordered_set>

struct Folders {
  std::unordered_set<std::string> known;  // host paths, without a trailing '/'
};

// Whether the folder that holds file is known to be there.
bool FoldersHold(const Folders& folders, const std::string& file);
// The folder that holds file is there: a file was just written into it.
void FoldersAdd(Folders* folders, const std::string& file);
