#include "patch/catalog.h"

#include "log/log.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"

void UpdateGlobalCatalog(const char* product, const char* manifest_path) {
  char path[kPathBufferSize];
  PathInSystemDir(kCatalogFileName, path, sizeof path);
  LogMessage("Updating global catalog: %s\n", path);
  if (!path[0]) return;  // no system directory: nowhere to keep the catalog

  Hive catalog = nullptr;
  if (!HiveCreate(&catalog)) return;
  int loaded = HiveLoad(catalog, path);
  // Saving what was read of a catalog that exists but could not be read to
  // its end would drop the other products' entries: leave such a file alone.
  bool unreadable = loaded > 0 || (loaded < 0 && Plat().FileSize(path) >= 0);
  if (unreadable) {
    if (loaded > 0) LogMessage("Global catalog %s is faulty at line %d; it is left unchanged.\n", path, loaded);
    else LogMessage("Global catalog %s cannot be read; it is left unchanged.\n", path);
    HiveFree(catalog);
    return;
  }
  HiveSetChildString(catalog, nullptr, manifest_path, "%s", product);
  HiveSave(catalog, path);
  HiveFree(catalog);
}
