// kelvane-query's report for people: one block per product.
#include <algorithm>
#include <cstdio>

#include "platform/path.h"
#include "query.h"

namespace {

// Renders the collected report as plain text. QueryText writes one block per product by calling
// the section functions in a fixed order, and each appends to the same output string. Names, paths
// and problems go through RemovalPrintable on the way out, and column widths are measured on that
// printable form so that the columns agree with what is shown. QueryFilesText uses the same
// helpers to list the files of one component.
std::string P(const std::string& text) { return RemovalPrintable(text); }
std::string Path(const std::string& path) { return P(PathToHost(path)); }
std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : P(text); }

// Only 1 takes the singular: 0 gives "0 files" and 1 gives "1 file".
std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Names padded to one column.
size_t Width(const std::vector<std::string>& names) {
  size_t width = 0;
  // Measured after P, since the printable form can differ in length from the raw name. An empty
  // list gives 0.
  for (const std::string& name : names) width = std::max(width, P(name).size());
  return width;
}

// Callers pass the raw text, because P is applied here. Text longer than the width is kept whole,
// not cut.
std::string Padded(const std::string& text, size_t width) {
  std::string out = P(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void Field(std::string* out, const char* label, const std::string& value) {
  char line[64];
  // Two spaces and a 24-character label column, so values start after 26 characters; "Version"
  // gets 17 spaces of padding. Only the label goes through the fixed buffer, so a value can be of
  // any length.
  snprintf(line, sizeof line, "  %-24s", label);
  *out += line + value + "\n";
}

void Product(const QueryProduct& product, std::string* out) {
  const Installation& in = product.installation;
  *out += OrNone(in.long_name) + "\n";
  Field(out, "Version", OrNone(in.version));
  Field(out, "Base", OrNone(in.base));
  Field(out, "Installation directory", Path(product.places.install_dir));
  // An empty backup directory is the mark that no archives were looked up; Archives tests for the
  // same thing.
  Field(out, "Backup directory", product.places.backup_dir.empty() ? "(not read)" : Path(product.places.backup_dir));
  Field(out, "Manifest", Path(product.manifest_path));
  Field(out, "Service", OrNone(in.service_name));
  Field(out, "Lock", OrNone(in.lock_name));
  for (const std::string& warning : product.warnings) *out += "  Warning: " + P(warning) + "\n";
}

void Patches(const QueryProduct& product, std::string* out) {
  const Installation& in = product.installation;
  *out += "\n  Patches\n";
  if (in.patches.empty()) *out += "    (none)\n";
  std::vector<std::string> names;
  for (const InstallationPatch& patch : in.patches) names.push_back(patch.name);
  // The width needs every name, so the names are gathered in a pass of their own before the first
  // line is written.
  size_t width = Width(names);
  for (const InstallationPatch& patch : in.patches) {
    std::string uses;
    // Gives a list such as "core 3, ui 2", each component with the revision that the patch uses.
    for (const InstallationUse& use : patch.uses)
      uses += (uses.empty() ? "" : ", ") + P(use.component) + " " + std::to_string(use.revision);
    *out += "    " + Padded(patch.name, width) + "  " + (uses.empty() ? "uses no components" : uses) + "\n";
  }
}

void Components(const QueryProduct& product, std::string* out) {
  const Installation& in = product.installation;
  *out += "\n  Components\n";
  if (in.components.empty()) *out += "    (none)\n";
  std::vector<std::string> names;
  for (const InstallationComponent& component : in.components) names.push_back(component.name);
  size_t width = Width(names);
  for (const InstallationComponent& component : in.components) {
    *out += "    " + Padded(component.name, width) + "  revision " + std::to_string(component.current_revision) +
            " installed\n";
    // Revision lines leave the name column blank, so they stand under the installed revision. A
    // revision without a file record says so, which is different from a record that lists 0 files.
    for (const InstallationRevision& revision : component.revisions) {
      *out += "    " + std::string(width, ' ') + "  revision " + std::to_string(revision.revision) + ": used by " +
              Count(revision.ref_count, "patch", "patches") + ", " +
              (revision.has_file_record ? Count(revision.files.size(), "file", "files") : "no file record") + "\n";
    }
  }
}

void Archives(const QueryProduct& product, std::string* out) {
  *out += "\n  Backup archives\n";
  if (product.places.backup_dir.empty()) {
    *out += "    (not read)\n";
    // Returning here keeps "(none)" for the case where archives were looked for and not found.
    return;
  }
  if (product.archives.empty()) *out += "    (none)\n";
  std::vector<std::string> names;
  for (const BackupArchive& archive : product.archives) names.push_back(archive.name);
  size_t width = Width(names);
  for (const BackupArchive& archive : product.archives) {
    std::string state = archive.verifies ? Count(archive.entries.size(), "entry", "entries") + ", verifies"
                                         : "does not verify: " + P(archive.problem);
    *out += "    " + Padded(archive.name, width) + "  " + state + "\n";
  }
}

// Adds up the file counts over all steps. One step taking core from 3 to 2, with 4 files to
// restore and 1 to remove, reads "core 3 -> 2; 4 files restored, 1 deleted".
std::string Summary(const RemovalPlan& plan) {
  std::string text;
  size_t restored = 0, deleted = 0;
  for (const RemovalStep& step : plan.steps) {
    text += (text.empty() ? "" : ", ") + P(step.component) + " " + std::to_string(step.from_revision) + " -> " +
            std::to_string(step.to_revision);
    restored += step.restore.size();
    deleted += step.remove.size();
  }
  // Without steps there is no list or file count to show, so a whole sentence is returned instead.
  if (plan.steps.empty()) return plan.removes_product ? "nothing changes on disk; the product goes"
                                                      : "nothing changes on disk, only the records";
  text += "; " + Count(restored, "file", "files") + " restored, " + std::to_string(deleted) + " deleted";
  if (plan.stop_product) text += "; the product is stopped";
  if (plan.removes_product) text += "; the product goes";
  return text;
}

void Plans(const QueryProduct& product, std::string* out) {
  *out += "\n  Taking patches off\n";
  if (product.plans.empty()) *out += "    (no patches)\n";
  std::vector<std::string> names;
  for (const RemovalPlan& plan : product.plans) names.push_back(plan.patch);
  size_t width = Width(names);
  for (const RemovalPlan& plan : product.plans) {
    *out += "    " + Padded(plan.patch, width) + "  ";
    // The plan's problems are printed only when it is not possible, so whoever sets possible to
    // false should also give a problem.
    if (plan.possible) {
      *out += "can be taken off now: " + Summary(plan) + "\n";
      continue;
    }
    *out += "cannot be taken off now:\n";
    // Problems are indented two columns deeper than the sentence above them: the name column is
    // followed by four spaces here and by two there.
    for (const std::string& problem : plan.problems) *out += "    " + std::string(width, ' ') + "    " + P(problem) + "\n";
  }
}

}  // namespace

std::string QueryText(const QueryReport& report) {
  std::string out;
  // Failures are tested too, because a catalog whose products all failed to read is not an empty
  // one.
  if (report.products.empty() && report.failures.empty())
    out += "No products are recorded in the catalog " + Path(report.catalog) + ".\n";
  for (size_t i = 0; i < report.products.size(); ++i) {
    // The blank line goes between blocks, so the output does not start with one.
    if (i > 0) out += "\n";
    Product(report.products[i], &out);
    Patches(report.products[i], &out);
    Components(report.products[i], &out);
    Archives(report.products[i], &out);
    Plans(report.products[i], &out);
  }
  // Runs are listed whether or not any product was, since a first installation that died may be in
  // no catalog.
  if (!report.runs.empty()) out += "\nUnfinished runs (records beside the catalog)\n";
  for (const QueryRun& run : report.runs)
    out += "  " + Path(run.install_dir) + "  " + P(run.tool) + ": finish it: kelvane-frontend --recover " +
           Path(run.install_dir) + "\n";
  return out;
}

std::string QueryFilesText(const QueryProduct& product, const std::string& component, int revision,
                           const std::vector<QueryFile>& files) {
  std::string out = P(component) + " revision " + std::to_string(revision) + " of " +
                    OrNone(product.installation.long_name) + " in " + Path(product.places.install_dir) + ": " +
                    Count(files.size(), "file", "files") + "\n";
  std::vector<std::string> names;
  // The column holds the destination as the manifest has it; the full host path follows it.
  for (const QueryFile& file : files) names.push_back(file.destination);
  size_t width = Width(names);
  for (const QueryFile& file : files) {
    out += "  " + Padded(file.destination, width) + "  ";
    // The problem is worded to follow "it", and path is empty in that case.
    out += file.problem.empty() ? Path(file.path) : "not read: it " + P(file.problem);
    // The package name is added only where it tells the reader something the destination does not.
    if (file.source != file.destination) out += "  (package file " + P(file.source) + ")";
    out += "\n";
  }
  return out;
}
