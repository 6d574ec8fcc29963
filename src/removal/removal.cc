/*
 * Works out what taking one patch out of an installation involves, and applies the manifest edits
 * that belong to it. RemovalPlacesFor settles the installation and backup directories;
 * RemovalPlanMake finds the patch and lets a Planner fill the plan. The Planner first makes one
 * step for each component that must go back to a lower revision, then derives the folders and the
 * manifest edits from the finished steps. Obstacles do not stop the planning: they gather as texts
 * in the plan, which is possible only when there are none. RemovalApplyEdits later replays the
 * edits on a hive.
 */
#include "removal/removal.h"

#include <algorithm>
#include <map>
#include <set>

#include "layout/layout.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "removal/paths.h"

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool PatchIsNamed(const InstallationPatch& patch, const std::string& name) { return patch.name == name; }

// Whether a patch other than the one going uses the component at all, or
// (revision >= 0) in that revision.
bool OtherPatchUses(const Installation& installation, const std::string& going, const std::string& component,
                    int revision) {
  for (const InstallationPatch& other : installation.patches) {
    if (PatchIsNamed(other, going)) continue;
    for (const InstallationUse& use : other.uses)
      if (use.component == component && (revision < 0 || use.revision == revision)) return true;
  }
  return false;
}

// The highest revision of component that a patch other than the one going
// uses; 0 when none does.
int TargetRevision(const Installation& installation, const std::string& patch, const std::string& component) {
  // With Base using core 1, SP1 core 2 and SP2 core 3, taking out SP2 gives 2, while taking out
  // SP1 gives 3. The search starts at 0, so a use whose revision reads as 0 does not raise the
  // target.
  int target = 0;
  for (const InstallationPatch& other : installation.patches) {
    if (PatchIsNamed(other, patch)) continue;
    for (const InstallationUse& use : other.uses)
      if (use.component == component && use.revision > target) target = use.revision;
  }
  return target;
}

std::string NotInstalled(const Installation& installation, const std::string& patch) {
  std::vector<std::string> names;
  for (const InstallationPatch& installed : installation.patches) names.push_back(installed.name);
  if (names.empty()) return patch + " is not installed; no patches are installed";
  return patch + " is not installed; the patches installed are " + Joined(names);
}

// The keys of a revision's recorded files that name files below the
// installation directory.
std::set<std::string> RecordedKeys(const InstallationRevision* record) {
  std::set<std::string> keys;
  if (!record) return keys;
  for (const InstallationFile& file : record->files) {
    RemovalName name;
    // RemovalNameRead returns null for a good name, so the key is kept only then; a refused
    // destination is left out without a word here.
    if (!RemovalNameRead(file.destination, &name)) keys.insert(name.key);
  }
  return keys;
}

// The first folder on the way from dir to the name's file that is a link,
// relative to dir; empty when there is none. Folders already looked at are
// remembered in *seen (may be null).
std::string LinkOnTheWay(const std::string& dir, const std::string& name, std::map<std::string, bool>* seen) {
  std::vector<std::string> parents = PathParents(name);
  // PathParents gives the deepest folder first, so counting down starts at the outermost: "a",
  // then "a\b" for "a\b\c.txt". The link reported is thus the outermost one, and nothing beneath
  // it is looked at through it.
  for (size_t i = parents.size(); i-- > 0;) {
    const std::string& folder = parents[i];
    bool link;
    // The memory is keyed by the folder's relative name alone, so one map must serve only one dir.
    if (seen && seen->count(folder)) {
      link = (*seen)[folder];
    } else {
      // The kind is asked without following, since a followed link would show up as the folder it
      // points to.
      link = Plat().PathKindNoFollow(PathJoined(dir, folder).c_str()) == kPathLink;
      if (seen) (*seen)[folder] = link;
    }
    if (link) return folder;
  }
  return "";
}

// Fills one plan for one patch. It holds references to the installation and the places, so both
// must outlive it, and it expects plan->patch to be set already, because PlanUse leaves that patch
// out when it looks for the target revision.
class Planner {
 public:
  Planner(const Installation& installation, const RemovalPlaces& places, BackupArchiveCache* cache,
          RemovalPlan* plan)
      : installation_(installation), places_(places), cache_(cache), plan_(plan) {}

  void Plan(const InstallationPatch& patch);

 private:
  void Problem(const std::string& text) {
    // The same text is kept once, for example when a revision records one refused destination
    // twice.
    if (std::find(plan_->problems.begin(), plan_->problems.end(), text) == plan_->problems.end())
      plan_->problems.push_back(text);
  }
  void PlanUse(const InstallationUse& use);
  const BackupArchive* NeededArchive(const std::string& component, int revision);
  void Restore(const BackupArchive& archive, const InstallationRevision* target, RemovalStep* step);
  void Remove(const InstallationComponent* component, const std::set<std::string>& kept, RemovalStep* step);
  void Scripts(const InstallationComponent* component, RemovalStep* step);
  void Directories();
  void Links(const RemovalStep& step);
  void Edits(const InstallationPatch& patch);

  const Installation& installation_;
  const RemovalPlaces& places_;
  BackupArchiveCache* cache_;
  RemovalPlan* plan_;
  std::map<std::string, bool> links_;  // folders below the installation directory looked at
};

void Planner::Plan(const InstallationPatch& patch) {
  // The uses are undone from last to first, so the steps stand in the reverse of the order in
  // which the patch lists its components.
  for (size_t i = patch.uses.size(); i-- > 0;) PlanUse(patch.uses[i]);
  // Walking the steps backwards turns the order round again: uses core, web give the steps web,
  // core, but post-uninstall scripts of core before those of web.
  for (size_t i = plan_->steps.size(); i-- > 0;) {
    const InstallationComponent* component = InstallationFindComponent(installation_, plan_->steps[i].component);
    if (!component) continue;
    for (const InstallationScript& script : component->post_uninstall)
      plan_->post_uninstall.push_back({component->name, kScriptPostUninstall, script.entry, script.command});
  }
  // Needs the complete list of steps, because a folder that one step empties may be needed by a
  // file that another step restores.
  Directories();
  plan_->service_name = installation_.service_name;
  plan_->lock_name = installation_.lock_name;
  // Stopping the product takes both names, and is called for only when some component really
  // changes.
  plan_->stop_product = !plan_->steps.empty() && !plan_->service_name.empty() && !plan_->lock_name.empty();
  // The patch being planned is itself in the list, so a count of one means that no other patch
  // remains.
  plan_->removes_product = installation_.patches.size() == 1;
  Edits(patch);
}

void Planner::PlanUse(const InstallationUse& use) {
  // The name becomes part of an archive's file name, so it is checked before any path is built
  // from it.
  if (const char* problem = RemovalComponentProblem(use.component)) {
    Problem("the component name " + use.component + " " + problem + ", which no archive name can carry");
    return;
  }
  const InstallationComponent* component = InstallationFindComponent(installation_, use.component);
  int current = component ? component->current_revision : 0;
  int target = TargetRevision(installation_, plan_->patch, use.component);
  // Nothing to undo when another patch needs this revision or a higher one. A component the
  // manifest does not have counts as revision 0 and ends here too, so below this point component
  // is not null.
  if (current <= target) {
    plan_->kept.push_back({use.component, current, target});
    return;
  }
  RemovalStep step;
  step.component = use.component;
  step.from_revision = current;
  step.to_revision = target;
  const InstallationRevision* record = component ? InstallationFindRevision(*component, target) : nullptr;
  // Target 0 means going back to the time before the component came, so a file record is asked for
  // only above 0.
  if (target > 0 && (!record || !record->has_file_record))
    Problem("the manifest has no file record for revision " + std::to_string(target) + " of " + use.component);
  if (const BackupArchive* archive = NeededArchive(use.component, target)) {
    step.archive = archive->path;
    Restore(*archive, record, &step);
  } else {
    // The plan still names the archive it would need, even when that archive is missing or does
    // not verify.
    step.archive = places_.backup_dir.empty() ? "" : PathJoined(places_.backup_dir, BackupArchiveName(use.component, target));
  }
  // Whatever the target revision records or the archive puts back must not be deleted. At target 0
  // there is usually no record, and then the restored files alone protect what was there before.
  std::set<std::string> kept = RecordedKeys(record);
  for (const RemovalFile& file : step.restore) {
    RemovalName name;
    RemovalNameRead(file.name, &name);
    kept.insert(name.key);
  }
  Remove(component, kept, &step);
  // Comes after Restore and Remove because it goes through both of the lists they fill.
  Links(step);
  Scripts(component, &step);
  // The step is added even when problems were found, so that one run reports the obstacles of all
  // the components.
  plan_->steps.push_back(step);
}

// The archive, when it is there and verifies; null, with the problem
// named, when not.
const BackupArchive* Planner::NeededArchive(const std::string& component, int revision) {
  std::string name = BackupArchiveName(component, revision);
  // An empty directory means that RemovalPlacesFor turned the recorded one down, and
  // backup_problem then says why.
  if (places_.backup_dir.empty()) {
    Problem(places_.backup_problem + "; " + name + " cannot be read");
    return nullptr;
  }
  // The archive is the one numbered with the revision to return to: going from 3 to 1 reads the
  // archive for 1 and does not pass through the one for 2.
  const BackupArchive& archive = BackupArchiveCached(cache_, places_.backup_dir, component, revision);
  std::string purpose = revision > 0 ? "to put " + component + " back to revision " + std::to_string(revision)
                                     : "to restore what was there before " + component + " came";
  if (!archive.exists) {
    Problem("the backup archive " + name + ", needed " + purpose + ", is missing from the backup directory");
    return nullptr;
  }
  if (!archive.verifies) {
    Problem("the backup archive " + name + ", needed " + purpose + ", does not verify: " + archive.problem);
    return nullptr;
  }
  return &archive;
}

// Every entry once: a name the archive holds twice comes from its last
// entry, as an extraction of the whole archive leaves it.
void Planner::Restore(const BackupArchive& archive, const InstallationRevision* target, RemovalStep* step) {
  std::set<std::string> restored;
  // Read from the end, so the first time a key is met is its last entry. Entries a, b, a with
  // indexes 0, 1, 2 give a from 2, then b from 1; the reversal below puts them back in archive
  // order as b, a.
  for (size_t i = archive.entries.size(); i-- > 0;) {
    RemovalName name;
    RemovalNameRead(archive.entries[i].name, &name);
    if (!restored.insert(name.key).second) continue;
    step->restore.push_back({name.path, PathJoined(places_.install_dir, name.path), archive.entries[i].index});
  }
  std::reverse(step->restore.begin(), step->restore.end());
  if (!target) return;
  for (const InstallationFile& file : target->files) {
    RemovalName name;
    // A recorded destination that is refused as a name is not demanded of the archive; one that is
    // accepted must be among the restored keys.
    if (RemovalNameRead(file.destination, &name) || restored.count(name.key)) continue;
    Problem("the backup archive " + BackupArchiveName(step->component, step->to_revision) + " lacks " + name.path +
            ", which the manifest records for revision " + std::to_string(step->to_revision) + " of " +
            step->component);
  }
}

void Planner::Remove(const InstallationComponent* component, const std::set<std::string>& kept, RemovalStep* step) {
  const InstallationRevision* current = component ? InstallationFindRevision(*component, step->from_revision) : nullptr;
  // Without a record of the current revision there is no list of its files, and so nothing to
  // delete.
  if (!current) return;
  std::set<std::string> removed;
  for (const InstallationFile& file : current->files) {
    RemovalName name;
    if (const char* problem = RemovalNameRead(file.destination, &name)) {
      Problem("the manifest records the file " + file.destination + " for revision " +
              std::to_string(step->from_revision) + " of " + step->component + ", which " + problem +
              ": it lies outside the installation directory and is not deleted");
      continue;
    }
    // If the current revision records a.dll and b.dll and the target keeps a.dll, only b.dll is
    // deleted. Two spellings with the same key give one deletion.
    if (kept.count(name.key) || !removed.insert(name.key).second) continue;
    // The 0 fills the place where Restore puts the archive index; a deletion has no entry to point
    // to.
    step->remove.push_back({name.path, PathJoined(places_.install_dir, name.path), 0});
  }
}

// A file that would be deleted or restored through a folder that is a link
// would change a place outside the installation.
void Planner::Links(const RemovalStep& step) {
  for (const std::vector<RemovalFile>* files : {&step.restore, &step.remove})
    for (const RemovalFile& file : *files) {
      // links_ is shared by all the steps, so a folder that holds many files is looked up on disk
      // once.
      std::string link = LinkOnTheWay(places_.install_dir, file.name, &links_);
      if (!link.empty())
        Problem("the file " + file.name + " of " + step.component + " would be reached through the link " + link +
                ", which is not followed");
    }
}

void Planner::Scripts(const InstallationComponent* component, RemovalStep* step) {
  // Post-uninstall scripts are not taken here: Plan gathers them for the whole plan and not for a
  // step.
  if (!component) return;
  for (const InstallationScript& script : component->pre_uninstall)
    step->pre_uninstall.push_back({component->name, kScriptPreUninstall, script.entry, script.command});
  for (const InstallationScript& script : component->uninstall)
    step->uninstall.push_back({component->name, kScriptUninstall, script.entry, script.command});
}

// Counts separators, so "a" is 0 and "a\b" is 1. This is a true depth only because the names are
// already regular, with no doubled separators.
size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '\\')); }

// The directories above deleted files, but none that a restored file
// needs; the deepest first, so that a parent comes after its children.
void Planner::Directories() {
  // needed must be complete over all steps before the second pass reads it. Deleting lib\x\a.dll
  // and web\b.html while restoring web\c.html leaves lib\x and lib, since web is still needed.
  std::set<std::string> needed, seen;
  for (const RemovalStep& step : plan_->steps)
    for (const RemovalFile& file : step.restore)
      for (const std::string& parent : PathParents(file.name)) {
        RemovalName name;
        RemovalNameRead(parent, &name);
        needed.insert(name.key);
      }
  std::vector<std::string> found;
  for (const RemovalStep& step : plan_->steps)
    for (const RemovalFile& file : step.remove)
      for (const std::string& parent : PathParents(file.name)) {
        RemovalName name;
        RemovalNameRead(parent, &name);
        if (!needed.count(name.key) && seen.insert(name.key).second) found.push_back(name.path);
      }
  // Stable, so folders of equal depth stay in the order they were found.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  for (const std::string& relative : found) plan_->directories.push_back(PathJoined(places_.install_dir, relative));
}

// Null for a component that keeps its revision. The pointer leads into plan.steps and holds only
// while no step is added.
const RemovalStep* StepOf(const RemovalPlan& plan, const std::string& component) {
  for (const RemovalStep& step : plan.steps)
    if (step.component == component) return &step;
  return nullptr;
}

void Planner::Edits(const InstallationPatch& patch) {
  const std::string& going = patch.name;
  // The layout's keys without their leading '/'.
  plan_->edits.push_back({RemovalEdit::kDelete, {kManifestPatches + 1, going}, ""});
  // With Base using core 1 and SP1 using core 2, taking out SP1 deletes the patch's entry and the
  // record of revision 2, then sets the current revision of core to 1.
  for (const InstallationUse& use : patch.uses) {
    const InstallationComponent* component = InstallationFindComponent(installation_, use.component);
    if (!component || RemovalComponentProblem(use.component)) continue;
    const std::vector<std::string> key = {kManifestComponents + 1, use.component};
    // The -1 asks about any revision: when no other patch uses the component, its whole section
    // goes and no finer edit is needed.
    if (!OtherPatchUses(installation_, going, use.component, -1)) {
      plan_->edits.push_back({RemovalEdit::kDelete, key, ""});
      continue;
    }
    if (const InstallationRevision* record = InstallationFindRevision(*component, use.revision)) {
      std::vector<std::string> revision = key;
      revision.insert(revision.end(), {kComponentRevisionsName, std::to_string(use.revision)});
      // A revision that another patch shares stays and only its count drops by one; a count
      // already at 0 stays at 0.
      if (!OtherPatchUses(installation_, going, use.component, use.revision)) {
        plan_->edits.push_back({RemovalEdit::kDelete, revision, ""});
      } else {
        revision.push_back(kRevisionRefCountName);
        plan_->edits.push_back({RemovalEdit::kSet, revision, std::to_string(std::max(0, record->ref_count - 1))});
      }
    }
    // Only a component with a step changes its current revision; a kept one has no step, and its
    // entry is left alone.
    if (const RemovalStep* step = StepOf(*plan_, use.component)) {
      std::vector<std::string> current = key;
      current.push_back(kComponentCurrentRevisionName);
      plan_->edits.push_back({RemovalEdit::kSet, current, std::to_string(step->to_revision)});
    }
  }
}

}  // namespace

RemovalPlaces RemovalPlacesFor(const Installation& installation, const std::string& install_dir) {
  RemovalPlaces places;
  places.install_dir = RemovalDirNormal(install_dir);
  // The directory passed in wins over the recorded one. A difference gives a warning and not a
  // problem, so it does not make the plan impossible.
  if (!installation.install_dir.empty() &&
      !PathSame(RemovalDirNormal(installation.install_dir), places.install_dir))
    places.install_dir_warning = "the manifest records another installation directory, " + installation.install_dir +
                                 ", than the one it lies in, which is taken";
  if (installation.backup_dir.empty()) {
    places.backup_dir = PathJoined(places.install_dir, kDefaultBackupDir);
    return places;
  }
  std::string recorded = RemovalDirNormal(installation.backup_dir);
  RemovalName below;
  // On either refusal backup_dir stays empty and backup_problem holds the reason, the pair
  // NeededArchive tests. So a bad backup directory stops a plan only when an archive is really
  // needed.
  if (RemovalPathBelow(places.install_dir, recorded, &below)) {
    // The directory itself and every folder above it: the parents of a name in it.
    std::string link = LinkOnTheWay(places.install_dir, below.path + "\\.", nullptr);
    if (link.empty()) places.backup_dir = recorded;
    else places.backup_problem = "the backup directory " + installation.backup_dir + " is reached through the link " +
                                 link + ", which is not followed, so its archives are not read";
  } else {
    places.backup_problem = "the manifest names the backup directory " + installation.backup_dir +
                            ", which is not below the installation directory, so its archives are not read";
  }
  return places;
}

RemovalPlan RemovalPlanMake(const Installation& installation, const std::string& patch, const RemovalPlaces& places,
                            BackupArchiveCache* cache) {
  RemovalPlan plan;
  plan.patch = patch;
  plan.product_name = installation.long_name;
  const InstallationPatch* record = InstallationFindPatch(installation, patch);
  if (!record) {
    plan.problems.push_back(NotInstalled(installation, patch));
    return plan;
  }
  Planner(installation, places, cache, &plan).Plan(*record);
  // Read after planning, since every stage may still add a problem.
  plan.possible = plan.problems.empty();
  return plan;
}

RemovalPlan RemovalPlanFor(Hive manifest, const std::string& patch, const RemovalPlaces& places,
                           BackupArchiveCache* cache) {
  Installation installation;
  // The hive is read anew for each plan, so edits applied to it earlier are taken into account.
  InstallationRead(manifest, &installation);
  return RemovalPlanMake(installation, patch, places, cache);
}

void RemovalApplyEdits(Hive manifest, const std::vector<RemovalEdit>& edits) {
  for (const RemovalEdit& edit : edits) {
    if (edit.names.empty()) continue;
    HiveSection parent = nullptr;  // the root
    bool found = true;
    // All names but the last are sections to walk through. When one is missing the edit is
    // skipped, so a set does not create the sections above its value. An edit with a single name
    // acts directly on the root.
    for (size_t i = 0; i + 1 < edit.names.size() && found; ++i) {
      parent = HiveFindChildSection(manifest, parent, "%s", edit.names[i].c_str());
      found = parent != nullptr;
    }
    if (!found) continue;
    const char* last = edit.names.back().c_str();
    // Names are passed through "%s" so that a percent sign in one is not read as a format.
    if (edit.kind == RemovalEdit::kDelete) HiveDeleteChild(manifest, parent, "%s", last);
    else HiveSetChildString(manifest, parent, edit.value.c_str(), "%s", last);
  }
}

std::string RemovalEditKey(const RemovalEdit& edit) {
  std::string key;
  // Puts back the leading '/' that Edits cut from the layout's keys.
  for (const std::string& name : edit.names) key += "/" + name;
  return key;
}
