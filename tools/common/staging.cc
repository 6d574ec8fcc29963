#include "common/staging.h"

#include <cerrno>
#include <cstring>

#include "platform/path.h"
#include "platform/platform_fault.h"

namespace {

const char kStagedName[] = "staged";

bool SameFile(const FileStatusInfo& a, const FileStatusInfo& b) {
  return a.volume == b.volume && a.file_id == b.file_id;
}

// The held folder's entries, each removed (a link is removed, not followed);
// a folder in it stays, and so does the folder then.
void RemoveEntries(DirectoryHandle folder) {
  std::vector<std::string> names;
  if (Plat().DirList(folder, &names) != 0) return;
  for (const std::string& name : names) Plat().DirRemove(folder, name.c_str(), false);
}

// Past this many held folders the oldest are let go: a patch into thousands
// of folders must not run out of descriptors.
const size_t kHeldDestinationsAtMost = 128;

void CloseDestinations(Staging* staging) {
  for (const auto& [path, dir] : staging->destinations) Plat().DirClose(dir);
  staging->destinations.clear();
}

void CloseAll(Staging* staging) {
  CloseDestinations(staging);
  staging->folder_checked = false;
  Plat().DirClose(staging->folder);
  Plat().DirClose(staging->wal);
  Plat().DirClose(staging->install);
  staging->folder = staging->wal = staging->install = nullptr;
}

bool Inside(const Staging& staging, const std::string& destination) {
  std::string prefix = staging.install_dir + kHostPathSeparator;
  return destination.compare(0, prefix.size(), prefix) == 0;
}

// The folder that holds destination, inside the installation, opened from
// the installation's handle one folder at a time (a link on the way
// refused), or held from an earlier destination in it. Null with *error.
DirectoryHandle DestinationFolder(Staging* staging_in, const std::string& destination, std::string* base,
                                  std::string* error) {
  Staging& staging = *staging_in;
  size_t slash = destination.find_last_of(kHostPathSeparator);
  if (slash == std::string::npos || slash + 1 == destination.size()) {
    *error = destination + " is no file's path";
    return nullptr;
  }
  *base = destination.substr(slash + 1);
  std::string prefix = staging.install_dir + kHostPathSeparator;
  std::string walked = staging.install_dir;
  DirectoryHandle at = nullptr;
  size_t start = prefix.size();
  for (;;) {
    size_t end = destination.find(kHostPathSeparator, start);
    if (end == std::string::npos || end > slash) break;
    std::string name = destination.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    walked += kHostPathSeparator + name;
    auto held = staging.destinations.find(walked);
    if (held != staging.destinations.end()) {
      at = held->second;
      continue;
    }
    if (staging.destinations.size() >= kHeldDestinationsAtMost) {
      // Let go of all but the way here, which the next open starts from.
      std::map<std::string, DirectoryHandle> kept;
      for (const auto& [path, dir] : staging.destinations) {
        if (dir == at) kept[path] = dir;
        else Plat().DirClose(dir);
      }
      staging.destinations.swap(kept);
    }
    DirectoryHandle next = Plat().DirOpen(at ? at : staging.install, name.c_str());
    int failure = errno;
    if (!next) {
      *error = failure == ELOOP ? "the destination leaves the installation through the link " + walked
                                : "cannot open " + walked + ": " + Plat().ErrorText(failure);
      return nullptr;
    }
    staging.destinations[walked] = next;
    at = next;
  }
  // A file in the installation directory itself goes into its own handle.
  return at ? at : staging.install;
}

// A staging folder moved away and another put at its name: nothing of this
// run may be taken from a place that its path no longer names.
bool FolderInPlace(const Staging& staging, std::string* error) {
  FileStatusInfo held, named;
  if (Plat().DirStatus(staging.folder, "", &held) != 0 || Plat().FileStatus(staging.dir.c_str(), &named) != 0) {
    if (errno == ENOENT) *error = "the staging folder " + staging.dir + " was moved away during the run";
    else *error = "cannot examine the staging folder " + staging.dir + ": " + Plat().ErrorText(errno);
    return false;
  }
  if (named.kind != kFileKindDirectory || !SameFile(held, named)) {
    *error = "the staging folder " + staging.dir + " was replaced during the run; nothing in it is used";
    return false;
  }
  return true;
}

}  // namespace

std::string StagingDir(const std::string& wal_dir) { return PathHostJoined(wal_dir, kStagedName); }

StagingTakeResult StagingTake(Staging* staging, const std::string& source, const std::string& destination,
                              std::string* error) {
  auto found = staging->held.find(source);
  if (found == staging->held.end() || !staging->folder) return kStagingNotStaged;
  // A place the spec file names outright, outside the installation, is the
  // machine's own: the caller copies the staged copy there, as it always did.
  if (!Inside(*staging, destination)) return kStagingNotStaged;
  StagedFile staged = found->second;
  staging->held.erase(found);
  staging->files.erase(source);
  TestPoint("staging-take");
  // Once a group: every rename is from the folder held, of the very file staged.
  if (!staging->folder_checked) {
    if (!FolderInPlace(*staging, error)) return kStagingRefused;
    staging->folder_checked = true;
  }
  std::string base;
  DirectoryHandle to = DestinationFolder(staging, destination, &base, error);
  if (!to) return kStagingRefused;
  int renamed = Plat().DirRename(staging->folder, staged.name.c_str(), to, base.c_str(), &staged.identity);
  int failure = errno;
  if (renamed == 0) return kStagingTaken;
  if (failure == EXDEV) {
    // Another file system: copied by the caller; the copy stays here until the area goes.
    staging->files[source] = PathHostJoined(staging->dir, staged.name);
    return kStagingNotStaged;
  }
  if (failure == kErrnoNotTheFile)
    *error = "the staged copy " + PathHostJoined(staging->dir, staged.name) + " was replaced during the run; it is not used";
  else
    *error = "cannot rename the staged copy " + PathHostJoined(staging->dir, staged.name) + " to " + destination + ": " +
             Plat().ErrorText(failure);
  return kStagingRefused;
}

void StagingLetGoOfDestinations(Staging* staging) {
  CloseDestinations(staging);
  staging->folder_checked = false;
}

void StagingRemove(Staging* staging) {
  if (staging->folder) {
    for (const auto& [source, staged] : staging->held) Plat().DirRemove(staging->folder, staged.name.c_str(), false);
    // A copy left for the caller on another file system, or one that was
    // refused, goes too: the folder is the run's own.
    RemoveEntries(staging->folder);
    // Windows removes no folder that a handle still holds open.
    Plat().DirClose(staging->folder);
    staging->folder = nullptr;
    Plat().DirRemove(staging->wal, kStagedName, true);
  }
  staging->files.clear();
  staging->held.clear();
  staging->dir.clear();
  CloseAll(staging);
}

void StagingRemoveLeftover(const std::string& wal_dir) {
  DirectoryHandle journal = Plat().DirOpen(nullptr, wal_dir.c_str());
  if (!journal) return;
  if (DirectoryHandle folder = Plat().DirOpen(journal, kStagedName)) {
    RemoveEntries(folder);
    Plat().DirClose(folder);
    Plat().DirRemove(journal, kStagedName, true);
  }
  Plat().DirClose(journal);
}
