// The installed-files record kept by a run: what the run wrote, with the
// component revision the new manifest records for it, written beside the
// manifest inside the run's transaction (a rollback puts the old record
// back). And what the record says of a file about to be replaced: whether
// it was changed locally since it was installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/installed_files.h"
#include "common/run_transaction.h"
#include "common/staged_digests.h"
#include "driver/plan.h"

// Where the run's manifest lies: the spec file's /Product/Manifest (or the
// default) in install_dir. Host paths.
// With error, a spec file that cannot be read again gives "" and says why.
std::string RunManifestPath(const std::string& spec, const std::string& install_dir, std::string* error = nullptr);

// The patch name as kelvane takes it: PATCHNAME, else the spec file's, else
// the base's "Base".
std::string RunPatchName(const std::string& spec, const std::string& patchname, std::string* error = nullptr);

// Records the written files (host paths below install_dir) that the
// manifest at manifest_path records for the installed revision of a
// component. *note tells the log what was done; false with *error when the
// record cannot be written. A file still the staged copy that staged
// hashed keeps that digest; every other is hashed.
bool RecordRun(RunTransaction* run, const std::string& install_dir, const std::string& manifest_path,
               const std::string& patch, const std::vector<std::string>& written, std::string* note,
               std::string* error, const StagedDigests* staged = nullptr);

// Digest, size and permission bits of each path as InstalledFilesMeasure
// takes them, from staged where it still holds (StagedDigestFor; *reused
// counts those).
void RecordMeasure(const std::vector<std::string>& paths, const StagedDigests* staged,
                   std::vector<InstalledFile>* files, std::vector<bool>* ok, std::vector<bool>* missing,
                   std::vector<std::string>* errors, int* reused = nullptr);

// The name below install_dir by which the manifest and the record know a
// host path (lib\core.dat); false for a path not below it.
bool RecordName(const std::string& install_dir, const std::string& path, std::string* name);

// Which of paths (host paths below install_dir) differ in their bytes from
// what record says was installed there: those with an entry whose file is
// there with another size or digest. Files without an entry cannot be told
// and are not counted.
std::vector<std::string> LocallyModified(const std::string& install_dir, const InstalledFiles& record,
                                         const std::vector<std::string>& paths);

// What was found of each file with a record entry when it was hashed: its
// identity then, and whether its bytes differed from the record. A file
// whose identity is the same later need not be hashed again (the check
// before the stop spares the one while the product is down).
struct LocalVerdict {
  FileIdentity identity;
  bool changed = false;
};
using LocalVerdicts = std::map<std::string, LocalVerdict>;  // host path ->
std::vector<std::string> LocallyModified(const std::string& install_dir, const InstalledFiles& record,
                                         const std::vector<std::string>& paths, LocalVerdicts* verdicts);

// The files below the installation that the plan's components put in place
// (host paths); a component that is only archived puts none.
std::vector<std::string> PlanReplaced(const InstallPlan& plan);

// A free name beside path for its local changes: PATH.kelvane-local, else
// PATH.kelvane-local.2 and on; none of taken.
std::string LocalCopyPath(const std::string& path, const std::vector<std::string>& taken = {});

// A locally changed file and where its changes are kept.
struct LocalCopy {
  std::string path, copy;  // host paths
};

// Each of paths whose bytes differ from what the record says was installed
// is copied beside itself (LocalCopyPath) before the run changes it: the
// copy recorded in the transaction as a file the run creates, so that a
// rollback removes it. False with *error when a copy cannot be made.
bool KeepLocalChanges(RunTransaction* run, const std::string& install_dir, const InstalledFiles& record,
                      const std::vector<std::string>& paths, std::vector<LocalCopy>* kept, std::string* error,
                      LocalVerdicts* verdicts = nullptr);

// The record of the installation whose manifest lies at manifest_path;
// empty when there is none or it cannot be read (*problem then says why).
InstalledFiles RecordOf(const std::string& manifest_path, std::string* problem);
