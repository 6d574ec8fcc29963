/*
 * Puts staged files into place and removes staging areas. A running front end works from the map
 * in Staging, which loses one entry with each file taken, while an area left by an ended run has
 * no map and is listed from disk.
 */
#include "staging.h"

#include <cerrno>
#include <cstring>

#include "frontend_tool.h"
#include "platform/platform.h"

namespace {

// Removes the flat folder dir: each name in it (a link is removed, not
// followed), then the folder; a folder in it makes it stay.
void RemoveFlat(const std::string& dir) {
  if (Plat().PathKindNoFollow(dir.c_str()) != kPathDirectory) return;
  std::vector<std::string> names;
  if (Plat().DirectoryList(dir.c_str(), &names) == 0)
    for (const std::string& name : names) Plat().FileRemove(FrontEndJoin(dir, name).c_str());
  Plat().DirectoryRemove(dir.c_str());
}

}  // namespace

std::string StagingDir(const std::string& journal_dir) { return FrontEndJoin(journal_dir, "staged"); }

bool StagingTake(Staging* staging, const std::string& source, const std::string& destination) {
  auto found = staging->files.find(source);
  if (found == staging->files.end()) return false;
  // Copied out before the erase, which ends the entry that found points to.
  std::string staged = found->second;
  staging->files.erase(found);
  return Plat().FileReplace(staged.c_str(), destination.c_str()) == 0;
}

void StagingRemove(Staging* staging) {
  if (staging->dir.empty()) return;
  for (const auto& [source, staged] : staging->files) Plat().FileRemove(staged.c_str());
  staging->files.clear();
  Plat().DirectoryRemove(staging->dir.c_str());
  staging->dir.clear();
}

void StagingRemoveLeftover(const std::string& journal_dir) {
  // RemoveFlat checks only the staged folder itself, so a link at journal_dir would lead it into a
  // folder elsewhere.
  if (Plat().PathKindNoFollow(journal_dir.c_str()) != kPathDirectory) return;
  RemoveFlat(StagingDir(journal_dir));
}
