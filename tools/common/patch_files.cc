/*
 * Gathers the files that make up a patch: the spec file, the package files its lists name, and the
 * package files its script commands refer to. PatchFiles adds them in that order through one
 * Collector, which names each file relative to the package directory and keeps a name only once. A
 * script that is also a listed file therefore stays a package file.
 */
#include "common/patch_files.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "common/digest_list.h"
#include "common/host_paths.h"
#include "common/package.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/scripts.h"
#include "platform/command_line.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Stands for the installation directory, which is not known here: a word
// below it is a file the patch extracts, covered as a package file.
const char kUnknownDir[] = "\x1f";

std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The part of path below dir, or "" when it is not below it.
std::string Below(const std::string& dir, const std::string& path) {
  // The prefix ends in a separator so that /pkg does not match /pkg2/a. With /pkg, the path
  // /pkg/run.sh gives run.sh, and /pkg itself gives "".
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != kHostPathSeparator) prefix += kHostPathSeparator;
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::string();
  return path.substr(prefix.size());
}

struct Collector {
  std::string package;
  std::vector<PatchFile>* files;
  std::set<std::string> names;
  void Add(PatchFile::Kind kind, const std::string& relative) {
    PatchFile file;
    file.kind = kind;
    file.name = DigestName(relative);
    file.path = PathHostJoined(package, relative);
    if (names.insert(file.name).second) files->push_back(file);
  }
};

// Each word of the command as kelvane starts it that names a file in the
// package: the program, or a script handed to an interpreter.
void AddScriptFiles(Collector* c, const char* kind, const char* command) {
  // Detection gets neither directory, pre-install the installation directory only, and
  // post-install both.
  const char* install = nullptr;
  const char* work = nullptr;
  if (strcmp(kind, kScriptDetection) != 0) install = kUnknownDir;
  if (strcmp(kind, kScriptPostInstall) == 0) work = kUnknownDir;
  std::string support = WindowsPath(c->package);
  ScriptCommand prepared;
  if (!ScriptCommandPrepare(command, install, work, support.c_str(), &prepared)) return;  // never runs
  std::string dir = PathToHost(prepared.dir);
  for (const std::string& word : CommandLineSplit(prepared.line)) {
    std::string host = PathToHost(word);
    if (host.empty() || host.find(kUnknownDir) != std::string::npos) continue;
    if (!HostPathIsAbsolute(host)) {
      // A relative word in an unknown working directory cannot be placed, so it is passed over
      // like a word that holds the marker itself.
      if (dir.find(kUnknownDir) != std::string::npos) continue;
      host = PathHostJoined(dir, host);
    }
    std::string relative = Below(c->package, host);
    // Below compares text only: /pkg/../x would give ../x, which InsidePackage then refuses.
    if (relative.empty() || !InsidePackage(relative)) continue;
    // Options and other plain arguments drop out here, because no file of that name exists in the
    // package.
    if (Plat().PathKindFollow(host.c_str()) == kPathFile) c->Add(PatchFile::kScript, relative);
  }
}

void AddScripts(Collector* c, Hive spec) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    for (const char* kind : {kScriptDetection, kScriptPreInstall, kScriptPostInstall}) {
      std::vector<HiveNode*> entries;
      ScriptEntries(spec, HiveNodeName(node), kind, &entries);
      for (HiveNode* entry : entries)
        if (entry->kind == HiveKindValue) AddScriptFiles(c, kind, HiveNodeValue(entry));
    }
  }
  HiveIterEnd(&it);
}

}  // namespace

// The return behind the switch serves a value outside the enumeration.
const char* PatchFileKindText(PatchFile::Kind kind) {
  switch (kind) {
    case PatchFile::kSpec: return "the spec file";
    case PatchFile::kPackageFile: return "the package file";
    case PatchFile::kScript: return "the script";
  }
  return "the file";
}

// An empty package stands for the current directory; the result is empty when that cannot be had.
std::string PatchPackageDir(const std::string& package) {
  if (!package.empty()) return package;
  char cwd[4096];
  return Plat().GetCurrentDirectory(cwd, sizeof cwd) ? PathToHost(cwd) : std::string();
}

// The content is read from read_spec, while spec supplies the name and the error texts. When the
// result is false, *files may already hold entries.
bool PatchFiles(const std::string& read_spec, const std::string& spec, const std::string& package,
                std::vector<PatchFile>* files, std::string* error) {
  Collector c;
  c.package = PatchPackageDir(package);
  c.files = files;
  PatchFile spec_file;
  spec_file.kind = PatchFile::kSpec;
  spec_file.path = read_spec;
  if (!DigestNameFrom(c.package, AbsolutePath(spec), &spec_file.name)) {
    *error = "the spec file " + spec + " has no name relative to the package directory " + c.package;
    return false;
  }
  files->push_back(spec_file);
  // Entered by hand because the spec file does not go through Add; a list that names the spec file
  // then adds no second entry.
  c.names.insert(spec_file.name);
  std::vector<std::string> sources;
  if (!PackageListedFiles(read_spec, &sources)) {
    *error = "cannot read the spec file " + spec;
    return false;
  }
  for (const std::string& source : sources) c.Add(PatchFile::kPackageFile, source);
  Hive hive = nullptr;
  if (!HiveCreate(&hive) || HiveLoad(hive, read_spec.c_str()) != 0) {
    // A failed HiveCreate leaves hive null, so it is freed only when it was created and the load
    // failed.
    if (hive) HiveFree(hive);
    *error = "cannot read the spec file " + spec;
    return false;
  }
  AddScripts(&c, hive);
  HiveFree(hive);
  return true;
}
