// Gathering what kelvane-query shows: the catalog, each manifest, its
// archives and the plan of taking off each of its patches.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "query.h"
#include "removal/paths.h"
#include "transaction/run_record.h"
#include "transaction/transaction.h"

namespace {

// Turns a target, or the whole catalog when the target is empty, into QueryProduct records.
// QueryOne resolves a target to an installation directory and a manifest and hands both to
// ReadProduct; QueryCollect uses it for a named target and otherwise takes the catalog entry by
// entry, where one product's failure does not stop the next. ReadProduct depends on its order: the
// manifest, the places derived from it, the check for an unfinished run, the archives, then one
// removal plan per patch. Each step reads what the earlier ones stored in the product.
std::string CatalogPath() {
  char path[kPathBufferSize];
  PathInSystemDir(kCatalogFileName, path, sizeof path);
  return path;
}

// A relative directory is joined to the current one: "app" under /srv becomes /srv/app before it
// is normalised. If the current directory cannot be had, the name is normalised as it stands, so
// the result can still be relative.
std::string AbsoluteDir(const std::string& dir) {
  char cwd[kPathBufferSize * 4];
  if (PathIsAbsolute(dir.c_str()) || !Plat().GetCurrentDirectory(cwd, sizeof cwd)) return RemovalDirNormal(dir);
  return RemovalDirNormal(PathJoined(cwd, dir));
}

// Both separators count. "a/b.txt" gives "a", a bare "b.txt" gives ".", and "/b.txt" gives "/",
// because cutting at position 0 would leave an empty string.
std::string DirectoryOf(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  if (at == std::string::npos) return ".";
  return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

// An empty file has size 0 and so exists; only a negative size counts as absent.
bool Exists(const std::string& path) { return Plat().FileSize(path.c_str()) >= 0; }

// The archives that the manifest's records can call for: revision 0 and
// every revision recorded or used, of every component whose name can be
// part of an archive name. The backup directory is not listed: what else
// lies there is no installation's.
void FindArchives(QueryProduct* product, BackupArchiveCache* cache) {
  if (product->places.backup_dir.empty()) return;
  for (const InstallationComponent& component : product->installation.components) {
    if (RemovalComponentProblem(component.name)) continue;
    // A set keeps a revision that is both recorded and used from being listed twice, and sorts
    // them: recorded 2 and 1 with a use of 2 gives 0, 1, 2.
    std::set<int> revisions = {0};
    for (const InstallationRevision& revision : component.revisions) revisions.insert(revision.revision);
    for (const InstallationPatch& patch : product->installation.patches)
      for (const InstallationUse& use : patch.uses)
        if (use.component == component.name) revisions.insert(use.revision);
    for (int revision : revisions) {
      // The reference points to the cache's entry. The product stores a copy, since ReadProduct's
      // cache ends with that call.
      const BackupArchive& archive =
          BackupArchiveCached(cache, product->places.backup_dir, component.name, revision);
      if (archive.exists) product->archives.push_back(archive);
    }
  }
}

// What an unfinished run left in the installation directory, said: its
// journal lies there (whether it is damaged is the recovery's to say).
std::string Unfinished(const std::string& install_dir) {
  std::string journal = PathJoined(install_dir, kTransactionDirName);
  // Whatever lies at the journal's path counts, a link included. The empty string means no
  // unfinished run, and the callers test for just that.
  if (Plat().PathKindNoFollow(journal.c_str()) == kPathMissing) return std::string();
  return "an unfinished run left its journal " + PathToHost(journal) +
         ", which the next run rolls back first; finish it now: kelvane-frontend --recover " +
         PathToHost(install_dir);
}

bool ReadManifest(const std::string& manifest_path, Installation* installation, int* includes,
                  std::string* problem) {
  Hive manifest = nullptr;
  if (!HiveCreate(&manifest)) {
    *problem = "out of memory";
    return false;
  }
  // Cleared so that an older error is not blamed on this load. If a failed load leaves it at 0,
  // the message falls back to EIO.
  errno = 0;
  int loaded = InstallationLoadManifest(manifest, manifest_path.c_str(), includes);
  // Saved at once, because reading the installation and freeing the hive may change errno before
  // the message is built.
  int error = errno;
  // The load result is 0 for success, negative for a file that cannot be read, and positive for
  // the number of the damaged line. The installation is filled only on 0.
  if (loaded == 0) InstallationRead(manifest, installation);
  HiveFree(manifest);
  if (loaded < 0 && error == ELOOP)
    *problem = "the manifest " + PathToHost(manifest_path) + " is a link, which is not followed";
  else if (loaded < 0)
    *problem = "cannot read the manifest " + PathToHost(manifest_path) + ": " + strerror(error ? error : EIO);
  else if (loaded > 0)
    *problem = "the manifest " + PathToHost(manifest_path) + " is damaged at line " + std::to_string(loaded);
  return loaded == 0;
}

bool ReadProduct(const std::string& install_dir, const std::string& manifest_path, QueryProduct* product,
                 std::string* problem) {
  product->manifest_path = manifest_path;
  int includes = 0;
  // The only failure that ends the read. Everything found wrong after this becomes a warning or a
  // plan's problem, and the product is still reported.
  if (!ReadManifest(manifest_path, &product->installation, &includes, problem)) return false;
  product->places = RemovalPlacesFor(product->installation, install_dir);
  if (!product->places.install_dir_warning.empty()) product->warnings.push_back(product->places.install_dir_warning);
  if (!product->places.backup_problem.empty()) product->warnings.push_back(product->places.backup_problem);
  if (includes > 0)
    product->warnings.push_back("the manifest holds " + std::to_string(includes) +
                                (includes == 1 ? " include line, which was" : " include lines, which were") +
                                " not followed");
  // Looks in the directory that RemovalPlacesFor settled on, not in the argument.
  product->unfinished = Unfinished(product->places.install_dir);
  if (!product->unfinished.empty()) product->warnings.push_back(product->unfinished);
  // Shared by the archive list and all the plans below, so both work from the same archive
  // results.
  BackupArchiveCache cache;
  FindArchives(product, &cache);
  for (const InstallationPatch& patch : product->installation.patches) {
    product->plans.push_back(RemovalPlanMake(product->installation, patch.name, product->places, &cache));
    if (product->unfinished.empty()) continue;
    // What the plan saw may be the dead run's half: a removal would undo it first.
    product->plans.back().possible = false;
    // Put first so that the reader sees the unfinished run before problems that may only follow
    // from it.
    product->plans.back().problems.insert(product->plans.back().problems.begin(), product->unfinished);
  }
  return true;
}

// The catalog's entries: product name and manifest path, in its order.
// -1: it cannot be read; 0: there is none; 1: read.
int ReadCatalog(const std::string& path, std::vector<std::pair<std::string, std::string>>* entries,
                std::string* problem) {
  if (path.empty()) {
    *problem = "the system directory, which holds the catalog, cannot be determined";
    return -1;
  }
  Hive catalog = nullptr;
  if (!HiveCreate(&catalog)) return -1;
  errno = 0;
  int loaded = HiveLoad(catalog, path.c_str());
  int error = errno;
  if (loaded == 0) {
    HiveIter it;
    HiveIterBegin(&it, catalog);
    // Names and values are copied into strings here, so the entries stay valid after the hive is
    // freed.
    while (HiveNode* node = HiveIterNext(&it))
      if (node->kind == HiveKindValue) entries->emplace_back(HiveNodeName(node), HiveNodeValue(node));
    HiveIterEnd(&it);
  }
  HiveFree(catalog);
  // A catalog that does not exist is no error: the entries stay empty and problem is left alone.
  // ENOTDIR means that a part of the path leading to it is not a directory.
  if (loaded < 0 && (error == ENOENT || error == ENOTDIR)) return 0;
  if (loaded < 0) *problem = "cannot read the catalog " + PathToHost(path) + ": " + strerror(error ? error : EIO);
  if (loaded > 0) *problem = "the catalog " + PathToHost(path) + " is damaged at line " + std::to_string(loaded);
  return loaded == 0 ? 1 : -1;
}

void AddCatalogProduct(const std::string& name, const std::string& manifest, QueryReport* report) {
  QueryProduct product;
  product.catalog_name = name;
  std::string problem;
  // The directory is made absolute, while the manifest path is passed on as the catalog has it.
  if (ReadProduct(AbsoluteDir(DirectoryOf(manifest)), manifest, &product, &problem))
    report->products.push_back(product);
  else
    report->failures.push_back({name, manifest, problem});
}

std::string ProductNames(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string names;
  for (const auto& entry : entries) names += (names.empty() ? "" : ", ") + entry.first;
  return names.empty() ? "none" : names;
}

// A directory with a manifest, or else a product of the catalog.
bool Resolve(const std::string& target, std::string* name, std::string* install_dir, std::string* manifest,
             std::string* problem) {
  // The directory is tried first, so a folder with a manifest wins over a catalog product of the
  // same name. In that case name stays unset, which tells QueryCollect that the catalog was not
  // used.
  std::string dir = AbsoluteDir(target);
  std::string in_dir = PathJoined(dir, kDefaultManifest);
  if (Exists(in_dir)) {
    *install_dir = dir;
    *manifest = in_dir;
    return true;
  }
  std::string not_dir = "no installation directory " + PathToHost(dir) + " (it holds no " + kDefaultManifest + ")";
  // A target with a separator, "." or ".." can only mean a directory, so the catalog is not
  // searched.
  if (target.find_first_of("\\/") != std::string::npos || target == "." || target == "..") {
    *problem = not_dir;
    return false;
  }
  std::string catalog = CatalogPath();
  std::vector<std::pair<std::string, std::string>> entries;
  int read = ReadCatalog(catalog, &entries, problem);
  // Only -1 stops here. With no catalog the search goes on over an empty list and ends in the
  // message with "products: none".
  if (read < 0) return false;
  for (const auto& [product, path] : entries) {
    // The first entry with exactly this name is taken.
    if (product != target) continue;
    *name = product;
    *manifest = path;
    *install_dir = AbsoluteDir(DirectoryOf(path));
    return true;
  }
  *problem = target + " is neither an installation directory nor a product of the catalog " +
             PathToHost(catalog) + " (products: " + ProductNames(entries) + "); " + not_dir;
  return false;
}

}  // namespace

bool QueryOne(const std::string& target, QueryProduct* product, std::string* problem) {
  std::string install_dir, manifest;
  if (!Resolve(target, &product->catalog_name, &install_dir, &manifest, problem)) {
    // A first installation that died has no manifest yet, but its journal.
    std::string unfinished = Unfinished(AbsoluteDir(target));
    if (!unfinished.empty()) *problem += "; " + unfinished;
    return false;
  }
  return ReadProduct(install_dir, manifest, product, problem);
}

bool QueryCollect(const std::string& target, QueryReport* report, std::string* problem) {
  if (!target.empty()) {
    QueryProduct product;
    if (!QueryOne(target, &product, problem)) return false;
    // The catalog is named in the report only if the target was found through it.
    if (!product.catalog_name.empty()) report->catalog = CatalogPath();
    report->products.push_back(product);
    return true;
  }
  report->catalog = CatalogPath();
  std::vector<std::pair<std::string, std::string>> entries;
  // A missing catalog returns 0 and passes, so the run records below are still looked at.
  if (ReadCatalog(report->catalog, &entries, problem) < 0) return false;
  for (const auto& [name, manifest] : entries) AddCatalogProduct(name, manifest, report);
  // Runs the catalog may not know of (a first installation that died), by
  // their records beside it.
  for (const std::string& dir : RunRecordList(report->catalog, nullptr)) {
    RunRecord record;
    std::string ignored;
    // A record that does not read as 1 is left out, and its reason is dropped, so one bad record
    // cannot fail the whole query.
    if (RunRecordRead(report->catalog, dir, &record, &ignored) == 1)
      report->runs.push_back({RemovalDirNormal(record.install_dir), record.tool});
  }
  return true;
}

bool QueryComponentFiles(const QueryProduct& product, const std::string& component, int* revision,
                         std::vector<QueryFile>* files, std::string* problem) {
  const InstallationComponent* found = InstallationFindComponent(product.installation, component);
  if (!found) {
    std::string names;
    for (const InstallationComponent& c : product.installation.components) names += (names.empty() ? "" : ", ") + c.name;
    *problem = "the manifest has no component " + component + "; its components are " + (names.empty() ? "none" : names);
    return false;
  }
  *revision = found->current_revision;
  const InstallationRevision* record = InstallationFindRevision(*found, found->current_revision);
  // Without a record of the current revision the call still succeeds: revision is set and no files
  // are added.
  if (!record) return true;
  for (const InstallationFile& file : record->files) {
    RemovalName name;
    QueryFile out{file.source, file.destination, "", ""};
    // RemovalNameRead returns a reason, or null when the name is usable. A refused name is listed
    // too, with problem set and path left empty.
    if (const char* why = RemovalNameRead(file.destination, &name))
      out.problem = std::string(why) + ": it lies outside the installation directory";
    else
      out.path = PathJoined(product.places.install_dir, name.path);
    files->push_back(out);
  }
  return true;
}

