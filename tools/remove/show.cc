// The plan as the person reads it, and as one JSON object for scripts.
#include <string>

#include "common/json_writer.h"
#include "common/removal_json.h"
#include "remove.h"
#include "platform/path.h"
#include "removal/paths.h"

namespace {

// Turns a loaded RemoveTarget into indented text for a person or one JSON object for scripts,
// without changing it. Both outputs walk the same plan: its steps, scripts, kept components,
// directories and manifest edits, then the backup archives and local changes held beside it. The
// text leaves out what doesn't apply and stops early for an impossible plan, while the JSON writes
// the same members whatever the plan holds. The small helpers append to a string or to the
// JsonWriter they are handed, so the order of calls is the order of the output.
std::string Revisions(const RemovalStep& step) {
  std::string text = step.component + " " + std::to_string(step.from_revision) + " -> " +
                     std::to_string(step.to_revision);
  // Revision 0 stands for no revision left, so going from 3 to 0 reads "core 3 -> 0 (the component
  // goes)".
  return step.to_revision == 0 ? text + " (the component goes)" : text;
}

void ScriptLines(const std::vector<RemovalScript>& scripts, std::string* out, const char* indent) {
  for (const RemovalScript& script : scripts)
    *out += std::string(indent) + script.kind + " " + RemovalPrintable(script.command) + "\n";
}

void FileLines(const std::vector<RemovalFile>& files, const char* verb, std::string* out) {
  for (const RemovalFile& file : files)
    *out += std::string("    ") + verb + " " + RemovalPrintable(PathToHost(file.name)) + "\n";
}

// Cuts at the last separator of either kind, so "/a/.backups/core-2.bak" gives "core-2.bak"; a
// path without one comes back whole.
std::string ArchiveName(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

void StepText(const RemovalStep& step, std::string* out) {
  *out += "  " + RemovalPrintable(Revisions(step));
  // A step with no archive simply ends its heading after the revisions.
  if (!step.archive.empty()) *out += ", from " + RemovalPrintable(ArchiveName(step.archive));
  *out += "\n";
  ScriptLines(step.pre_uninstall, out, "    ");
  // The trailing space pads "delete" to the width of "restore", so the file names line up.
  FileLines(step.remove, "delete ", out);
  FileLines(step.restore, "restore", out);
  ScriptLines(step.uninstall, out, "    ");
}

void PathsJson(JsonWriter* w, const std::vector<std::string>& paths) {
  JsonBeginArray(w);
  for (const std::string& path : paths) JsonString(w, PathToHost(path));
  JsonEndArray(w);
}

void EditJson(JsonWriter* w, const RemovalEdit& edit) {
  JsonBeginObject(w);
  JsonMemberString(w, "action", edit.kind == RemovalEdit::kDelete ? "delete" : "set");
  JsonMemberString(w, "key", RemovalEditKey(edit));
  // The value member is present for a deletion too, as null, so a script can tell it from a key
  // set to an empty string.
  JsonKey(w, "value");
  if (edit.kind == RemovalEdit::kSet) JsonString(w, edit.value);
  else JsonNull(w);
  JsonEndObject(w);
}

// A changed file's name below the installation, as the host writes it.
std::string LocalName(const RemoveTarget& target, const std::string& host_path) {
  RemovalName name;
  // The path is normalised only for the comparison; one that lies outside the installation is
  // returned as it was given.
  if (!RemovalPathBelow(target.places.install_dir, RemovalDirNormal(host_path), &name)) return host_path;
  return PathToHost(name.path);
}

}  // namespace

std::string RemovePlanText(const RemoveTarget& target) {
  const RemovalPlan& plan = target.plan;
  std::string out = "Taking " + RemovalPrintable(plan.patch) + " off " + RemovalPrintable(plan.product_name) + " in " +
                    target.host_install_dir + ":\n";
  for (const std::string& warning : target.warnings) out += "  Warning: " + RemovalPrintable(warning) + "\n";
  // Warnings are already out by now, since they matter either way; the problems then end the text,
  // and no steps are shown for a plan that can't run.
  if (!plan.possible) {
    for (const std::string& problem : plan.problems) out += "  Not possible: " + RemovalPrintable(problem) + "\n";
    return out;
  }
  if (plan.stop_product)
    out += "  The product is stopped first (service " + RemovalPrintable(plan.service_name) + ", lock " +
           RemovalPrintable(plan.lock_name) + ").\n";
  if (plan.steps.empty()) out += "  Nothing changes on disk, only the records.\n";
  for (const RemovalStep& step : plan.steps) StepText(step, &out);
  if (!plan.post_uninstall.empty()) out += "  Then:\n";
  ScriptLines(plan.post_uninstall, &out, "    ");
  for (const std::string& dir : plan.directories) {
    RemovalName name;
    // Directories below the installation are shown relative to it, others in full.
    std::string shown = RemovalPathBelow(target.places.install_dir, dir, &name) ? name.path : dir;
    out += "  Directory removed when empty: " + RemovalPrintable(PathToHost(shown)) + "\n";
  }
  for (const RemovalKept& kept : plan.kept)
    out += "  " + RemovalPrintable(kept.component) + " stays at revision " + std::to_string(kept.revision) +
           ": another patch uses it\n";
  // The manifest goes as a whole with the last patch, so its single edits are not listed here; the
  // JSON gives plan.edits regardless.
  if (plan.removes_product) {
    out += "  The last patch: the product's manifest and its catalog entry go.\n";
  } else {
    for (const RemovalEdit& edit : plan.edits)
      out += "  Manifest: " + std::string(edit.kind == RemovalEdit::kDelete ? "delete " : "set ") +
             RemovalPrintable(RemovalEditKey(edit)) + (edit.kind == RemovalEdit::kSet ? "=" + edit.value : "") + "\n";
  }
  for (const std::string& archive : target.prune)
    out += "  Backup archive deleted: " + RemovalPrintable(ArchiveName(archive)) + "\n";
  for (const std::string& path : target.local_changes)
    out += "  Changed since it was installed: " + RemovalPrintable(LocalName(target, path)) + " (kept as " +
           RemovalPrintable(LocalName(target, path)) + ".kelvane-local)\n";
  return out;
}

// Each JsonKey is paired with exactly one value, array or object, and a new member must keep that
// pairing. There is no early return: an impossible plan still yields the whole object, so readers
// should look at "possible" first.
std::string RemovePlanJson(const RemoveTarget& target) {
  const RemovalPlan& plan = target.plan;
  JsonWriter w;
  JsonBeginObject(&w);
  JsonKey(&w, "patch");
  JsonString(&w, plan.patch);
  JsonKey(&w, "product");
  JsonString(&w, plan.product_name);
  JsonKey(&w, "install_dir");
  JsonString(&w, target.host_install_dir);
  JsonKey(&w, "possible");
  JsonBool(&w, plan.possible);
  JsonKey(&w, "problems");
  JsonBeginArray(&w);
  for (const std::string& problem : plan.problems) JsonString(&w, problem);
  JsonEndArray(&w);
  JsonKey(&w, "warnings");
  JsonBeginArray(&w);
  for (const std::string& warning : target.warnings) JsonString(&w, warning);
  JsonEndArray(&w);
  JsonKey(&w, "stop_product");
  JsonBool(&w, plan.stop_product);
  JsonKey(&w, "service");
  JsonStringOrNull(&w, plan.service_name);
  JsonKey(&w, "lock");
  JsonStringOrNull(&w, plan.lock_name);
  JsonKey(&w, "removes_product");
  JsonBool(&w, plan.removes_product);
  JsonKey(&w, "steps");
  JsonBeginArray(&w);
  for (const RemovalStep& step : plan.steps) RemovalStepJson(&w, step);
  JsonEndArray(&w);
  JsonKey(&w, "post_uninstall");
  RemovalScriptsJson(&w, {&plan.post_uninstall});
  JsonKey(&w, "kept");
  JsonBeginArray(&w);
  for (const RemovalKept& kept : plan.kept) {
    JsonBeginObject(&w);
    JsonKey(&w, "component");
    JsonString(&w, kept.component);
    JsonKey(&w, "revision");
    JsonInt(&w, kept.revision);
    JsonKey(&w, "target");
    JsonInt(&w, kept.target);
    JsonEndObject(&w);
  }
  JsonEndArray(&w);
  JsonKey(&w, "directories");
  PathsJson(&w, plan.directories);
  JsonKey(&w, "manifest_edits");
  JsonBeginArray(&w);
  for (const RemovalEdit& edit : plan.edits) EditJson(&w, edit);
  JsonEndArray(&w);
  JsonKey(&w, "prune_backups");
  // These are full host paths, where the text shows only the archive names.
  PathsJson(&w, target.prune);
  JsonKey(&w, "locally_modified");
  JsonBeginArray(&w);
  // Unlike the archives above, these names are relative to the installation where they lie below
  // it.
  for (const std::string& path : target.local_changes) JsonString(&w, LocalName(target, path));
  JsonEndArray(&w);
  JsonEndObject(&w);
  return w.out + "\n";
}
