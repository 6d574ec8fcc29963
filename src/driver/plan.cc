#include "driver/plan.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/install.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "log/log.h"
#include "patch/backup_entries.h"
#include "patch/checks.h"
#include "patch/component_case.h"
#include "patch/component_files.h"
#include "patch/components.h"
#include "patch/identity.h"
#include "patch/names.h"
#include "patch/scripts.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "product/control.h"
#include "product/detect.h"

namespace {

std::string Joined(const std::string& base, const char* relative) {
  char out[kPathBufferSize];
  PathJoin(base.c_str(), relative, out, sizeof out);
  return out;
}

// The texts of the messages the checks sent since the last call, one per
// line, blank lines and the "..." progress lines left out; the capture is
// emptied.
std::vector<std::string> TakeMessages(FILE* capture) {
  std::vector<std::string> lines;
  if (!capture) return lines;
  Plat().FileFlush(capture);
  std::string sent;
  Plat().FileSeek(capture, 0, SEEK_SET);
  char buffer[4096];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, capture)) > 0) sent.append(buffer, n);
  Plat().FileSeek(capture, 0, SEEK_SET);
  Plat().FileTruncate(capture, 0);
  std::string text;
  for (size_t at = sent.find(kMessageOpening); at != std::string::npos; at = sent.find(kMessageOpening, at)) {
    at += strlen(kMessageOpening);
    size_t end = sent.find(kMessageClosing, at);
    if (end == std::string::npos) end = sent.size();
    text += sent.substr(at, end - at);
    at = end;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool progress = line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0;
    if (!line.empty() && !progress) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Shown(const PlanRequest& request, const std::string& path) {
  return request.shown_path ? request.shown_path(path) : path;
}

// Falls back to a general text when the check sent no usable line, so that a refusal leaves at
// least one entry in problems.
void AddProblems(InstallPlan* plan, const std::vector<std::string>& lines, const std::string& fallback) {
  if (lines.empty()) plan->problems.push_back(fallback);
  for (const std::string& line : lines) plan->problems.push_back(line);
}

// The installation directory as the run settles it from its answers, else
// from the registry. False when there is none.
bool SettleDir(Hive spec, const PlanRequest& request, InstallPlan* plan) {
  std::string dir;
  if (request.install_dir_settled) {
    dir = request.install_dir;
  } else if (request.install_dir_given && !request.install_dir.empty()) {
    dir = request.install_dir;
    // "?DIR" proposes DIR, and the run asks again: the answer stays DIR.
    if (dir[0] == '?') dir.erase(0, 1);
    if (PathIsAbsolute(dir.c_str())) {
      dir = Joined("", dir.c_str());
    } else if (request.cwd_given && !request.cwd.empty()) {
      dir = Joined(request.cwd, dir.c_str());
    } else {
      // A relative answer without a working directory cannot be resolved. It counts as no
      // directory, and the registry is not asked in its place.
      dir.clear();
    }
  } else {
    DetectInstallDir(spec);
    dir = DetectedInstallDir();
  }
  if (dir.empty()) {
    plan->problems.push_back("no installation directory: none was given (INSTALLDIR) and the registry names none");
    return false;
  }
  plan->install_dir = dir;
  return true;
}

// The manifest as the run loads it; links and include lines, which the
// product's account could plant, are not followed.
bool LoadPlanManifest(Hive spec, const PlanRequest& request, Hive manifest, InstallPlan* plan) {
  const char* name = SpecString(spec, kSpecManifest, kDefaultManifest);
  plan->manifest_path = Joined(plan->install_dir, name);
  const char* path = plan->manifest_path.c_str();
  if (Plat().PathKindNoFollow(path) == kPathLink) {
    plan->problems.push_back("the manifest " + Shown(request, plan->manifest_path) + " is a link, which is not followed");
    return false;
  }
  int includes = 0;
  int loaded = HiveLoadWithoutIncludes(manifest, path, &includes);
  if (loaded == -1) return true;  // a new installation
  if (loaded > 0) {
    plan->problems.push_back("the manifest " + Shown(request, plan->manifest_path) + " cannot be read (line " +
                             std::to_string(loaded) + ")");
    return false;
  }
  if (includes > 0) {
    plan->problems.push_back("the manifest " + Shown(request, plan->manifest_path) +
                             " has include lines, which are not followed");
    return false;
  }
  plan->manifest_found = true;
  const char* product = SpecString(spec, kSpecLongName, kDefaultProductName);
  const char* version = SpecString(spec, kSpecVersion, "");
  int base = plan->patch.empty();
  if (!CheckProductIdentity(product, version, base, request.force, spec, manifest)) {
    AddProblems(plan, TakeMessages(request.capture), "the installation holds another product");
    return false;
  }
  TakeMessages(request.capture);
  return true;
}

// The checks of the run before the product is stopped. False when the run
// would end there.
bool RunChecks(Hive spec, const PlanRequest& request, const std::string& patch_name, Hive manifest,
               InstallPlan* plan) {
  if (!HiveFindSection(spec, nullptr, "%s", kSpecComponents)) {
    plan->problems.push_back(std::string("the spec file has no ") + kSpecComponents);
    return false;
  }
  if (!NamesCheckRun(spec, patch_name.c_str(), plan->install_dir.c_str())) {
    AddProblems(plan, TakeMessages(request.capture), "a name of the spec file cannot be used");
    return false;
  }
  if (!request.force && request.verify_version) {
    char detected[kPathBufferSize] = "";
    int verified = VerifyProductVersion(spec, plan->install_dir.c_str(), detected, sizeof detected);
    plan->version_detected = detected[0] != '\0';
    plan->product_version = detected;
    if (!verified) {
      // kelvane's words, then which versions differ.
      std::string found = plan->product_version;
      while (!found.empty() && isspace(static_cast<unsigned char>(found.back()))) found.pop_back();
      std::string why = plan->version_detected
                            ? "the installed version is " + found + "; the patch is for " +
                                  SpecString(spec, kSpecVersionMatch, "") + " (VersionMatch)"
                            : "no version could be read there";
      plan->problems.push_back(kMessageNotDetectedOpening + plan->product_name + " " + SpecString(spec, kSpecVersion, "") +
                               " in directory: " + Shown(request, plan->install_dir) + ": " + why);
      return false;
    }
  }
  if (!LoadPlanManifest(spec, request, manifest, plan)) return false;
  int base = plan->patch.empty();
  const char* core_patch = base ? nullptr : SpecString(spec, kSpecWasInstalledAsAPatch);
  if (!PreInstallChecks(spec, manifest, patch_name.c_str(), !base, core_patch)) {
    AddProblems(plan, TakeMessages(request.capture), "a prerequisite is missing");
    return false;
  }
  TakeMessages(request.capture);
  return true;
}

// Turns the script entries of one kind into commands and appends them to out in the order
// ScriptEntries gives. A script that cannot be prepared becomes a problem, and the loop goes on so
// that further ones are reported in the same plan.
void AddScripts(Hive spec, const char* component, const char* kind, const char* install_dir, const char* work_dir,
                const PlanRequest& request, InstallPlan* plan, std::vector<PlanScript>* out) {
  std::vector<HiveNode*> entries;
  ScriptEntries(spec, component, kind, &entries);
  for (HiveNode* entry : entries) {
    if (entry->kind != HiveKindValue) continue;
    ScriptCommand prepared;
    if (!ScriptCommandPrepare(HiveNodeValue(entry), install_dir, work_dir, request.support_dir.c_str(), &prepared)) {
      plan->problems.push_back(std::string("the ") + kind + " script " + HiveNodeValue(entry) + " of " + component +
                               " cannot take the directories");
      continue;
    }
    out->push_back({component, kind, prepared.line, prepared.dir});
  }
}

int64_t SizeOf(const std::string& path) {
  if (Plat().PathKindNoFollow(path.c_str()) == kPathMissing) return -1;
  return Plat().FileSize(path.c_str());
}

// The files the component's list extracts into dir, with their package sizes.
void PlanExtractions(Hive spec, const PlanRequest& request, const char* component, const std::string& dir,
                     PlanComponent* out) {
  std::vector<ComponentFile> files;
  ComponentFiles(spec, nullptr, component, &files);
  for (const ComponentFile& file : files)
    out->extract.push_back(
        {file.source, Joined(dir, file.destination), SizeOf(Joined(request.support_dir, file.source))});
}

// The files the component's archive will hold: from the installation every
// recorded file (one that is gone fails the run) and those of the list that
// exist; from the staging directory what the list stages there.
void PlanBackup(Hive spec, Hive manifest, const char* component, int revision, const std::string& source_dir,
                bool staged, const PlanRequest& request, PlanComponent* out, InstallPlan* plan) {
  std::vector<BackupEntry> entries;
  if (BackupEntries(spec, manifest, component, revision, &entries) <= 0) return;
  out->archive = Joined(plan->backup_dir, BackupArchiveName(component, revision).c_str());
  out->archive_revision = revision;
  for (const BackupEntry& entry : entries) {
    std::string path = Joined(source_dir, entry.relative.c_str());
    int64_t size = -1;
    if (staged) {
      for (const PlanFile& file : out->extract)
        if (file.destination == path) size = file.size;
    } else {
      size = SizeOf(path);
    }
    if (size >= 0) {
      out->backed_up.push_back({entry.relative, path, size});
    } else if (entry.mandatory) {
      plan->problems.push_back("the file " + Shown(request, path) + " that the manifest records for " + component +
                               " revision " + std::to_string(revision) + " is missing: its backup would fail");
    }
  }
}

void PlanComponents(Hive spec, Hive manifest, const PlanRequest& request, InstallPlan* plan) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  std::vector<std::string> pending;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* name = HiveNodeName(node);
    PlanComponent c;
    c.name = name;
    c.new_revision = ComponentPatchRevision(spec, name);
    c.installed_revision = InstalledRevision(manifest, name);
    c.now_revision = c.new_revision > c.installed_revision ? c.new_revision : c.installed_revision;
    ComponentCase which = ComponentCaseOf(c.new_revision, c.installed_revision, plan->backup);
    c.which = which;
    c.action = PlanAction(which, c.installed_revision);
    const char* install_dir = plan->install_dir.c_str();
    AddScripts(spec, name, kScriptPreInstall, install_dir, nullptr, request, plan, &c.scripts);
    for (const PlanScript& script : c.scripts) plan->scripts.push_back(script);
    if (which == kComponentUpgradeBackedUp)
      PlanBackup(spec, manifest, name, c.installed_revision, plan->install_dir, false, request, &c, plan);
    if (ComponentCaseInstalls(which)) {
      pending.push_back(name);
      PlanExtractions(spec, request, name, plan->install_dir, &c);
    } else if (which == kComponentArchiveOlder) {
      char staging[kPathBufferSize];
      ComponentStagingDir(plan->backup_dir.c_str(), staging, sizeof staging);
      PlanExtractions(spec, request, name, staging, &c);
      PlanBackup(spec, manifest, name, c.new_revision, staging, true, request, &c, plan);
    }
    plan->components.push_back(c);
  }
  HiveIterEnd(&it);
  // PostInstall: the installed components, last first.
  for (size_t i = pending.size(); i-- > 0;) {
    for (PlanComponent& c : plan->components) {
      if (c.name != pending[i]) continue;
      std::vector<PlanScript> post;
      AddScripts(spec, c.name.c_str(), kScriptPostInstall, plan->install_dir.c_str(), plan->install_dir.c_str(),
                 request, plan, &post);
      for (const PlanScript& script : post) {
        c.scripts.push_back(script);
        plan->scripts.push_back(script);
      }
      break;
    }
  }
}

// Detection scripts are listed for the components of the spec file whatever their case, and
// without directories. This has to run before PlanComponents, which appends the later scripts to
// the same list.
void AddDetectionScripts(Hive spec, const PlanRequest& request, InstallPlan* plan) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it))
    AddScripts(spec, HiveNodeName(node), kScriptDetection, nullptr, nullptr, request, plan, &plan->scripts);
  HiveIterEnd(&it);
}

// A file of size 0 or -1 counts as a file but adds no bytes: sizes 100, 0 and -1 give 3 files and
// 100 bytes. A file both archived and extracted counts twice.
void Totals(InstallPlan* plan) {
  for (const PlanComponent& c : plan->components) {
    for (const std::vector<PlanFile>* files : {&c.extract, &c.backed_up}) {
      for (const PlanFile& file : *files) {
        ++plan->files_total;
        if (file.size > 0) plan->bytes_total += file.size;
      }
    }
  }
}

// Whether the patch is recorded and would change no component's revision.
bool AlreadyInstalled(Hive manifest, const InstallPlan& plan) {
  // Without components the loop below would find nothing that differs and report an installed
  // patch, so an empty list is turned away here. A base is never reported as installed.
  if (plan.patch.empty() || plan.components.empty()) return false;
  HiveSection patches = HiveFindSection(manifest, nullptr, "%s", kManifestPatches);
  if (!patches || !HiveFindChildSection(manifest, patches, "%s", plan.patch.c_str())) return false;
  for (const PlanComponent& c : plan.components)
    if (c.which != kComponentSame) return false;
  return true;
}

void SettleStop(Hive spec, InstallPlan* plan) {
  const char* service = SpecString(spec, kSpecServiceName);
  const char* lock = SpecString(spec, kSpecLockName);
  plan->service = service ? service : "";
  plan->lock = lock ? lock : "";
  plan->stop_product = service && lock && lock[0];
  if (lock && strlen(lock) >= kPathBufferSize)
    plan->problems.push_back("the lock name in the spec file is longer than " + std::to_string(kPathBufferSize - 1) +
                             " characters");
}

}  // namespace

// Both upgrade cases can cover a first installation as well: with an installed revision of 0 or
// less the word becomes "install".
const char* PlanAction(int which, int installed_revision) {
  switch (which) {
    case kComponentUpgradeBackedUp:
    case kComponentUpgrade:
      return installed_revision > 0 ? "upgrade" : "install";
    case kComponentSame:
      return "reinstall";
    case kComponentArchiveOlder:
      return "archive";
    default:
      return "skip";
  }
}

bool PlanInstallation(Hive spec, const PlanRequest& request, InstallPlan* plan) {
  *plan = InstallPlan();
  // An empty answer is no answer, as the run reads it.
  std::string patch_name = request.patch_name_given && !request.patch_name.empty()
                               ? request.patch_name
                               : std::string(SpecString(spec, kSpecPatchName, ""));
  plan->patch = patch_name;
  if (patch_name.empty()) patch_name = "Base";
  plan->product_name = SpecString(spec, kSpecLongName, kDefaultProductName);
  plan->backup = request.backup;

  FrontEndSetStreams(request.capture, request.capture);
  if (request.log) LogSetStream(request.log);
  Hive manifest = nullptr;
  bool made = HiveCreate(&manifest) != 0;
  if (!made) plan->problems.push_back("out of memory");
  if (made && SettleDir(spec, request, plan) && RunChecks(spec, request, patch_name, manifest, plan)) {
    SettleStop(spec, plan);
    if (request.verify_version && plan->stop_product) {
      int service = ServiceIsRunning(plan->service.c_str(), plan->lock.c_str());
      plan->running = service < 0      ? kCannotTell
                      : service > 0    ? kRunsAsService
                      : LockProbe(plan->lock.c_str()) ? kRunsAsApplication
                                                       : kNotRunning;
    }
    plan->backup_dir = Joined(plan->install_dir, SpecString(spec, kSpecBackupDir, kDefaultBackupDir));
    AddDetectionScripts(spec, request, plan);
    PlanComponents(spec, manifest, request, plan);
    plan->already_installed = AlreadyInstalled(manifest, *plan);
    Totals(plan);
  }
  if (manifest) HiveFree(manifest);
  FrontEndSetStreams(nullptr, nullptr);
  LogSetStream(nullptr);
  return made;
}
