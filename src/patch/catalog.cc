#include "patch/catalog.h"

#include <cerrno>
#include <cstring>

#include "hive/hive.h"
#include "layout/layout.h"
#include "log/log.h"
#include "platform/atomic_file.h"
#include "platform/limits.h"
#include "platform/path.h"

namespace {

const char kLockSuffix[] = ".lock";
const uint32_t kLockPollMs = 10;

std::string LockPath(const std::string& catalog) { return catalog + kLockSuffix; }

// A run's record beside the catalog: the catalog's name, ".run-" and 16
// hexadecimal digits.
const char kRecordInfix[] = ".run-";
const size_t kRecordDigits = 16;

// What the atomic replace of the catalog, or of a run's record beside it,
// leaves when its writer dies before the rename.
bool IsTemporaryBeside(const std::string& name, const std::string& catalog_name) {
  if (AtomicFileIsTemporaryName(name, catalog_name)) return true;
  std::string record = catalog_name + kRecordInfix;
  if (name.size() < 1 + record.size() + kRecordDigits || name.compare(1, record.size(), record) != 0) return false;
  for (size_t i = 1 + record.size(); i < 1 + record.size() + kRecordDigits; ++i)
    if (!strchr("0123456789abcdef", name[i]) || name[i] == '\0') return false;
  return AtomicFileIsTemporaryName(name, name.substr(1, record.size() + kRecordDigits));
}

// Every writer of the catalog and of the records beside it holds the lock
// while its temporary exists: the one who holds it now finds only what a
// killed writer left. Regular files alone, by the folder's handle, so that
// nothing is followed; one that cannot be removed stays for the next holder.
void ClearStaleTemporaries(const std::string& catalog) {
  size_t cut = catalog.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return;
  std::string catalog_name = catalog.substr(cut + 1);
  int saved = errno;
  DirectoryHandle dir = Plat().DirOpen(nullptr, catalog.substr(0, cut).c_str());
  std::vector<std::string> names;
  if (dir && Plat().DirList(dir, &names) == 0) {
    bool removed = false;
    for (const std::string& name : names) {
      FileStatusInfo info;
      if (!IsTemporaryBeside(name, catalog_name) || Plat().DirStatus(dir, name.c_str(), &info) != 0 ||
          info.kind != kFileKindRegular)
        continue;
      if (Plat().DirRemove(dir, name.c_str(), false) == 0) removed = true;
    }
    if (removed) Plat().DirSync(dir);
  }
  if (dir) Plat().DirClose(dir);
  errno = saved;
}

// Loads the whole catalog: 0 read (or none there: *exists false), -1 it
// exists but cannot be read to its end, or at all.
int Load(const std::string& catalog, Hive hive, bool* exists, std::string* error) {
  errno = 0;
  int loaded = HiveLoad(hive, catalog.c_str());
  int code = errno;
  *exists = !(loaded < 0 && Plat().FileSize(catalog.c_str()) < 0 && (code == ENOENT || code == ENOTDIR));
  if (loaded == 0 || !*exists) return 0;
  if (loaded > 0) *error = "the catalog " + catalog + " is faulty at line " + std::to_string(loaded);
  else *error = "cannot read the catalog " + catalog + ": " + Plat().ErrorText(code ? code : EIO);
  return -1;
}

}  // namespace

std::string CatalogPath() {
  char path[kPathBufferSize];
  PathInSystemDir(kCatalogFileName, path, sizeof path);
  return path;
}

int CatalogLockAcquire(const std::string& catalog, int wait_ms, CatalogLock* lock, std::string* holder,
                       std::string* error) {
  std::string path = LockPath(catalog);
  for (int waited = 0;; waited += static_cast<int>(kLockPollMs)) {
    bool stale = false;
    LockFileStep step = kLockStepCreate;
    int held = Plat().LockFileAcquire(path.c_str(), &lock->handle, holder, &stale, &step);
    if (held == 1) {
      lock->catalog = catalog;
      ClearStaleTemporaries(catalog);
      return 1;
    }
    if (held < 0) {
      *error = step == kLockStepLink ? path + " is a link, which is never followed"
                                     : "cannot hold the lock " + path + ": " + Plat().ErrorText(errno);
      return -1;
    }
    if (waited >= wait_ms) return 0;
    Plat().Sleep(kLockPollMs);
  }
}

void CatalogLockRelease(CatalogLock* lock) {
  if (!lock->handle) return;
  Plat().LockFileRelease(lock->handle);
  lock->handle = nullptr;
  // Its name gone for good, as the run's other changes are: a power loss
  // leaves no stale lock file beside the catalog.
  std::string dir = lock->catalog.substr(0, lock->catalog.find_last_of("\\/"));
  if (!dir.empty()) Plat().DirectorySync(dir.c_str());
}

int CatalogEntryRead(const std::string& catalog, const std::string& name, std::string* value, bool* exists,
                     std::string* error) {
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) {
    *error = "out of memory";
    return -1;
  }
  int loaded = Load(catalog, hive, exists, error);
  int found = 0;
  if (loaded == 0) {
    // The name is taken whole, as the update sets it: read it the same way.
    HiveIter it;
    HiveIterBegin(&it, hive);
    while (HiveNode* node = HiveIterNext(&it)) {
      if (node->kind != HiveKindValue || name != HiveNodeName(node)) continue;
      *value = HiveNodeValue(node);
      found = 1;
    }
    HiveIterEnd(&it);
  }
  HiveFree(hive);
  return loaded < 0 ? -1 : found;
}

int CatalogEntries(const std::string& catalog, std::vector<std::pair<std::string, std::string>>* entries,
                   std::string* error) {
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) {
    *error = "out of memory";
    return -1;
  }
  bool exists = true;
  int loaded = Load(catalog, hive, &exists, error);
  if (loaded == 0) {
    HiveIter it;
    HiveIterBegin(&it, hive);
    while (HiveNode* node = HiveIterNext(&it))
      if (node->kind == HiveKindValue) entries->emplace_back(HiveNodeName(node), HiveNodeValue(node));
    HiveIterEnd(&it);
  }
  HiveFree(hive);
  return loaded < 0 ? -1 : exists ? 1 : 0;
}

bool CatalogEntryWrite(const std::string& catalog, const std::string& name, bool has_value, const std::string& value,
                       bool remove_empty, std::string* error) {
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) {
    *error = "out of memory";
    return false;
  }
  bool exists = true;
  bool ok = Load(catalog, hive, &exists, error) == 0;
  if (ok) {
    if (has_value) HiveSetChildString(hive, nullptr, value.c_str(), "%s", name.c_str());
    else HiveDeleteChild(hive, nullptr, "%s", name.c_str());
    bool empty = true;
    HiveIter it;
    HiveIterBegin(&it, hive);
    while (HiveIterNext(&it)) empty = false;
    HiveIterEnd(&it);
    if (empty && remove_empty) {
      if (Plat().FileRemove(catalog.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove the catalog " + catalog + ": " + Plat().ErrorText(errno);
        ok = false;
      }
    } else if (HiveSave(hive, catalog.c_str()) != 0) {
      *error = "cannot save the catalog " + catalog + ": " + Plat().ErrorText(errno);
      ok = false;
    }
  }
  HiveFree(hive);
  return ok;
}

void UpdateGlobalCatalog(const char* product, const char* manifest_path) {
  std::string path = CatalogPath();
  LogMessage("Updating global catalog: %s\n", path.c_str());
  if (path.empty()) return;  // no system directory: nowhere to keep the catalog
  // Another run may change the catalog at the same time: its entry must not
  // be lost between this load and this save.
  CatalogLock lock;
  std::string holder, error;
  int held = CatalogLockAcquire(path, kCatalogLockWaitMs, &lock, &holder, &error);
  if (held != 1) {
    if (held == 0)
      LogMessage("Global catalog %s is locked by another run%s; it is left unchanged.\n", path.c_str(),
                 holder.empty() ? "" : (" (process " + holder + ")").c_str());
    else
      LogMessage("Global catalog %s cannot be locked: %s; it is left unchanged.\n", path.c_str(), error.c_str());
    return;
  }
  Hive catalog = nullptr;
  if (HiveCreate(&catalog)) {
    bool exists = true;
    // Saving what was read of a catalog that exists but could not be read to
    // its end would drop the other products' entries: such a file stays.
    if (Load(path, catalog, &exists, &error) == 0) {
      HiveSetChildString(catalog, nullptr, manifest_path, "%s", product);
      HiveSave(catalog, path.c_str());
    } else if (error.find("faulty at line") != std::string::npos) {
      LogMessage("Global catalog %s is faulty at line %s; it is left unchanged.\n", path.c_str(),
                 error.substr(error.rfind(' ') + 1).c_str());
    } else {
      LogMessage("Global catalog %s cannot be read; it is left unchanged.\n", path.c_str());
    }
    HiveFree(catalog);
  }
  CatalogLockRelease(&lock);
}
