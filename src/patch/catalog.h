// The machine-wide catalog that tells other tools where each patched
// product's manifest lies. Every change of it (kelvane's update, a removal's,
// a rollback's) is made under one lock, a lock file beside it, and changes
// one entry: another run's entry, written meanwhile, is never lost.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// The catalog's path (a Windows path), empty where there is no system directory.
std::string CatalogPath();

// The lock beside the catalog: catalog + ".lock", held with the platform's
// lock file (never through a link).
struct CatalogLock {
  PlatformHandle handle = nullptr;
  std::string catalog;
};
// How long a change waits for another run's.
inline constexpr int kCatalogLockWaitMs = 60000;
// Waits up to wait_ms (on the platform's clock) for the lock. 1: held; 0:
// another run held it all the while (*holder names its process when known);
// -1: it cannot be taken (*error says why: the folder is missing, a link).
int CatalogLockAcquire(const std::string& catalog, int wait_ms, CatalogLock* lock, std::string* holder,
                       std::string* error);
void CatalogLockRelease(CatalogLock* lock);

// What the catalog holds for name, read whole. 1: an entry (*value); 0: none,
// or no catalog at all (*exists false); -1: it cannot be read to its end
// (*error), and must not be written.
int CatalogEntryRead(const std::string& catalog, const std::string& name, std::string* value, bool* exists,
                     std::string* error);

// Every entry of the catalog, name and value, in its order. 1: read; 0: no
// catalog; -1: it cannot be read to its end (*error).
int CatalogEntries(const std::string& catalog, std::vector<std::pair<std::string, std::string>>* entries,
                   std::string* error);

// Sets name to value (or takes the entry away when !has_value) and saves
// the catalog through the atomic-replace helper; the other entries stay as
// read. A catalog left with nothing in it is removed when remove_empty.
// The caller holds the lock. False with *error; the catalog is then as it was.
bool CatalogEntryWrite(const std::string& catalog, const std::string& name, bool has_value, const std::string& value,
                       bool remove_empty, std::string* error);

// Records manifest_path under the product name, under the lock; never fails
// the installation (a catalog that cannot be read, locked or written is left
// as it was, and the log says why).
void UpdateGlobalCatalog(const char* product, const char* manifest_path);
