#include "patch/names.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "log/log.h"
#include "patch/component_files.h"
#include "platform/format_check.h"

namespace {

const char kQuotationMark[] = "holds a quotation mark";
const char kApostrophe[] = "holds an apostrophe, which the front end's tags cannot carry";
const char kLineEnd[] = "holds a line end";

bool HoldsLineEnd(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// A ".." between separators (or the ends) would climb out of the directory.
bool HasDotDotComponent(const char* path) {
  // Judges whole components: in lib/../x the middle one is exactly two dots and is refused, while
  // ..x and c.. are three characters long and pass.
  const char* start = path;
  for (const char* p = path;; ++p) {
    // The end of the text closes a component too, so lib\.. is caught before the loop returns.
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
      if (*p == '\0') return false;
      start = p + 1;
    }
  }
}

// 1 when there is no problem; otherwise the name, as the format describes
// it, is refused to the front end and in the log.
int Check(const char* problem, const char* format, ...) KELVANE_PRINTF(2, 3);
int Check(const char* problem, const char* format, ...) {
  if (!problem) return 1;
  char what[1024];
  va_list args;
  va_start(args, format);
  // A longer description is cut to 1023 characters; the refusal still goes out.
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  FrontEndMessage("%s cannot be used: it %s.\n", what, problem);
  LogMessage("%s cannot be used: it %s.\n", what, problem);
  return 0;
}

int CheckFiles(Hive spec, HiveSection components, const char* component) {
  std::vector<ComponentFile> files;
  ComponentFiles(spec, components, component, &files);
  int result = 1;
  for (const ComponentFile& file : files) {
    result &= Check(NamesTagTextProblem(file.source), "The file %s of component %s", file.source, component);
    result &= Check(NamesDestinationProblem(file.destination), "The destination %s of file %s in component %s",
                    file.destination, file.source, component);
  }
  return result;
}

int CheckRequirements(Hive spec, HiveSection components, const char* component) {
  HiveSection requirements = HiveFindSection(spec, components, kComponentRequires, component);
  if (!requirements) return 1;
  int result = 1;
  HiveIter it;
  HiveIterBegin(&it, requirements);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* required = HiveNodeName(node);
    // Just the name is judged, by the rules for a component, because RegisterDependencies later
    // looks it up as one. The needed revision is not looked at.
    result &= Check(NamesComponentProblem(required), "The required component %s of component %s", required,
                    component);
  }
  HiveIterEnd(&it);
  return result;
}

int CheckComponents(Hive spec) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return 1;
  int result = 1;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* component = HiveNodeName(node);
    // The lists of a refused name are not looked up: its "/" would look
    // somewhere else.
    if (!Check(NamesComponentProblem(component), "The component name %s", component)) {
      result = 0;
      continue;
    }
    result &= CheckRequirements(spec, components, component);
    result &= CheckFiles(spec, components, component);
  }
  HiveIterEnd(&it);
  return result;
}

// The spec file's names of files that kelvane announces in tags.
int CheckTaggedSpecValues(Hive spec) {
  const char* const keys[] = {kSpecInstallLog, kSpecInstallLockFile, kSpecManifest, kSpecBackupDir};
  int result = 1;
  for (const char* key : keys) {
    const char* value = HiveGetString(spec, nullptr, "%s", key);
    // A key missing from the spec gives null and is passed over.
    if (value) result &= Check(NamesTagTextProblem(value), "The spec file value %s=%s", key, value);
  }
  return result;
}

}  // namespace

const char* NamesHiveNameProblem(const char* name) {
  // The first hit decides the phrase, so a name like .a=b is reported for its equals sign, not its
  // dot.
  if (strchr(name, '=')) return "holds an equals sign";
  if (HoldsLineEnd(name)) return kLineEnd;
  if (name[0] == '.') return "begins with a dot";
  if (name[0] == '#') return "begins with #";
  // The number is written out in the phrase and must change together with kHivePathMax.
  if (strlen(name) > kHivePathMax) return "is longer than 255 characters";
  return nullptr;
}

const char* NamesComponentProblem(const char* name) {
  if (strchr(name, '\\') || strchr(name, '/')) return "holds a backslash or a slash";
  // Stricter than for destinations: two dots are refused anywhere, so a..b fails here but passes
  // as part of a path.
  if (strstr(name, "..")) return "holds ..";
  return NamesTagTextProblem(name);
}

const char* NamesDestinationProblem(const char* destination) {
  // Tested first, so a destination that also holds an apostrophe is reported for climbing.
  if (HasDotDotComponent(destination)) return "has a .. path component";
  return NamesTagTextProblem(destination);
}

const char* NamesTagTextProblem(const char* text) { return strchr(text, '\'') ? kApostrophe : nullptr; }

const char* NamesInstallDirProblem(const char* dir) {
  if (strchr(dir, '"')) return kQuotationMark;
  if (HoldsLineEnd(dir)) return kLineEnd;
  return NamesTagTextProblem(dir);
}

int NamesCheckRun(Hive spec, const char* patch_name, const char* install_dir) {
  // The order of these calls is the order of the messages: patch name, directory, components, then
  // tagged spec values.
  int result = Check(NamesHiveNameProblem(patch_name), "The patch name %s", patch_name);
  result &= Check(NamesInstallDirProblem(install_dir), "The installation directory %s", install_dir);
  result &= CheckComponents(spec);
  result &= CheckTaggedSpecValues(spec);
  return result;
}
