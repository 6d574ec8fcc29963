// kelvane-query --json: the report as one document, in the shape that
// docs/query.md gives.
#include "common/json_writer.h"
#include "common/removal_json.h"
#include "platform/path.h"
#include "query.h"

namespace {

// Writes the bare array, so the caller must have written a key first, as Plan does for "problems".
void Strings(JsonWriter* w, const std::vector<std::string>& texts) {
  JsonBeginArray(w);
  for (const std::string& text : texts) JsonString(w, text);
  JsonEndArray(w);
}

// The key and its value go out as a pair, so this and the helpers like it may be called only while
// an object is open. The text is written as a string even when it is empty.
void Member(JsonWriter* w, const char* key, const std::string& text) {
  JsonKey(w, key);
  JsonString(w, text);
}

// For texts that may be absent; JsonStringOrNull decides between a string and null, so the key
// itself stays in the document either way.
void MemberOrNull(JsonWriter* w, const char* key, const std::string& text) {
  JsonKey(w, key);
  JsonStringOrNull(w, text);
}

// Takes int64_t so that plain int revisions and file counts go through one helper; the size_t
// counts are cast at the call.
void MemberInt(JsonWriter* w, const char* key, int64_t value) {
  JsonKey(w, key);
  JsonInt(w, value);
}

void MemberBool(JsonWriter* w, const char* key, bool value) {
  JsonKey(w, key);
  JsonBool(w, value);
}

// The lists are passed by pointer, so several can be written under one key without copying their
// scripts. They need to live only as long as the call.
void Scripts(JsonWriter* w, const char* key, const std::vector<const std::vector<RemovalScript>*>& lists) {
  JsonKey(w, key);
  RemovalScriptsJson(w, lists);
}

// Writes its own "removal" key, so it must be called inside the patch's open object. The same
// members appear whether or not the removal is possible; when it is not, readers should look at
// "possible" and "problems" before they use the steps.
void Plan(JsonWriter* w, const RemovalPlan& plan) {
  JsonKey(w, "removal");
  JsonBeginObject(w);
  MemberBool(w, "possible", plan.possible);
  JsonKey(w, "problems");
  Strings(w, plan.problems);
  MemberBool(w, "stop_product", plan.stop_product);
  MemberBool(w, "removes_product", plan.removes_product);
  JsonKey(w, "components");
  JsonBeginArray(w);
  for (const RemovalStep& step : plan.steps) RemovalStepJson(w, step);
  JsonEndArray(w);
  JsonKey(w, "unchanged");
  JsonBeginArray(w);
  // Components the removal leaves alone are written out here member by member, while the steps
  // above go through the shared RemovalStepJson.
  for (const RemovalKept& kept : plan.kept) {
    JsonBeginObject(w);
    Member(w, "component", kept.component);
    MemberInt(w, "revision", kept.revision);
    MemberInt(w, "target", kept.target);
    JsonEndObject(w);
  }
  JsonEndArray(w);
  // A list of one: the address of the plan's own vector, which outlives the call.
  Scripts(w, "post_uninstall", {&plan.post_uninstall});
  JsonKey(w, "directories");
  JsonBeginArray(w);
  // Not passed to Strings, because each directory has to be converted to a host path first.
  for (const std::string& dir : plan.directories) JsonString(w, PathToHost(dir));
  JsonEndArray(w);
  JsonEndObject(w);
}

void Patches(JsonWriter* w, const QueryProduct& product) {
  JsonKey(w, "patches");
  JsonBeginArray(w);
  // The index ties two parallel vectors together: plans[i] is the removal plan of patches[i].
  // Whoever fills the product must keep both in the same order and give each patch a plan, as the
  // lookup below does no bounds check.
  for (size_t i = 0; i < product.installation.patches.size(); ++i) {
    const InstallationPatch& patch = product.installation.patches[i];
    JsonBeginObject(w);
    Member(w, "name", patch.name);
    JsonKey(w, "uses");
    JsonBeginArray(w);
    for (const InstallationUse& use : patch.uses) {
      JsonBeginObject(w);
      Member(w, "component", use.component);
      MemberInt(w, "revision", use.revision);
      JsonEndObject(w);
    }
    JsonEndArray(w);
    Plan(w, product.plans[i]);
    JsonEndObject(w);
  }
  JsonEndArray(w);
}

void Components(JsonWriter* w, const QueryProduct& product) {
  JsonKey(w, "components");
  JsonBeginArray(w);
  for (const InstallationComponent& component : product.installation.components) {
    JsonBeginObject(w);
    Member(w, "name", component.name);
    MemberInt(w, "current_revision", component.current_revision);
    JsonKey(w, "revisions");
    JsonBeginArray(w);
    for (const InstallationRevision& revision : component.revisions) {
      JsonBeginObject(w);
      MemberInt(w, "revision", revision.revision);
      MemberInt(w, "ref_count", revision.ref_count);
      // A count here, not a list: a revision with 12 files gives "files": 12. In the document of
      // QueryFilesJson the same key holds an array.
      MemberInt(w, "files", static_cast<int64_t>(revision.files.size()));
      MemberBool(w, "file_record", revision.has_file_record);
      JsonEndObject(w);
    }
    JsonEndArray(w);
    JsonEndObject(w);
  }
  JsonEndArray(w);
}

void Archives(JsonWriter* w, const QueryProduct& product) {
  JsonKey(w, "archives");
  JsonBeginArray(w);
  for (const BackupArchive& archive : product.archives) {
    JsonBeginObject(w);
    Member(w, "name", archive.name);
    Member(w, "component", archive.component);
    MemberInt(w, "revision", archive.revision);
    Member(w, "path", PathToHost(archive.path));
    // Only the number of entries is reported, not their names.
    MemberInt(w, "entries", static_cast<int64_t>(archive.entries.size()));
    MemberBool(w, "verifies", archive.verifies);
    MemberOrNull(w, "problem", archive.problem);
    JsonEndObject(w);
  }
  JsonEndArray(w);
}

// Writes an element of the "products" array, hence an object without a key. Paths pass through
// PathToHost on their way out, while names, the version and the base are written as they are.
void Product(JsonWriter* w, const QueryProduct& product) {
  const Installation& in = product.installation;
  JsonBeginObject(w);
  Member(w, "name", in.long_name);
  MemberOrNull(w, "catalog_name", product.catalog_name);
  Member(w, "version", in.version);
  Member(w, "base", in.base);
  Member(w, "install_dir", PathToHost(product.places.install_dir));
  // Comes from the installation's own data, whereas "install_dir" above comes from the places
  // found for the product. Both are written, so a reader can see when they differ.
  MemberOrNull(w, "recorded_install_dir", PathToHost(in.install_dir));
  MemberOrNull(w, "backup_dir", PathToHost(product.places.backup_dir));
  Member(w, "manifest", PathToHost(product.manifest_path));
  MemberOrNull(w, "service", in.service_name);
  MemberOrNull(w, "lock", in.lock_name);
  JsonKey(w, "warnings");
  Strings(w, product.warnings);
  MemberOrNull(w, "unfinished", product.unfinished);
  Patches(w, product);
  Components(w, product);
  Archives(w, product);
  JsonEndObject(w);
}

}  // namespace

// The three arrays are written even when they have no elements, so an empty report still has
// "products", "unfinished_runs" and "errors". Failures have an array of their own, which lets the
// products that could be read appear beside them.
std::string QueryJson(const QueryReport& report) {
  JsonWriter w;
  JsonBeginObject(&w);
  MemberOrNull(&w, "catalog", PathToHost(report.catalog));
  JsonKey(&w, "products");
  JsonBeginArray(&w);
  for (const QueryProduct& product : report.products) Product(&w, product);
  JsonEndArray(&w);
  JsonKey(&w, "unfinished_runs");
  JsonBeginArray(&w);
  for (const QueryRun& run : report.runs) {
    JsonBeginObject(&w);
    Member(&w, "install_dir", PathToHost(run.install_dir));
    Member(&w, "tool", run.tool);
    JsonEndObject(&w);
  }
  JsonEndArray(&w);
  JsonKey(&w, "errors");
  JsonBeginArray(&w);
  for (const QueryFailure& failure : report.failures) {
    JsonBeginObject(&w);
    MemberOrNull(&w, "product", failure.product);
    Member(&w, "manifest", PathToHost(failure.manifest));
    Member(&w, "problem", failure.problem);
    JsonEndObject(&w);
  }
  JsonEndArray(&w);
  JsonEndObject(&w);
  return w.out;
}

// A separate document, not a part of the one from QueryJson. The component, the revision and the
// files are written as given, without a check that they belong to the product, so the caller must
// pass a matching set.
std::string QueryFilesJson(const QueryProduct& product, const std::string& component, int revision,
                           const std::vector<QueryFile>& files) {
  JsonWriter w;
  JsonBeginObject(&w);
  Member(&w, "product", product.installation.long_name);
  Member(&w, "install_dir", PathToHost(product.places.install_dir));
  Member(&w, "component", component);
  MemberInt(&w, "revision", revision);
  JsonKey(&w, "files");
  JsonBeginArray(&w);
  for (const QueryFile& file : files) {
    JsonBeginObject(&w);
    Member(&w, "name", file.destination);
    Member(&w, "source", file.source);
    MemberOrNull(&w, "path", PathToHost(file.path));
    // Each file has its own problem, so one bad file does not keep the others out of the list.
    MemberOrNull(&w, "problem", file.problem);
    JsonEndObject(&w);
  }
  JsonEndArray(&w);
  JsonEndObject(&w);
  return w.out;
}
