/*
 * Walks the file lists of a spec file's components and holds each name against the package
 * directory. PackageCheck reports the names the package cannot supply, and PackageListedFiles
 * collects those that stay inside it; both get the names from ForEachListedFile and share
 * InsidePackage. AnswerIsYes stands apart and only interprets an answer's text.
 */
#include "common/package.h"

#include <cerrno>
#include <functional>

#include "common/host_paths.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/component_files.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Returns an empty string when the file can be used. The name is checked before the file system is
// asked, so a path that leads out is never looked up.
std::string Problem(const std::string& package, const std::string& source) {
  if (package.empty()) return "cannot be had: no package directory was given (--package)";
  std::string relative = PathToHost(source);
  if (!InsidePackage(relative)) return "leads out of the package";
  // A link in the package is followed by the copy, as it always was.
  FileStatusInfo info;
  if (Plat().FileStatus(PathHostJoined(package, relative).c_str(), &info) != 0) {
    // ENOTDIR counts as missing too: it comes up when lib is a plain file and the list names
    // lib\core.dat.
    if (errno == ENOENT || errno == ENOTDIR) return "is missing from " + package;
    return "cannot be looked at in " + package + ": " + Plat().ErrorText(errno);
  }
  if (info.kind == kFileKindDirectory || info.kind == kFileKindOther) return "is not a file in " + package;
  return std::string();
}

// Calls visit(component, source) for each file the components' lists name,
// in the lists' order. False when the spec file cannot be read.
bool ForEachListedFile(const std::string& spec_path,
                       const std::function<void(const char* component, const char* source)>& visit) {
  Hive spec = nullptr;
  if (!HiveCreate(&spec)) return false;
  if (HiveLoad(spec, spec_path.c_str()) != 0) {
    HiveFree(spec);
    return false;
  }
  // A spec file without a components section is no failure: nothing is visited and the result is
  // true.
  if (HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents)) {
    HiveIter it;
    HiveIterBegin(&it, components);
    while (HiveNode* component = HiveIterNext(&it)) {
      std::vector<ComponentFile> files;
      ComponentFiles(spec, nullptr, HiveNodeName(component), &files);
      for (const ComponentFile& file : files) visit(HiveNodeName(component), file.source);
    }
    HiveIterEnd(&it);
  }
  // The hive goes before the function returns, so a visitor must copy whatever it wants to keep,
  // as both callers do.
  HiveFree(spec);
  return true;
}

}  // namespace

// Compares whole segments between separators. "a..b" passes, while "a/../b" is refused although it
// would end up inside.
bool InsidePackage(const std::string& relative) {
  if (relative.empty() || HostPathIsAbsolute(relative)) return false;
  // A drive's colon ("C:x") names no place in the package either.
  if (kHostPathSeparator == '\\' && relative.find(':') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = relative.find(kHostPathSeparator, start);
    if (relative.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool PackageCheck(const std::string& spec_path, const std::string& package, std::vector<PackageProblem>* problems) {
  return ForEachListedFile(spec_path, [&](const char* component, const char* source) {
    std::string reason = Problem(package, source);
    if (!reason.empty()) problems->push_back({component, source, reason});
  });
}

bool PackageListedFiles(const std::string& spec_path, std::vector<std::string>* sources) {
  return ForEachListedFile(spec_path, [&](const char*, const char* source) {
    std::string relative = PathToHost(source);
    // Skipped without a word here; PackageCheck is what reports such a name.
    if (InsidePackage(relative)) sources->push_back(relative);
  });
}

// "on" is yes, but "off" and a lone "o" are not, and neither is "true".
bool AnswerIsYes(const std::string& answer) {
  if (answer.empty()) return false;
  char first = answer[0];
  if (first == 'Y' || first == 'y' || first == '1') return true;
  return (first == 'O' || first == 'o') && answer.size() > 1 && (answer[1] == 'N' || answer[1] == 'n');
}
