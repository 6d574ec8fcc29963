// Filling the staging area copies through the front end's copy, which
// kelvane-remove, a reader of staging areas only, does without.
#include <cerrno>
#include <cstring>

#include "common/host_files.h"
#include "common/staging.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/platform_fault.h"

namespace {

// Where the file system cannot be synced whole (Windows flushes a volume
// only for an administrator): each staged file.
bool SyncEach(const Staging& staging) {
  for (const auto& staged : staging.files)
    if (Plat().FileSyncPath(staged.second.c_str()) != 0) return false;
  return true;
}

bool Failed(Staging* staging, std::string* error, const std::string& why) {
  *error = why;
  StagingRemove(staging);
  return false;
}

}  // namespace

bool StagingFill(Staging* staging, const std::string& install_dir, const std::string& wal_dir,
                 const std::string& package, const std::vector<std::string>& sources, std::string* error,
                 const std::function<void(const std::string& source, const std::string& staged)>& on_staged) {
  std::string dir = StagingDir(wal_dir);
  staging->install_dir = install_dir;
  staging->install = Plat().DirOpen(nullptr, install_dir.c_str());
  if (!staging->install) return Failed(staging, error, "cannot open " + install_dir + ": " + Plat().ErrorText(errno));
  staging->wal = Plat().DirOpen(nullptr, wal_dir.c_str());
  if (!staging->wal) return Failed(staging, error, "cannot open " + wal_dir + ": " + Plat().ErrorText(errno));
  // Only this account may enter it: nobody else can put a name there.
  if (Plat().DirMake(staging->wal, "staged", 0700) != 0)
    return Failed(staging, error, "cannot create " + dir + ": " + Plat().ErrorText(errno));
  staging->folder = Plat().DirOpen(staging->wal, "staged");
  staging->dir = dir;
  if (!staging->folder) {
    std::string why = "cannot open " + dir + ": " + Plat().ErrorText(errno);
    Plat().DirRemove(staging->wal, "staged", true);
    return Failed(staging, error, why);
  }
  for (const std::string& source : sources) {
    if (staging->files.count(source)) continue;
    std::string name = "s" + std::to_string(staging->files.size() + 1);
    std::string staged = PathHostJoined(dir, name);
    // A new name in a folder just made: no temporary file is needed, and the
    // files are synced once, all together, below.
    if (!CopyFileNewIn(PathHostJoined(package, source), staging->folder, name, staged, error)) {
      StagingRemove(staging);
      return false;
    }
    StagedFile made{name, {}};
    if (Plat().DirStatus(staging->folder, name.c_str(), &made.identity) != 0)
      return Failed(staging, error, "cannot examine " + staged + ": " + Plat().ErrorText(errno));
    staging->files[source] = staged;
    staging->held[source] = made;
    if (on_staged) on_staged(source, staged);
  }
  if (Plat().FileSystemSync(dir.c_str()) != 0 && !SyncEach(*staging))
    return Failed(staging, error, "cannot sync " + dir + ": " + Plat().ErrorText(errno));
  if (Plat().DirSync(staging->folder) != 0 || Plat().DirSync(staging->wal) != 0)
    return Failed(staging, error, "cannot sync " + dir + ": " + Plat().ErrorText(errno));
  TestPoint("staging-filled");
  return true;
}
