// Filling the staging area copies through the front end's copy, which
// kelvane-remove, a reader of staging areas only, does without.
#include <cerrno>
#include <cstring>

#include "frontend_tool.h"
#include "platform/platform.h"
#include "staging.h"

namespace {

// Where the file system cannot be synced whole (Windows flushes a volume
// only for an administrator): each staged file.
bool SyncEach(const Staging& staging) {
  for (const auto& staged : staging.files)
    if (Plat().FileSyncPath(staged.second.c_str()) != 0) return false;
  return true;
}

}  // namespace

bool StagingFill(Staging* staging, const std::string& journal_dir, const std::string& package,
                 const std::vector<std::string>& sources, std::string* error,
                 const std::function<void(const std::string& source, const std::string& staged)>& on_staged) {
  std::string dir = StagingDir(journal_dir);
  uint32_t code = 0;
  if (!Plat().CreateDirectory(dir.c_str(), &code)) {
    *error = "cannot create " + dir + ": " + Plat().LastErrorText(code);
    return false;
  }
  staging->dir = dir;
  for (const std::string& source : sources) {
    if (staging->files.count(source)) continue;
    std::string staged = FrontEndJoin(dir, "s" + std::to_string(staging->files.size() + 1));
    // A new name in a folder just made: no temporary file is needed, and the
    // files are synced once, all together, below.
    if (!CopyFileNew(FrontEndJoin(package, source), staged, error)) {
      StagingRemove(staging);
      return false;
    }
    staging->files[source] = staged;
    if (on_staged) on_staged(source, staged);
  }
  if (Plat().FileSystemSync(dir.c_str()) != 0 && !SyncEach(*staging)) {
    *error = "cannot sync " + dir + ": " + Plat().ErrorText(errno);
    StagingRemove(staging);
    return false;
  }
  if (Plat().DirectorySync(dir.c_str()) != 0) {
    *error = "cannot sync " + dir + ": " + Plat().ErrorText(errno);
    StagingRemove(staging);
    return false;
  }
  return true;
}
