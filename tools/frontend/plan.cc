/*
 * Turns a spec file and a run's variables into an InstallPlan and renders that plan as JSON, as a
 * table or as a short summary. MakePlan is the one way to a plan: it loads the spec, fills a
 * PlanRequest, hands both to PlanInstallation and then adds the problems it finds itself. The
 * public makers differ in the version check and in where the log goes. PlanRun drives --plan from
 * variables to output, and plan.problems decides its result: empty means the plan is printed,
 * otherwise only the reasons are. The plan's file paths stay in Windows form until Host converts
 * them for the disk or the reader.
 */
#include "plan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/json_writer.h"
#include "common/package.h"
#include "common/record.h"
#include "common/recovery.h"
#include "destinations.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "verify.h"

namespace {

std::string Host(const std::string& windows_path) { return PathToHost(windows_path); }

// Works on its own copy, so the caller's string stays as it was: "/opt/app" gives "\opt\app". A
// path that already has backslashes comes back unchanged, so applying it twice does no harm.
std::string WindowsPath(std::string host_path) {
  for (char& c : host_path)
    if (c == '/') c = '\\';
  return host_path;
}

// kelvane reads a yes/no answer by its first letter; anything else keeps
// the run's default.
int ReadBool(const std::map<std::string, std::string>& variables, const char* name, int fallback) {
  auto found = variables.find(name);
  // An empty answer counts as no answer, which also makes reading the first character below valid.
  // With a fallback of 1, "no" gives 0, while "" and "maybe" both give 1.
  if (found == variables.end() || found->second.empty()) return fallback;
  char first = found->second[0];
  // The yes test comes first, so an answer that AnswerIsYes accepts is yes even if its first
  // letter is one of those listed for no.
  if (AnswerIsYes(found->second)) return 1;
  if (first == 'N' || first == 'n' || first == '0' || first == 'O' || first == 'o') return 0;
  return fallback;
}

// Tells a variable that is absent from one that is set to nothing: absent returns false and leaves
// *value alone, while NAME= returns true with an empty string.
bool Given(const std::map<std::string, std::string>& variables, const char* name, std::string* value) {
  auto found = variables.find(name);
  if (found == variables.end()) return false;
  *value = found->second;
  return true;
}

// Only exactly 1 takes the singular, so 0 reads "0 files". The words need not be nouns:
// PlanSummary passes "script runs" and "scripts run".
std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void JsonPaths(JsonWriter* w, const std::vector<PlanFile>& files) {
  JsonBeginArray(w);
  for (const PlanFile& file : files) JsonString(w, Host(file.destination));
  JsonEndArray(w);
}

// Inside a component's own object the component's name would only repeat its parent, so it is
// written just for the plan's flat script list.
void JsonScript(JsonWriter* w, const PlanScript& script, bool with_component) {
  JsonBeginObject(w);
  if (with_component) {
    JsonMemberString(w, "component", script.component);
  }
  JsonMemberString(w, "kind", script.kind);
  JsonMemberString(w, "command", script.command);
  JsonMemberString(w, "directory", script.dir);
  JsonEndObject(w);
}

// The files to extract appear twice: as bare destinations in "files_extract", and with source and
// size in "extractions". Backed-up files have their paths only, so a reader who wants their sizes
// must look at the disk.
void JsonComponent(JsonWriter* w, const PlanComponent& c) {
  JsonBeginObject(w);
  JsonMemberString(w, "name", c.name);
  JsonMemberInt(w, "installed_revision", c.installed_revision);
  JsonMemberInt(w, "new_revision", c.new_revision);
  JsonMemberInt(w, "now_revision", c.now_revision);
  JsonMemberString(w, "action", c.action);
  JsonKey(w, "files_extract");
  JsonPaths(w, c.extract);
  JsonKey(w, "extractions");
  JsonBeginArray(w);
  for (const PlanFile& file : c.extract) {
    JsonBeginObject(w);
    JsonMemberString(w, "source", file.source);
    JsonMemberString(w, "destination", Host(file.destination));
    JsonMemberInt(w, "size", file.size);
    JsonEndObject(w);
  }
  JsonEndArray(w);
  JsonKey(w, "files_backed_up");
  JsonPaths(w, c.backed_up);
  // Only a real path is converted; an empty one, meaning no archive, goes to the writer as it is.
  JsonMemberStringOrNull(w, "archive", c.archive.empty() ? std::string() : Host(c.archive));
  JsonKey(w, "scripts");
  JsonBeginArray(w);
  for (const PlanScript& script : c.scripts) JsonScript(w, script, false);
  JsonEndArray(w);
  JsonEndObject(w);
}

}  // namespace

namespace {

// Returns true when a plan was made, even one full of problems: those are in plan->problems, for
// the caller to judge. False means there is no plan, and *error says why. The hive is freed on
// each way out once it exists.
bool MakePlan(const std::string& spec_path, const std::string& package,
              const std::map<std::string, std::string>& variables, bool under_way, bool verbose, bool verify_version,
              InstallPlan* plan, std::string* error) {
  Hive spec = nullptr;
  if (!HiveCreate(&spec)) {
    *error = "out of memory";
    return false;
  }
  int loaded = HiveLoad(spec, spec_path.c_str());
  if (loaded != 0) {
    *error = "cannot read the spec file " + spec_path +
             (loaded > 0 ? " (line " + std::to_string(loaded) + ")" : std::string(": ") + strerror(errno));
    HiveFree(spec);
    return false;
  }
  PlanRequest request;
  // The run's directories are kelvane's: Windows paths.
  request.install_dir_given = Given(variables, "INSTALLDIR", &request.install_dir);
  // A settled directory is passed on exactly as it came; only one that a person may have typed
  // with slashes is turned into a Windows path.
  request.install_dir_settled = under_way;
  if (!under_way) request.install_dir = WindowsPath(request.install_dir);
  request.cwd_given = Given(variables, "CWD", &request.cwd);
  request.cwd = WindowsPath(request.cwd);
  request.patch_name_given = Given(variables, "PATCHNAME", &request.patch_name);
  // Without an answer a run makes backups and does not force.
  request.backup = ReadBool(variables, "BACKUP", 1);
  request.force = ReadBool(variables, "FORCE", 0);
  std::string support = package;
  // Without a package the scripts and files are taken from the current directory. If that cannot
  // be read either, the support directory stays empty.
  if (support.empty()) {
    char cwd[4096];
    if (Plat().GetCurrentDirectory(cwd, sizeof cwd)) support = PathToHost(cwd);
  }
  request.support_dir = WindowsPath(support);
  request.verify_version = verify_version;
  request.shown_path = PathToHost;
  // The two scratch files are not alike: without capture no plan is made, while a log that cannot
  // be opened merely falls back to stderr. With verbose the log goes to stderr on purpose.
  request.capture = tmpfile();
  FILE* log = verbose ? nullptr : tmpfile();
  request.log = log ? log : stderr;
  // The order of the test matters: PlanInstallation is not called without a capture file, and the
  // messages below tell the two failures apart by the same condition.
  bool made = request.capture && PlanInstallation(spec, request, plan);
  if (!request.capture) *error = std::string("cannot make a scratch file: ") + strerror(errno);
  else if (!made) *error = "out of memory";
  if (request.capture) fclose(request.capture);
  if (log) fclose(log);
  // The plan is read and returned after this, so nothing in it may point into the hive.
  HiveFree(spec);
  if (made) {
    // These are added behind the problems PlanInstallation found, whose order is kept.
    std::vector<std::string> extraction = ExtractionProblems(*plan);
    plan->problems.insert(plan->problems.end(), extraction.begin(), extraction.end());
    // A run under way has finished an earlier one already: the journal there is its own.
    std::string unfinished = under_way ? std::string() : UnfinishedRunProblem(Host(plan->install_dir));
    if (!unfinished.empty())
      plan->problems.push_back(unfinished + "; a run would roll it back first, so this plan, of the files as they "
                                            "are now, is not what the run does");
  }
  return made;
}

}  // namespace

bool PlanMake(const std::string& spec_path, const std::string& package,
              const std::map<std::string, std::string>& variables, bool under_way, bool verbose,
              InstallPlan* plan, std::string* error) {
  // The version check is on exactly when no run is under way, so the two flags cannot contradict
  // each other.
  return MakePlan(spec_path, package, variables, under_way, verbose, !under_way, plan, error);
}

bool PlanMakeStartingNothing(const std::string& spec_path, const std::string& package,
                             const std::map<std::string, std::string>& variables, InstallPlan* plan,
                             std::string* error) {
  return MakePlan(spec_path, package, variables, false, false, false, plan, error);
}

std::string PlanJson(const InstallPlan& plan, const std::vector<std::string>& local) {
  JsonWriter writer;
  JsonWriter* w = &writer;
  JsonBeginObject(w);
  JsonMemberString(w, "patch", plan.patch);
  JsonMemberString(w, "product", plan.product_name);
  JsonMemberString(w, "install_dir", Host(plan.install_dir));
  JsonMemberStringOrNull(w, "manifest", plan.manifest_path.empty() ? std::string() : Host(plan.manifest_path));
  JsonKey(w, "product_version");
  // A version that was not detected is written as null, so that it cannot be taken for a version
  // string.
  if (plan.version_detected) JsonString(w, plan.product_version);
  else JsonNull(w);
  JsonMemberBool(w, "already_installed", plan.already_installed);
  JsonMemberBool(w, "stop_product", plan.stop_product);
  JsonMemberStringOrNull(w, "service", plan.service);
  JsonMemberStringOrNull(w, "lock", plan.lock);
  JsonMemberBool(w, "backup", plan.backup != 0);
  JsonKey(w, "components");
  JsonBeginArray(w);
  for (const PlanComponent& c : plan.components) JsonComponent(w, c);
  JsonEndArray(w);
  JsonKey(w, "scripts");
  JsonBeginArray(w);
  for (const PlanScript& script : plan.scripts) JsonScript(w, script, true);
  JsonEndArray(w);
  JsonMemberInt(w, "files_total", plan.files_total);
  JsonMemberInt(w, "bytes_total", plan.bytes_total);
  JsonKey(w, "locally_modified");
  JsonBeginArray(w);
  for (const std::string& path : local) {
    JsonBeginObject(w);
    JsonMemberString(w, "path", path);
    JsonMemberString(w, "kept_as", LocalCopyPath(path));
    JsonEndObject(w);
  }
  JsonEndArray(w);
  JsonKey(w, "problems");
  JsonBeginArray(w);
  for (const std::string& problem : plan.problems) JsonString(w, problem);
  JsonEndArray(w);
  JsonEndObject(w);
  return writer.out + "\n";
}

// Carries "refused": true, which PlanJson does not write, and leaves out components and totals so
// that nobody acts on them. The directory may be empty here, as a missing installation directory
// is itself a reason to refuse.
std::string RefusedPlanJson(const InstallPlan& plan) {
  JsonWriter writer;
  JsonWriter* w = &writer;
  JsonBeginObject(w);
  JsonMemberString(w, "patch", plan.patch);
  JsonMemberString(w, "product", plan.product_name);
  JsonMemberStringOrNull(w, "install_dir", plan.install_dir.empty() ? std::string() : Host(plan.install_dir));
  JsonMemberBool(w, "refused", true);
  JsonKey(w, "problems");
  JsonBeginArray(w);
  for (const std::string& problem : plan.problems) JsonString(w, problem);
  JsonEndArray(w);
  JsonEndObject(w);
  return writer.out + "\n";
}

namespace {

// "6 files extracted (420 bytes), 5 archived (380 bytes)": two counts, each of its own.
std::string ExtractedAndArchived(const InstallPlan& plan) {
  int64_t extracted = 0, archived = 0, extracted_bytes = 0, archived_bytes = 0;
  for (const PlanComponent& c : plan.components) {
    extracted += static_cast<int64_t>(c.extract.size());
    archived += static_cast<int64_t>(c.backed_up.size());
    // A size of zero or less adds no bytes, so a negative size cannot lower the sum, yet the file
    // is still in the count.
    for (const PlanFile& file : c.extract) extracted_bytes += file.size > 0 ? file.size : 0;
    for (const PlanFile& file : c.backed_up) archived_bytes += file.size > 0 ? file.size : 0;
  }
  return Counted(extracted, "file", "files") + " extracted (" + Counted(extracted_bytes, "byte", "bytes") + "), " +
         std::to_string(archived) + " archived (" + Counted(archived_bytes, "byte", "bytes") + ")";
}

// Whether the run stops the product, as far as the plan could tell.
std::string StopLine(const InstallPlan& plan) {
  // Tested first because the names put together below are worth showing only when the run has
  // something to stop.
  if (!plan.stop_product) return "The product is not stopped (the spec file names no service or no lock)";
  std::string names = "service " + plan.service + ", lock " + plan.lock;
  switch (plan.running) {
    case kRunsAsService:
      return "The product runs as a service: it is stopped, and started again after the run (" + names + ")";
    case kRunsAsApplication:
      return "The product runs as an application: it is stopped, and not started again (" + names + ")";
    case kNotRunning:
      return "The product is not running: nothing is stopped (" + names + ")";
    // Any other state is worded as a condition, since the plan cannot say whether the product
    // runs.
    default:
      return "The product is stopped if it runs: " + names;
  }
}

}  // namespace

// An empty patch name stands for the base installation. Unlike PlanTable this prints no problems,
// local changes or file names, only one line for each component and the totals.
std::string PlanSummary(const InstallPlan& plan) {
  std::string text = (plan.patch.empty() ? std::string("The base") : plan.patch) + " goes onto " +
                     plan.product_name + " in " + Host(plan.install_dir) + ":\n";
  for (const PlanComponent& c : plan.components) {
    text += "  " + c.name + ": " + c.action + " (revision " + std::to_string(c.installed_revision) + " -> " +
            std::to_string(c.now_revision) + "), " + Counted(static_cast<int64_t>(c.extract.size()), "file", "files");
    if (!c.archive.empty()) text += ", backup " + Host(c.archive);
    text += "\n";
  }
  text += "  " + Counted(static_cast<int64_t>(plan.scripts.size()), "script runs", "scripts run") + ", " +
          ExtractedAndArchived(plan) + "\n";
  if (plan.stop_product)
    text += "  " + plan.product_name + " is stopped first if it runs (service " + plan.service + ")\n";
  return text;
}

std::string PlanTable(const InstallPlan& plan, const std::vector<std::string>& local) {
  std::string text = "Plan: " + (plan.patch.empty() ? std::string("base installation") : plan.patch) + " of " +
                     plan.product_name + " in " + Host(plan.install_dir) + "\n";
  text += "Product version: " + (plan.version_detected ? plan.product_version : std::string("(not detected)")) + "\n";
  text += StopLine(plan) + "\n";
  if (plan.already_installed)
    text += plan.patch + " is already installed; its files will be extracted again\n";
  text += "\n";
  char line[512];
  snprintf(line, sizeof line, "%-18s %9s %4s %4s  %-9s %6s  %s\n", "COMPONENT", "INSTALLED", "NEW", "NOW", "ACTION",
           "FILES", "BACKUP");
  text += line;
  for (const PlanComponent& c : plan.components) {
    std::string backup = c.archive.empty() ? "-" : Host(c.archive) + " (" +
                                                       Counted(static_cast<int64_t>(c.backed_up.size()), "file", "files") + ")";
    // The widths match those of the heading above, so change both together. A component "core"
    // going from 1 to 2 with two files starts with the name padded to 18 columns, then 1, 2, 2,
    // "upgrade" and 2.
    snprintf(line, sizeof line, "%-18s %9d %4d %4d  %-9s %6zu  %s\n", c.name.c_str(), c.installed_revision,
             c.new_revision, c.now_revision, c.action.c_str(), c.extract.size(), backup.c_str());
    text += line;
  }
  for (const PlanComponent& c : plan.components) {
    // A component with nothing to extract or back up has its row above but no list of files here.
    if (c.extract.empty() && c.backed_up.empty()) continue;
    text += "\n" + c.name + ":\n";
    for (const PlanFile& file : c.backed_up) text += "  backed up  " + Host(file.destination) + "\n";
    for (const PlanFile& file : c.extract) text += "  extracted  " + file.source + " -> " + Host(file.destination) + "\n";
  }
  if (!plan.scripts.empty()) {
    text += "\nScripts, in the order they run:\n";
    for (const PlanScript& script : plan.scripts)
      text += "  " + script.kind + " " + script.component + ": " + script.command + " (in " + script.dir + ")\n";
  }
  if (!local.empty()) {
    text += "\nChanged since they were installed (their changes are kept beside the new files):\n";
    for (const std::string& path : local) text += "  " + path + " -> " + LocalCopyPath(path) + "\n";
  }
  text += "\nTotal: " + ExtractedAndArchived(plan) + "\n";
  return text;
}

int PlanRun(const FrontEndOptions& options) {
  std::map<std::string, std::string> variables;
  // A name given more than once keeps its last value.
  for (const auto& [name, value] : options.variables) variables[name] = value;
  // A relative INSTALLDIR is taken from where the front end was started.
  if (!variables.count("CWD")) {
    char cwd[4096];
    if (Plat().GetCurrentDirectory(cwd, sizeof cwd)) variables["CWD"] = PathToHost(cwd);
  }
  InstallPlan plan;
  std::string error;
  if (!PlanMake(options.spec, options.package, variables, false, options.verbose, &plan, &error)) {
    fprintf(stderr, "kelvane-frontend: %s\n", error.c_str());
    return kExitRefused;
  }
  std::vector<std::string> warnings, signature_problems = VerifyForPlan(options, &warnings);
  for (const std::string& warning : warnings) fprintf(stderr, "kelvane-frontend: warning: %s\n", warning.c_str());
  // Put in front, so that signature problems are reported before those of the plan itself.
  plan.problems.insert(plan.problems.begin(), signature_problems.begin(), signature_problems.end());
  std::string record_problem;
  InstalledFiles record = RecordOf(Host(plan.manifest_path), &record_problem);
  std::vector<std::string> local;
  // Without a manifest there is no record to compare the files with, so the list stays empty.
  if (!plan.manifest_path.empty()) local = LocallyModified(Host(plan.install_dir), record, PlanReplaced(plan));
  // A run that would be refused has no plan to show: only why.
  if (plan.problems.empty())
    fputs(options.json ? PlanJson(plan, local).c_str() : PlanTable(plan, local).c_str(), stdout);
  else if (options.json)
    fputs(RefusedPlanJson(plan).c_str(), stdout);
  // The reasons go to stderr in both formats, which leaves stdout to the JSON document alone.
  for (const std::string& problem : plan.problems) fprintf(stderr, "kelvane-frontend: %s\n", problem.c_str());
  if (!plan.problems.empty()) {
    fprintf(stderr, "kelvane-frontend: the run would be refused before any change\n");
    return kExitRefused;
  }
  return kExitSucceeded;
}
