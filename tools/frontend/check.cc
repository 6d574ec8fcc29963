/*
 * Judges a spec file and the options given with it, and reports findings without installing
 * anything. CheckSpecAndOptions fills one CheckContext with the variables and directories, loads
 * the spec into a hive, and passes the context through the checks that CheckSpec orders; they
 * append findings, which Collect turns into lines and counts. The installation directory has to be
 * settled first, because the manifest, the scripts and the extractions are judged against it, and
 * an empty one means not known. ProgramOfCommand and ProgramStartProblem need no context: one
 * finds the program that a command names, the other says why it cannot start.
 */
#include "check.h"
#include "common/recovery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "common/package.h"
#include "common/run_transaction.h"
#include "destinations.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "log/log.h"
#include "patch/component_files.h"
#include "patch/scripts.h"
#include "patch/spec_check.h"
#include "plan.h"
#include "platform/command_line.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "product/detect.h"
#include "verify.h"

namespace {

// Stands for the installation directory in a command when it is not known.
const char kUnknownDir[] = "\x1f";

// Shared by the checks of one call. The options are borrowed and must outlive it;
// CheckSpecAndOptions creates the spec hive and frees it.
struct CheckContext {
  const FrontEndOptions* options = nullptr;
  Hive spec = nullptr;
  std::map<std::string, std::string> variables;  // the last value of each
  std::string install_dir;                       // host path; empty: not known
  std::string support_dir;
  std::vector<SpecFinding> findings;
};

// Findings are reported in the order in which they are added here.
void Add(CheckContext* c, SpecFindingLevel level, const std::string& where, const std::string& text) {
  c->findings.push_back({level, where, text});
}

// False only when the file cannot be opened. The caller then reads errno for the reason, so
// nothing that could change it may come between. The bytes are appended to what *text already
// holds.
bool ReadText(const std::string& path, std::string* text) {
  FILE* file = Plat().FileOpen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[65536];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, file)) > 0) text->append(buffer, n);
  Plat().FileClose(file);
  return true;
}

// The folder's separators at its end gone, but for a root's.
void StripTrailingSeparators(std::string* dir) {
  // "/srv/x//" becomes "/srv/x". The size test keeps "/", and the test for three characters with a
  // colon in second place keeps "C:\".
  while (dir->size() > 1 && dir->back() == kHostPathSeparator && !(dir->size() == 3 && (*dir)[1] == ':'))
    dir->pop_back();
}

// Empty when the platform does not give a directory that fits the buffer.
std::string CurrentDirectory() {
  char cwd[4096];
  return Plat().GetCurrentDirectory(cwd, sizeof cwd) ? PathToHost(cwd) : std::string();
}

// INSTALLDIR as the run would answer it: a proposal's "?" dropped, a
// relative one joined to CWD.
std::string GivenInstallDir(const CheckContext& c) {
  // An empty result means not known, whether INSTALLDIR is absent, empty or a bare "?". CheckSpec
  // tells the absent one from the others by looking at the variables again.
  auto found = c.variables.find(kVarInstallDir);
  if (found == c.variables.end()) return std::string();
  std::string dir = PathToHost(found->second);
  if (!dir.empty() && dir[0] == '?') dir.erase(0, 1);
  if (dir.empty()) return dir;
  if (!HostPathIsAbsolute(dir)) {
    // The CWD variable goes before the process's own directory: with CWD=/tmp, INSTALLDIR=inst
    // gives /tmp/inst.
    auto cwd = c.variables.find(kVarCwd);
    dir = PathHostJoined(cwd != c.variables.end() ? PathToHost(cwd->second) : CurrentDirectory(), dir);
  }
  StripTrailingSeparators(&dir);
  return dir;
}

// Without INSTALLDIR, the directory that the registry names, as kelvane
// finds it; its log lines are not the check's.
std::string DetectedDir(Hive spec) {
  // The log is turned to the null device for the detection alone, and lets go of that stream
  // before it is closed, so that no later log line is written to a closed file.
  FILE* null = fopen(kHostNullDevice, "w");
  if (null) LogSetStream(null);
  DetectInstallDir(spec);
  LogSetStream(nullptr);
  if (null) fclose(null);
  const char* detected = DetectedInstallDir();
  std::string dir = PathToHost(detected ? detected : "");
  StripTrailingSeparators(&dir);
  // A relative directory from the registry counts as not known.
  return HostPathIsAbsolute(dir) ? dir : std::string();
}

// The installation's manifest; an empty one where there is none yet. It is
// the installation's file: it names no other.
Hive LoadManifest(const CheckContext& c) {
  // The caller frees the hive. nullptr comes back only when no hive can be created; the result of
  // the load is not looked at, since a first installation has no manifest to read.
  Hive manifest = nullptr;
  if (!HiveCreate(&manifest)) return nullptr;
  const char* name = HiveGetString(c.spec, nullptr, "%s", kSpecManifest);
  std::string path = PathHostJoined(c.install_dir, PathToHost(name && *name ? name : kDefaultManifest));
  int skipped = 0;
  HiveLoadWithoutIncludes(manifest, path.c_str(), &skipped);
  return manifest;
}

// The order of the tests decides: a variable that kelvane asks for is accepted before the list of
// those it sets is consulted, and only a name in none of the three lists gets a suggestion. The
// map sorts by bytes, so the warnings for capital names come before those for small ones.
void CheckVariables(CheckContext* c) {
  std::vector<std::string> asked(std::begin(kDialogueAskedVariables), std::end(kDialogueAskedVariables));
  std::vector<std::string> set(std::begin(kDialogueSetVariables), std::end(kDialogueSetVariables));
  for (const auto& [name, value] : c->variables) {
    std::string where = "variable " + name;
    if (std::find(asked.begin(), asked.end(), name) != asked.end()) continue;
    if (std::find(std::begin(kFrontEndVariables), std::end(kFrontEndVariables), name) !=
        std::end(kFrontEndVariables))
      continue;
    if (std::find(set.begin(), set.end(), name) != set.end()) {
      Add(c, kSpecWarning, where, "kelvane sets it and never asks for it; the value given is not used");
      continue;
    }
    std::string nearest = SpecNearestName(name, asked);
    Add(c, kSpecWarning, where,
        "kelvane never asks for it" + (nearest.empty() ? std::string() : "; did you mean " + nearest + "?"));
  }
}

void CheckPackage(CheckContext* c) {
  std::vector<PackageProblem> problems;
  if (!PackageCheck(c->options->spec, c->options->package, &problems)) return;
  for (const PackageProblem& problem : problems) {
    // The place is written as the entry's path in the spec, such as
    // /Patch/Components/core/Files/Win32/x64/lib\a.dat.
    char where[kHivePathMax * 4];
    snprintf(where, sizeof where, kSpecComponentFile, problem.component.c_str(), problem.source.c_str());
    Add(c, kSpecError, where, "the package file " + problem.reason);
  }
}

// Where a script entry's command runs and what it runs, as RunScripts
// makes them; false when that depends on an installation directory that is
// not known.
bool ResolveScript(const CheckContext& c, const char* kind, const char* command, std::string* program_command,
                   std::string* dir) {
  // The marker takes the place of the unknown directory, so that a command that depends on it can
  // be recognized after the substitution.
  std::string install = c.install_dir.empty() ? kUnknownDir : c.install_dir;
  bool detection = strcmp(kind, kScriptDetection) == 0;
  *dir = strcmp(kind, kScriptPostInstall) == 0 ? install : c.support_dir;
  // A detection command is taken as it stands: no token is replaced, and it runs in the support
  // directory.
  if (detection) {
    *program_command = command;
    return true;
  }
  // Both tokens are 11 characters long, so one length serves for the two.
  const size_t token = strlen("$INSTALLDIR");
  if (strncmp(command, "$INSTALLDIR", token) == 0) {
    command += command[token] ? token + 1 : token;
    *dir = install;
  }
  if (strncmp(command, "$SUPPORTDIR", token) == 0) {
    // The separator after the token is skipped with it: "$SUPPORTDIR\scripts\pre.sh core" leaves
    // "scripts\pre.sh core", to run in the support directory. A bare token has no separator, and
    // skipping one more character would pass the end of the string.
    command += command[token] ? token + 1 : token;
    *dir = c.support_dir;
  }
  char substituted[kCommandLineBufferSize];
  if (!SubstituteDirTokens(command, install.c_str(), c.support_dir.c_str(), substituted, sizeof substituted))
    return false;  // kelvane says why
  std::vector<std::string> words = CommandLineSplit(substituted);
  // Only the first word decides which program starts. The marker in a later word, as in "pre.sh
  // core $INSTALLDIR", does not stop the check.
  if (!words.empty() && words[0].find(kUnknownDir) != std::string::npos) return false;
  *program_command = substituted;
  return true;
}

// The package file that the patch extracts to path, as a host path; "".
std::string ExtractedTo(const CheckContext& c, const std::string& path) {
  // Destinations are compared as whole host paths, so a relative one is first joined to the
  // installation directory; without that directory nothing can match.
  HiveSection components = HiveFindSection(c.spec, nullptr, "%s", kSpecComponents);
  if (!components || c.install_dir.empty()) return std::string();
  std::string found;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    std::vector<ComponentFile> files;
    ComponentFiles(c.spec, nullptr, HiveNodeName(node), &files);
    for (const ComponentFile& file : files) {
      std::string destination = PathToHost(file.destination);
      if (!HostPathIsAbsolute(destination)) destination = PathHostJoined(c.install_dir, destination);
      // The search goes on after a match, so the last file listed for a destination is the one
      // returned.
      if (destination == path) found = PathHostJoined(c.options->package, PathToHost(file.source));
    }
  }
  HiveIterEnd(&it);
  return found;
}

void CheckScript(CheckContext* c, const char* component, const char* kind, HiveNode* entry) {
  if (entry->kind != HiveKindValue) return;  // reported by the layout
  char where[kHivePathMax * 4];
  snprintf(where, sizeof where, kSpecComponentScript, component, kind, HiveNodeName(entry));
  std::string command, dir, why;
  if (!ResolveScript(*c, kind, HiveNodeValue(entry), &command, &dir)) return;
  if (dir == kUnknownDir) {
    // Run in the installation, a program named by a relative path is there.
    std::vector<std::string> words = CommandLineSplit(command.c_str());
    if (words.empty() || !HostPathIsAbsolute(PathToHost(words[0]))) return;
    // The program's path is absolute here, so ProgramOfCommand does not join it to this folder;
    // the root merely replaces the marker.
    dir = std::string(1, kHostPathSeparator);
  }
  std::string program = ProgramOfCommand(command, dir, &why);
  if (program.empty()) {
    Add(c, kSpecError, where, "cannot be started: " + why);
    return;
  }
  std::string problem = ProgramStartProblem(program);
  if (problem.empty()) return;
  // A program that this patch puts in place is judged by its package file.
  std::string extracted = ExtractedTo(*c, program);
  // Reached only when the program at its final place has a problem, such as being missing before
  // the patch has put it there. The message then names both places.
  if (!extracted.empty()) {
    problem = ProgramStartProblem(extracted);
    if (problem.empty()) return;
    program = extracted + " (extracted to " + program + ")";
  }
  Add(c, kSpecError, where, "cannot be started: " + program + " " + problem);
}

// The lists that kelvane runs; the uninstall kinds are only copied.
void CheckScripts(CheckContext* c) {
  HiveSection components = HiveFindSection(c->spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    for (const char* kind : {kScriptDetection, kScriptPreInstall, kScriptPostInstall}) {
      HiveSection list = HiveFindSection(c->spec, nullptr, kSpecComponentScripts, HiveNodeName(node), kind);
      if (!list) continue;
      HiveIter entries;
      HiveIterBegin(&entries, list);
      while (HiveNode* entry = HiveIterNext(&entries)) CheckScript(c, HiveNodeName(node), kind, entry);
      HiveIterEnd(&entries);
    }
  }
  HiveIterEnd(&it);
}

// The extractions that a run on the known installation would refuse, as the
// run's plan (without the version check, which starts a program) finds them.
void CheckExtractions(CheckContext* c) {
  // Destinations can be judged only against a known directory.
  if (c->install_dir.empty()) return;
  InstallPlan plan;
  std::string error;
  if (!PlanMakeStartingNothing(c->options->spec, c->options->package, c->variables, &plan, &error)) return;
  for (const ExtractionProblem& problem : ExtractionProblemsOf(plan)) {
    char where[kHivePathMax * 4];
    snprintf(where, sizeof where, kSpecComponentFile, problem.component.c_str(), problem.source.c_str());
    Add(c, kSpecError, where, "cannot be extracted to " + problem.destination + ": " + problem.why);
  }
}

// A journal that an unfinished run left: what the check and the plan see is
// the state it left; a run rolls it back first.
void CheckUnfinished(CheckContext* c) {
  if (c->install_dir.empty()) return;
  std::string problem = UnfinishedRunProblem(c->install_dir);
  if (!problem.empty()) Add(c, kSpecWarning, kVarInstallDir, problem + "; a run rolls it back first");
}

void CheckSpec(CheckContext* c, const std::string& text, bool with_package) {
  SpecCheckIndentation(text, &c->findings);
  SpecCheckLayout(c->spec, &c->findings);
  // The registry is asked only when INSTALLDIR was not given at all; one given empty leaves the
  // directory not known.
  if (c->install_dir.empty() && !c->variables.count(kVarInstallDir)) c->install_dir = DetectedDir(c->spec);
  // A null manifest stands for an installation that is not known, an empty hive for one that has
  // nothing installed yet.
  Hive manifest = c->install_dir.empty() ? nullptr : LoadManifest(*c);
  SpecCheckComponents(c->spec, manifest, c->install_dir, &c->findings);
  if (manifest) HiveFree(manifest);
  // Being given is what counts: an empty PATCHNAME also settles whether this is a patch.
  SpecCheckProduct(c->spec, c->variables.count(kVarPatchName) > 0, &c->findings);
  if (with_package) CheckPackage(c);
  CheckScripts(c);
  CheckExtractions(c);
  CheckUnfinished(c);
}

void Collect(const CheckContext& c, CheckResult* result) {
  for (const SpecFinding& finding : c.findings) {
    bool error = finding.level == kSpecError;
    result->findings.push_back({error, std::string(error ? "error: " : "warning: ") + finding.where + ": " + finding.text});
    // The conditional yields the counter itself, not a copy, so the increment lands in the result.
    ++(error ? result->errors : result->warnings);
  }
}

}  // namespace

std::string ProgramStartProblem(const std::string& path) {
  // Started, a link is followed.
  switch (Plat().ProgramCheck(path.c_str())) {
    case kProgramMissing: return "is missing";
    case kProgramNotAFile: return "is not a file";
    case kProgramNotExecutable: return "is not executable";
    case kProgramRunnable: break;
  }
  FILE* file = Plat().FileOpen(path.c_str(), "rb");
  if (!file) return std::string("cannot be read: ") + strerror(errno);
  char line[1024] = "";
  bool read = Plat().FileGets(line, sizeof line, file) != nullptr;
  Plat().FileClose(file);
  // A file without a #! line, such as a binary, has passed once the platform calls it runnable.
  if (!read || strncmp(line, "#!", 2) != 0) return std::string();
  std::string first = line + 2;
  // With "#!/bin/sh\r\n" the system would look for an interpreter whose name ends in the carriage
  // return.
  if (first.find('\r') != std::string::npos)
    return "has a carriage return in its #! line (Windows line ends): the system cannot find its interpreter";
  size_t start = first.find_first_not_of(" \t");
  if (start == std::string::npos) return "names no interpreter in its #! line";
  // For "#! /bin/sh -e" the rest after "#!" starts its name at 1 and ends it at 8, which gives the
  // 7 characters of /bin/sh. Without an end, the huge count is cut to what is left of the line.
  std::string interpreter = first.substr(start, first.find_first_of(" \t\n", start) - start);
  ProgramState state = Plat().ProgramCheck(interpreter.c_str());
  if (state == kProgramMissing)
    return "names the interpreter " + interpreter + " in its #! line, which is missing";
  if (state != kProgramRunnable)
    return "names the interpreter " + interpreter + " in its #! line, which is not executable";
  return std::string();
}

// *why is set only when the result is empty. A bare name is looked up on PATH and never in dir,
// which serves only for relative paths with a folder.
std::string ProgramOfCommand(const std::string& command, const std::string& dir, std::string* why) {
  std::vector<std::string> words = CommandLineSplit(command.c_str());
  if (words.empty()) {
    *why = "the command is empty";
    return std::string();
  }
  std::string program = PathToHost(words[0]);
  if (!HostPathHasFolder(program)) {
    for (const std::string& each : HostSearchPath()) {
      std::string candidate = PathHostJoined(each, program);
      PathKind kind = Plat().PathKindFollow(candidate.c_str());
      // The first entry that exists is taken, whatever its kind; whether it can start is for
      // ProgramStartProblem to say.
      if (kind != kPathMissing && kind != kPathUnknown) return candidate;
    }
    *why = program + " is not found on PATH";
    return std::string();
  }
  return HostPathIsAbsolute(program) ? program : PathHostJoined(dir, program);
}

CheckResult CheckSpecAndOptions(const FrontEndOptions& options, bool with_package) {
  CheckResult result;
  CheckContext c;
  c.options = &options;
  // A later value for the same name replaces the earlier one. This has to come before
  // GivenInstallDir, which reads the map.
  for (const auto& [name, value] : options.variables) c.variables[name] = value;
  c.install_dir = GivenInstallDir(c);
  c.support_dir = options.package.empty() ? CurrentDirectory() : options.package;
  std::string text;
  // The raw text is read apart from the hive because the indentation check needs the lines as they
  // were written.
  if (!ReadText(options.spec, &text)) {
    Add(&c, kSpecError, options.spec, std::string("cannot be read: ") + strerror(errno));
  } else if (HiveCreate(&c.spec)) {
    int loaded = HiveLoad(c.spec, options.spec.c_str());
    if (loaded > 0)
      Add(&c, kSpecError, "line " + std::to_string(loaded),
          "the spec file cannot be read past this line: it is more than one level deeper than the section "
          "before it");
    // Set only when the file was loaded to its end; CheckCommand verifies nothing without it.
    result.spec_file = loaded == 0 && SpecIsSpecFile(c.spec);
    if (loaded == 0 && !result.spec_file)
      Add(&c, kSpecError, options.spec, "not a spec file: it has neither Product nor Patch at its top level");
    if (loaded == 0 && result.spec_file) CheckSpec(&c, text, with_package);
    HiveFree(c.spec);
  }
  // The variables are checked even when the spec file could not be read.
  CheckVariables(&c);
  Collect(c, &result);
  return result;
}

int CheckCommand(const FrontEndOptions& options) {
  CheckResult result = CheckSpecAndOptions(options, true);
  // Runs before the findings are printed and counted, so that what it adds to the result is shown
  // too.
  if (result.spec_file) VerifyForCheck(options, &result);
  for (const CheckFinding& finding : result.findings) printf("%s\n", finding.line.c_str());
  std::string summary;
  if (result.errors > 0) summary = Counted(result.errors, "error", "errors");
  if (result.warnings > 0) summary += (summary.empty() ? "" : ", ") + Counted(result.warnings, "warning", "warnings");
  printf("%s: %s\n", options.spec.c_str(), summary.empty() ? "no problems found" : summary.c_str());
  // Errors outrank warnings: one error and one warning end with kCheckErrors.
  if (result.errors > 0) return kCheckErrors;
  return result.warnings > 0 ? kCheckWarnings : kCheckClean;
}
