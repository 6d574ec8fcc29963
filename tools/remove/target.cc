// Reading the installation and making the plan.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/record.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "removal/paths.h"
#include "remove.h"
#include "transaction/transaction.h"

namespace {

// Reads an installation's manifest and works out what taking one patch off it would do, filling a
// RemoveTarget without touching the installed files. RemoveTargetLoad runs a chain in which each
// stage needs the one before: absolute directory, manifest hive, installation, places, plan, then
// archives to prune and locally changed files. Failing to get the manifest ends the load; later
// troubles become warnings or stay inside the plan. The hive belongs to the target until
// RemoveTargetFree.
std::string AbsoluteDir(const std::string& dir) {
  char cwd[kPathBufferSize * 4];
  if (PathIsAbsolute(dir.c_str()) || !Plat().GetCurrentDirectory(cwd, sizeof cwd)) return RemovalDirNormal(dir);
  return RemovalDirNormal(PathJoined(cwd, dir));
}

std::string DirOfManifest(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? "." : path.substr(0, at);
}

std::string ManifestProblem(const std::string& path, int loaded, int error) {
  std::string host = PathToHost(path);
  if (loaded < 0 && error == ELOOP) return "the manifest " + host + " is a link, which is not followed";
  if (loaded < 0 && (error == ENOENT || error == ENOTDIR))
    return "no installation in " + PathToHost(DirOfManifest(path)) + " (it holds no " + kDefaultManifest + ")";
  // An error of 0 is reported as EIO, so the message never gives success as the reason.
  if (loaded < 0) return "cannot read the manifest " + host + ": " + strerror(error ? error : EIO);
  return "the manifest " + host + " is damaged at line " + std::to_string(loaded);
}

// "{component}-{revision}.bak" of the component: its revision, else -1.
int ArchiveRevision(const std::string& name, const std::string& component) {
  const std::string suffix = ".bak";
  // The length test leaves room for at least one digit and keeps the index of the hyphen in range:
  // for "core" a name needs over 9 characters, and "core-1.bak" has 10.
  if (name.size() <= component.size() + 1 + suffix.size() || name.compare(0, component.size(), component) != 0 ||
      name[component.size()] != '-' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return -1;
  std::string digits = name.substr(component.size() + 1, name.size() - component.size() - 1 - suffix.size());
  // "core-extra-0.bak" gets this far for component "core" and is turned away here, as "extra-0" is
  // not all digits. Nine digits at most keep std::stoi within int.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

// The archives no patch that stays can need: those of each component going
// back, from its target revision up (they held revisions it leaves), and,
// when the product goes, every archive of its components.
void PlanPrune(RemoveTarget* target) {
  const std::string& dir = target->places.backup_dir;
  std::vector<std::string> names;
  // With no backup directory, or one that can't be listed, nothing is pruned and no warning is
  // given.
  if (dir.empty() || Plat().DirectoryList(dir.c_str(), &names) != 0) return;
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, int>> lowest;  // component, the lowest revision whose archive goes
  // If core goes from 3 back to 1 the bound is 1: core-1, core-2 and core-10 go, core-0 stays.
  for (const RemovalStep& step : target->plan.steps) lowest.push_back({step.component, step.to_revision});
  // A component may now be listed twice; the matches are or-ed, so the bound of 0 wins.
  if (target->plan.removes_product)
    for (const InstallationComponent& component : target->installation.components) lowest.push_back({component.name, 0});
  for (const std::string& name : names) {
    bool prune = false;
    for (const auto& [component, from] : lowest) {
      int revision = ArchiveRevision(name, component);
      // A name that isn't this component's archive gives -1, which stays out only because the
      // bounds are not negative.
      prune = prune || (revision >= from && !RemovalComponentProblem(component));
    }
    std::string path = PathJoined(dir, name);
    // A directory or a link named like an archive is left alone.
    if (prune && Plat().PathKindNoFollow(path.c_str()) == kPathFile) target->prune.push_back(path);
  }
}

}  // namespace

// False means only that the manifest couldn't be loaded; an impossible plan still returns true, so
// callers must check plan.possible. Pass a fresh target, as warnings and prune are appended to.
bool RemoveTargetLoad(const std::string& install_dir, const std::string& patch, bool prune_backups,
                      RemoveTarget* target, std::string* problem) {
  std::string dir = AbsoluteDir(install_dir);
  target->host_install_dir = PathToHost(dir);
  target->manifest_path = PathJoined(dir, kDefaultManifest);
  if (!HiveCreate(&target->manifest)) {
    *problem = "out of memory";
    return false;
  }
  int includes = 0;
  // Cleared so that a failure which sets no errno isn't explained by a stale one.
  errno = 0;
  int loaded = InstallationLoadManifest(target->manifest, target->manifest_path.c_str(), &includes);
  if (loaded != 0) {
    *problem = ManifestProblem(target->manifest_path, loaded, errno);
    return false;
  }
  if (includes > 0)
    target->warnings.push_back("the manifest holds include lines, which were not followed");
  if (Plat().PathKindNoFollow(PathJoined(dir, kTransactionDirName).c_str()) != kPathMissing)
    target->warnings.push_back("an unfinished run left its journal " + std::string(kTransactionDirName) +
                               ", which the next run rolls back first; this plan is of the files as they are now");
  InstallationRead(target->manifest, &target->installation);
  target->places = RemovalPlacesFor(target->installation, dir);
  if (!target->places.install_dir_warning.empty()) target->warnings.push_back(target->places.install_dir_warning);
  target->plan = RemovalPlanMake(target->installation, patch, target->places, &target->cache);
  // Once the last patch is off no manifest is left that an archive could
  // restore from: its archives go with it, asked or not.
  if (prune_backups || target->plan.removes_product) PlanPrune(target);
  std::string record_problem;
  target->record = RecordOf(PathToHost(target->manifest_path), &record_problem);
  if (!record_problem.empty())
    target->warnings.push_back(record_problem + "; no file is taken as changed since it was installed");
  // Only files the steps delete or restore are compared with the record; changes elsewhere in the
  // installation are not reported.
  std::vector<std::string> touched;
  for (const RemovalStep& step : target->plan.steps) {
    for (const RemovalFile& file : step.remove) touched.push_back(PathToHost(file.path));
    for (const RemovalFile& file : step.restore) touched.push_back(PathToHost(file.path));
  }
  target->local_changes = LocallyModified(target->host_install_dir, target->record, touched);
  return true;
}

// Needed after a failed load too, since a manifest that can't be read leaves the hive allocated.
// Clearing the pointer makes a second call harmless.
void RemoveTargetFree(RemoveTarget* target) {
  if (target->manifest) HiveFree(target->manifest);
  target->manifest = nullptr;
}

