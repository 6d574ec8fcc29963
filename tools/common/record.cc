/*
 * Two jobs share the record that lies beside the manifest. Before a run replaces files,
 * PlanReplaced lists them and KeepLocalChanges asks LocallyModified which no longer match the
 * record that RecordOf read, then copies those aside. After the run has saved its manifest,
 * RecordRun matches the written files to the components that own them, measures them and merges
 * them into the record. Both record their new paths in a begun transaction before writing, so they
 * belong between its start and its commit. RecordName ties them together by turning host paths
 * into the names the record uses.
 */
#include "common/record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/host_files.h"
#include "common/host_paths.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/checks.h"
#include "platform/atomic_file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "removal/installation.h"
#include "removal/paths.h"

namespace {

struct Owner {
  std::string component;
  int revision = 0;
};

// Each installed revision's files, by their place (RemovalNameRead's key).
bool ReadOwners(const std::string& manifest_path, std::map<std::string, Owner>* owners, size_t* patches,
                std::string* error) {
  // Fills owners from each component's current revision only. Where two components list the same
  // place, the later one in the manifest replaces the earlier. Entries already added are not taken
  // out on failure, but the only failures come before the first one.
  Hive manifest = nullptr;
  if (!HiveCreate(&manifest)) {
    *error = "out of memory";
    return false;
  }
  int includes = 0;
  int loaded = InstallationLoadManifest(manifest, manifest_path.c_str(), &includes);
  if (loaded != 0) {
    *error = "cannot read the manifest " + manifest_path + (loaded < 0 ? std::string(": ") + strerror(errno) : "");
    HiveFree(manifest);
    return false;
  }
  Installation installation;
  InstallationRead(manifest, &installation);
  // Freed before the loop below, so installation must hold its own data and not lean on the hive.
  HiveFree(manifest);
  *patches = installation.patches.size();
  for (const InstallationComponent& component : installation.components) {
    const InstallationRevision* revision = InstallationFindRevision(component, component.current_revision);
    // A component without its current revision adds no owner, so RecordRun passes over files
    // written for it.
    if (!revision) continue;
    for (const InstallationFile& file : revision->files) {
      RemovalName name;
      if (RemovalNameRead(file.destination, &name)) continue;  // outside: not the record's
      (*owners)[name.key] = {component.name, component.current_revision};
    }
  }
  return true;
}

// The spec file read again for the record: a file that cannot be read now
// would have the record name another patch or manifest than the run's.
bool LoadedForRecord(Hive spec, const std::string& spec_path, std::string* error) {
  // Cleared first so that an errno left by some earlier call is not reported as the cause. If the
  // load fails without setting it, EIO stands in; a positive result is reported as a line number
  // instead.
  errno = 0;
  int loaded = HiveLoad(spec, spec_path.c_str());
  if (loaded == 0) return true;
  int failure = errno;
  if (error)
    *error = "cannot read " + spec_path + " again: " +
             (loaded > 0 ? "line " + std::to_string(loaded) : Plat().ErrorText(failure ? failure : EIO));
  return false;
}

}  // namespace

// A relative manifest name is joined to install_dir, while an absolute one is returned as it
// stands. Without error, a spec file that fails to load falls back to the default name instead of
// giving an empty path.
std::string RunManifestPath(const std::string& spec_path, const std::string& install_dir, std::string* error) {
  std::string name = kDefaultManifest;
  Hive spec = nullptr;
  if (HiveCreate(&spec)) {
    bool loaded = LoadedForRecord(spec, spec_path, error);
    if (loaded) {
      const char* value = HiveGetString(spec, nullptr, "%s", kSpecManifest);
      // An empty value counts as unset and keeps the default. The text is copied into name before
      // the hive is freed.
      if (value && *value) name = value;
    }
    HiveFree(spec);
    if (!loaded && error) return std::string();
  }
  std::string host = PathToHost(name);
  return HostPathIsAbsolute(host) ? host : PathHostJoined(install_dir, host);
}

std::string RunPatchName(const std::string& spec_path, const std::string& patchname, std::string* error) {
  // A given name wins outright, and the spec file is then not read at all.
  if (!patchname.empty()) return patchname;
  std::string name;
  Hive spec = nullptr;
  if (HiveCreate(&spec)) {
    bool loaded = LoadedForRecord(spec, spec_path, error);
    if (loaded) {
      const char* value = HiveGetString(spec, nullptr, "%s", kSpecPatchName);
      if (value) name = value;
    }
    HiveFree(spec);
    if (!loaded && error) return std::string();
  }
  return name.empty() ? "Base" : name;
}

bool RecordName(const std::string& install_dir, const std::string& path, std::string* name) {
  // Both sides are brought to the same normal form before they are compared; name is left
  // untouched when path is not below install_dir.
  RemovalName below;
  if (!RemovalPathBelow(RemovalDirNormal(install_dir), RemovalDirNormal(path), &below)) return false;
  *name = below.path;
  return true;
}

void RecordMeasure(const std::vector<std::string>& paths, const StagedDigests* staged,
                   std::vector<InstalledFile>* files, std::vector<bool>* ok, std::vector<bool>* missing,
                   std::vector<std::string>* errors, int* reused) {
  if (reused) *reused = 0;
  files->assign(paths.size(), InstalledFile());
  ok->assign(paths.size(), false);
  missing->assign(paths.size(), false);
  errors->assign(paths.size(), std::string());
  std::vector<std::string> hash;
  // Maps a position in hash back to its position in paths. With three paths of which only the
  // second has a staged digest, hash holds the first and third and at is {0, 2}, so measured[1]
  // lands in files[2].
  std::vector<size_t> at;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (staged && StagedDigestFor(*staged, paths[i], &(*files)[i])) {
      (*ok)[i] = true;
      if (reused) ++*reused;
    } else {
      hash.push_back(paths[i]);
      at.push_back(i);
    }
  }
  std::vector<InstalledFile> measured;
  std::vector<bool> measured_ok, gone;
  std::vector<std::string> why;
  InstalledFilesMeasure(hash, &measured, &measured_ok, &gone, &why);
  for (size_t j = 0; j < hash.size(); ++j) {
    (*files)[at[j]] = measured[j];
    (*ok)[at[j]] = measured_ok[j];
    (*missing)[at[j]] = gone[j];
    (*errors)[at[j]] = why[j];
  }
}

bool RecordRun(RunTransaction* run, const std::string& install_dir, const std::string& manifest_path,
               const std::string& patch, const std::vector<std::string>& written, std::string* note,
               std::string* error, const StagedDigests* staged) {
  std::string ignored;
  // Only the answer matters here: a manifest outside the installation ends the call with a note,
  // not an error.
  if (!RecordName(install_dir, manifest_path, &ignored)) {
    *note = "no record of the installed files: the manifest " + manifest_path + " lies outside the installation";
    return true;
  }
  // A run that wrote nothing (or saved no manifest: it handled no
  // component) leaves the record as it is.
  if (written.empty()) return true;
  if (Plat().PathKindNoFollow(manifest_path.c_str()) == kPathMissing) {
    *note = "no manifest " + manifest_path + " after the run: nothing is recorded";
    return true;
  }
  std::map<std::string, Owner> owners;
  size_t patches = 0;
  if (!ReadOwners(manifest_path, &owners, &patches, error)) return false;
  std::string record_path = InstalledFilesPath(manifest_path);
  InstalledFiles record;
  bool exists = false;
  std::string problem;
  // An unreadable record does not fail the run. Clearing drops whatever was read before the
  // problem, so files of earlier runs have no entry until they are installed again.
  if (!InstalledFilesRead(record_path, &record, &exists, &problem)) {
    *note = problem + "; it is written anew with what this run installed";
    record.files.clear();
  } else if (!exists && patches > 1) {
    *note = "no record of the installed files yet (an installation made before they were recorded): " +
            record_path + " records from this run on";
  }
  // paths, names and of grow together, one element for each file kept, so that index i means the
  // same file in all three and in the results of RecordMeasure.
  std::vector<std::string> paths, names;
  std::vector<Owner> of;
  for (const std::string& path : written) {
    std::string name;
    if (!RecordName(install_dir, path, &name)) continue;
    RemovalName read;
    if (RemovalNameRead(name, &read)) continue;
    // ReadOwners built its keys with the same RemovalNameRead, so both sides must keep using it
    // for the lookup to match.
    auto owner = owners.find(read.key);
    if (owner == owners.end()) continue;  // a staged older revision, archived and not installed
    paths.push_back(path);
    names.push_back(name);
    of.push_back(owner->second);
  }
  std::vector<InstalledFile> measured;
  std::vector<bool> ok, missing;
  std::vector<std::string> errors;
  int reused = 0;
  RecordMeasure(paths, staged, &measured, &ok, &missing, &errors, &reused);
  for (size_t i = 0; i < paths.size(); ++i) {
    // One file that cannot be measured fails the whole call before anything is written, leaving
    // the record on disk as it was.
    if (!ok[i]) {
      *error = errors[i];
      return false;
    }
    InstalledFile file = measured[i];
    // The measurement supplies size, digest and permission bits; name, patch and owner are set
    // here.
    file.name = names[i];
    file.patch = patch;
    file.component = of[i].component;
    file.revision = of[i].revision;
    record.Put(file);
  }
  // The path must be in the journal before the file is replaced, or a rollback would not know to
  // restore the old record.
  if (run->begun && !RunTransactionRecord(run, {record_path}, error)) return false;
  std::string text = InstalledFilesText(record);
  AtomicFile out;
  // Without a begun transaction no commit follows, so the file is synced by itself.
  out.sync = !run->begun;  // the commit makes it durable with the rest
  if (!AtomicFileBegin(&out, record_path.c_str(), "wb", 0644)) {
    *error = "cannot write the record " + record_path + ": " + strerror(errno);
    return false;
  }
  // A short write counts as failure. The message is built before the abort, which could change
  // errno.
  if (Plat().FileWrite(text.data(), text.size(), out.file) != text.size()) {
    *error = "cannot write the record " + record_path + ": " + strerror(errno);
    AtomicFileAbort(&out);
    return false;
  }
  if (AtomicFileCommit(&out) != 0) {
    *error = "cannot write the record " + record_path + ": " + strerror(errno);
    return false;
  }
  // An earlier note, such as one about an unreadable record, is kept in place of the count.
  if (note->empty())
    *note = "recorded " + Counted(static_cast<int>(paths.size()), "installed file", "installed files") + " in " +
            record_path +
            (reused > 0 ? ", " + std::to_string(reused) + " of them by the digests taken as they were staged" : "");
  return true;
}

std::vector<std::string> LocallyModified(const std::string& install_dir, const InstalledFiles& record,
                                         const std::vector<std::string>& paths) {
  // Starts with no verdicts, so every candidate is hashed.
  LocalVerdicts verdicts;
  return LocallyModified(install_dir, record, paths, &verdicts);
}

std::vector<std::string> LocallyModified(const std::string& install_dir, const InstalledFiles& record,
                                         const std::vector<std::string>& paths, LocalVerdicts* verdicts) {
  std::vector<std::string> candidates, modified;
  std::vector<const InstalledFile*> entries;
  for (const std::string& path : paths) {
    std::string name;
    if (!RecordName(install_dir, path, &name)) continue;
    const InstalledFile* entry = record.Find(name);
    if (!entry) continue;
    FileStatusInfo info;
    // A file that is gone or is not a regular file has no bytes to compare and is not reported.
    if (Plat().FileStatus(path.c_str(), &info) != 0 || info.kind != kFileKindRegular) continue;
    // Seen before, and the same file with the same times since: the verdict
    // of then holds.
    auto seen = verdicts->find(path);
    FileIdentity now;
    // A modification time of 0 is not accepted as proof of identity, so such a file is hashed
    // again.
    if (seen != verdicts->end() && seen->second.identity.modified_ns != 0 &&
        Plat().FileIdentify(path.c_str(), &now) == 0 && now == seen->second.identity) {
      if (seen->second.changed) modified.push_back(path);
      continue;
    }
    candidates.push_back(path);
    // Points into record, which must stay unchanged until the comparison below is done.
    entries.push_back(entry);
  }
  std::vector<InstalledFile> measured;
  std::vector<bool> ok, missing;
  std::vector<std::string> errors;
  std::vector<FileIdentity> identities;
  InstalledFilesMeasure(candidates, &measured, &ok, &missing, &errors, &identities);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // No verdict is stored for a file that could not be measured, so a later call tries it again.
    if (!ok[i]) continue;
    bool changed = measured[i].size != entries[i]->size || measured[i].sha256 != entries[i]->sha256;
    (*verdicts)[candidates[i]] = {identities[i], changed};
    if (changed) modified.push_back(candidates[i]);
  }
  // Files settled by an earlier verdict come first and freshly hashed ones after them, so the
  // order can differ from that of paths.
  return modified;
}

std::string LocalCopyPath(const std::string& path, const std::vector<std::string>& taken) {
  std::string copy = path + ".kelvane-local";
  // If a.dat.kelvane-local exists, a.dat.kelvane-local.2 is tried next, then .3. A link occupies
  // its name even when its target is gone.
  for (int n = 2; Plat().PathKindNoFollow(copy.c_str()) != kPathMissing ||
                  std::find(taken.begin(), taken.end(), copy) != taken.end();
       ++n)
    copy = path + ".kelvane-local." + std::to_string(n);
  return copy;
}

bool KeepLocalChanges(RunTransaction* run, const std::string& install_dir, const InstalledFiles& record,
                      const std::vector<std::string>& paths, std::vector<LocalCopy>* kept, std::string* error,
                      LocalVerdicts* verdicts) {
  if (record.files.empty()) return true;
  LocalVerdicts none;
  std::vector<std::string> changed = LocallyModified(install_dir, record, paths, verdicts ? verdicts : &none), copies;
  if (changed.empty()) return true;
  // The names chosen so far are passed as taken because none of these copies exists yet to be
  // found on disk.
  for (const std::string& path : changed) copies.push_back(LocalCopyPath(path, copies));
  // Recorded before they exist, and before the changed files are recorded
  // (which may move them aside).
  if (run->begun && !RunTransactionRecord(run, copies, error)) return false;
  for (size_t i = 0; i < changed.size(); ++i) {
    // The first failure stops the copying; kept then lists only the copies already made, though
    // the transaction has all the names.
    if (!CopyFileNew(changed[i], copies[i], error)) return false;
    kept->push_back({changed[i], copies[i]});
  }
  return true;
}

std::vector<std::string> PlanReplaced(const InstallPlan& plan) {
  std::vector<std::string> paths;
  for (const PlanComponent& component : plan.components) {
    // Skipped components are left out along with archived ones.
    if (component.action == "archive" || component.action == "skip") continue;
    for (const PlanFile& file : component.extract) paths.push_back(PathToHost(file.destination));
  }
  return paths;
}

InstalledFiles RecordOf(const std::string& manifest_path, std::string* problem) {
  InstalledFiles record;
  bool exists = false;
  // Clearing keeps a half-read record from being used. KeepLocalChanges then finds no entries and
  // copies nothing.
  if (!InstalledFilesRead(InstalledFilesPath(manifest_path), &record, &exists, problem)) record.files.clear();
  return record;
}
