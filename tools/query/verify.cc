// kelvane-query verify: the installed files against the record of what runs
// installed (common/installed_files.h), one letter per difference as rpm -V
// shows them: S size, M mode, 5 digest; "missing" for a file that is gone.
#include <cstdio>
#include <map>

#include "common/installed_files.h"
#include "common/json_writer.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "query.h"

namespace {

// Compares the files on disk with the record of installed files and prints the differences as text
// or JSON. QueryVerify loads the product through QueryOne, Verify fills a Verification, Text or
// Json renders it, and the exit code sums it up. Verify first sets aside files reached through a
// linked folder, then measures the others in one batch whose results are matched to the record by
// index. A Drift is made into a result only for a file that differs, is missing or cannot be read,
// so files that agree leave no trace but the count.
struct Drift {
  InstalledFile expected;
  std::string path;  // host path
  bool missing = false;
  bool size = false, mode = false, digest = false;
  bool unreadable = false;  // the digest could not be taken
  std::string problem;      // why it counts as missing or unreadable
  InstalledFile found;
  // The three places are fixed: size and digest differing gives "S.5", mode alone ".M.". A digest
  // that could not be taken shows "?" in the third place, and "missing" replaces all three.
  std::string Codes() const {
    if (missing) return "missing";
    return std::string(size ? "S" : ".") + (mode ? "M" : ".") + (unreadable ? "?" : digest ? "5" : ".");
  }
};

// An empty drift list means agreement only when has_record is true. The recorded count includes
// the files that drifted.
struct Verification {
  std::string install_dir, manifest, record;  // host paths
  bool has_record = false;
  int recorded = 0;
  int unrecorded = 0;  // installed files of the manifest that the record lacks
  std::vector<Drift> drift;
};

// The first folder on the way to the name's file that is a link; "".
std::string LinkOnTheWay(const std::string& dir, const std::string& name) {
  std::vector<std::string> parents = PathParents(name);
  // Runs from the back of the list to the front. Testing before the decrement lets an unsigned
  // index stop at 0: two parents are visited as 1, then 0.
  for (size_t i = parents.size(); i-- > 0;)
    if (Plat().PathKindNoFollow(PathJoined(dir, parents[i]).c_str()) == kPathLink) return parents[i];
  return "";
}

bool Verify(const QueryProduct& product, Verification* v, std::string* problem) {
  const std::string& dir = product.places.install_dir;
  v->install_dir = PathToHost(dir);
  v->manifest = PathToHost(product.manifest_path);
  v->record = InstalledFilesPath(v->manifest);
  InstalledFiles record;
  // The only failure of Verify. Differences are results, not errors, and has_record tells the
  // renderers whether there was a record to compare with.
  if (!InstalledFilesRead(v->record, &record, &v->has_record, problem)) return false;
  v->recorded = static_cast<int>(record.files.size());
  for (const InstallationComponent& component : product.installation.components) {
    const InstallationRevision* revision = InstallationFindRevision(component, component.current_revision);
    if (!revision) continue;
    for (const InstallationFile& file : revision->files) {
      RemovalName name;
      // RemovalNameRead returns null for a usable name, so this counts files with a usable name
      // that the record does not hold. Refused names are not counted.
      if (!RemovalNameRead(file.destination, &name) && !record.Find(name.path)) ++v->unrecorded;
    }
  }
  std::vector<std::string> paths;
  // Points into record.files, which must not change while these pointers are in use. An entry is
  // pushed together with its path, so index i means the same file in both lists.
  std::vector<const InstalledFile*> entries;
  for (const auto& [key, entry] : record.files) {
    RemovalName name;
    RemovalNameRead(entry.name, &name);  // the record's reader took only such names
    std::string link = LinkOnTheWay(dir, name.path);
    // Decided before measuring, because opening the path would pass through the linked folder and
    // could measure a file that lies somewhere else.
    if (!link.empty()) {
      Drift d;
      d.expected = entry;
      d.path = PathToHost(PathJoined(dir, name.path));
      d.missing = true;
      d.problem = "it lies below " + PathToHost(PathJoined(dir, link)) + ", a link, which is not followed";
      v->drift.push_back(d);
      continue;
    }
    paths.push_back(PathToHost(PathJoined(dir, name.path)));
    entries.push_back(&entry);
  }
  std::vector<InstalledFile> found;
  std::vector<bool> ok, missing;
  std::vector<std::string> errors;
  // The whole batch is measured in one call; the results are read below by the index of their
  // path.
  InstalledFilesMeasure(paths, &found, &ok, &missing, &errors);
  for (size_t i = 0; i < paths.size(); ++i) {
    Drift d;
    d.expected = *entries[i];
    d.path = paths[i];
    d.found = found[i];
    if (!ok[i]) {
      // Something else in the file's place (a link is never followed) is
      // not the file that was installed.
      FileStatusInfo info;
      bool there = Plat().FileStatus(paths[i].c_str(), &info) == 0;
      // Missing covers three cases: the measuring said so, the status cannot be read, or something
      // other than a regular file is there. What remains is a regular file whose digest could not
      // be taken.
      d.missing = missing[i] || !there || info.kind != kFileKindRegular;
      d.unreadable = !d.missing;
      if (d.unreadable) {
        // Measuring failed, so size and mode come from the file's status and can still be
        // compared.
        d.found.size = info.size;
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type:
        // 0100644 becomes 0644, the form the comparison needs.
        d.found.mode = info.mode & 07777;
        d.size = info.size != d.expected.size;
        d.mode = d.found.mode != d.expected.mode;
      }
      // A file that is simply gone needs no reason beyond its code.
      if (!missing[i]) d.problem = errors[i];
      // Added even if size and mode agree, since contents that could not be read are not known to
      // match; the code is then "..?".
      v->drift.push_back(d);
      continue;
    }
    d.size = found[i].size != d.expected.size;
    d.mode = found[i].mode != d.expected.mode;
    d.digest = found[i].sha256 != d.expected.sha256;
    if (d.size || d.mode || d.digest) v->drift.push_back(d);
  }
  return true;
}

std::string Text(const QueryProduct& product, const Verification& v) {
  std::string text;
  if (!v.has_record)
    return "No record of the installed files of " + product.installation.long_name + " in " + v.install_dir +
           ": it was installed before files were recorded; its next run records the files it writes.\n";
  for (const Drift& d : v.drift) {
    char line[64];
    // Codes are padded to 8 characters and a space, which fits "missing" and lines the names up.
    snprintf(line, sizeof line, "%-8s ", d.Codes().c_str());
    text += line + RemovalPrintable(d.expected.name) + "  (" + RemovalPrintable(d.expected.component) + " " +
            std::to_string(d.expected.revision) + ", " + RemovalPrintable(d.expected.patch) + ")" +
            (d.problem.empty() ? "" : ": " + RemovalPrintable(d.problem)) + "\n";
  }
  // With 10 files and one drift this reads "10 files recorded, 1 differs"; with two drifts, "2
  // differ".
  text += product.installation.long_name + " in " + v.install_dir + ": " + std::to_string(v.recorded) +
          (v.recorded == 1 ? " file" : " files") + " recorded, " +
          (v.drift.empty() ? std::string("none differs") : std::to_string(v.drift.size()) + " differ" +
                                                               (v.drift.size() == 1 ? "s" : ""));
  if (v.unrecorded > 0)
    text += "; " + std::to_string(v.unrecorded) + " installed " + (v.unrecorded == 1 ? "file has" : "files have") +
            " no record (installed before files were recorded)";
  return text + "\n";
}

void JsonFacts(JsonWriter* w, const InstalledFile& f) {
  JsonBeginObject(w);
  JsonMemberString(w, "sha256", f.sha256);
  JsonMemberInt(w, "size", f.size);
  char mode[16];
  // JSON has no octal numbers, so the mode is a string of at least four octal digits: the value
  // 420 is written as "0644".
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
  JsonMemberString(w, "mode", mode);
  JsonEndObject(w);
}

std::string Json(const QueryProduct& product, const Verification& v) {
  JsonWriter writer;
  JsonWriter* w = &writer;
  JsonBeginObject(w);
  JsonMemberString(w, "product", product.installation.long_name);
  JsonMemberString(w, "install_dir", v.install_dir);
  JsonMemberString(w, "manifest", v.manifest);
  JsonMemberStringOrNull(w, "record", v.has_record ? v.record : std::string());
  JsonKey(w, "recorded");
  // Null says that nothing was compared; 0 would claim a record without files. The drift count
  // follows the same rule.
  if (v.has_record) JsonInt(w, v.recorded);
  else JsonNull(w);
  JsonMemberInt(w, "unrecorded", v.unrecorded);
  JsonKey(w, "drift");
  if (v.has_record) JsonInt(w, static_cast<int64_t>(v.drift.size()));
  else JsonNull(w);
  JsonKey(w, "files");
  JsonBeginArray(w);
  for (const Drift& d : v.drift) {
    JsonBeginObject(w);
    JsonMemberString(w, "name", d.expected.name);
    JsonMemberString(w, "path", d.path);
    JsonMemberString(w, "codes", d.Codes());
    JsonMemberBool(w, "missing", d.missing);
    JsonMemberBool(w, "size_differs", d.size);
    JsonMemberBool(w, "mode_differs", d.mode);
    JsonKey(w, "digest_differs");
    // Without a digest from disk there is nothing to compare, so the answer is null, not false.
    if (d.missing || d.unreadable) JsonNull(w);
    else JsonBool(w, d.digest);
    JsonMemberString(w, "patch", d.expected.patch);
    JsonMemberString(w, "component", d.expected.component);
    JsonMemberInt(w, "revision", d.expected.revision);
    JsonKey(w, "expected");
    JsonFacts(w, d.expected);
    JsonKey(w, "found");
    if (d.missing) {
      JsonNull(w);
    } else {
      // Works on a copy so that the digest of an unreadable file can be emptied and written as
      // null. JsonFacts writes its digest as a plain string, which is why the members are spelled
      // out here.
      InstalledFile found = d.found;
      if (d.unreadable) found.sha256.clear();
      JsonBeginObject(w);
      JsonMemberStringOrNull(w, "sha256", found.sha256);
      JsonMemberInt(w, "size", found.size);
      char mode[16];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found.mode));
      JsonMemberString(w, "mode", mode);
      JsonEndObject(w);
    }
    JsonMemberStringOrNull(w, "problem", d.problem);
    JsonEndObject(w);
  }
  JsonEndArray(w);
  JsonEndObject(w);
  return writer.out + "\n";
}

}  // namespace

int QueryVerify(const std::string& target, bool json) {
  QueryProduct product;
  std::string problem;
  Verification v;
  // Verify runs only if the product was loaded, and both put their reason in the same problem
  // string.
  if (!QueryOne(target, &product, &problem) || !Verify(product, &v, &problem)) {
    // Errors go to stderr, so a caller reading JSON from stdout gets either a document or nothing.
    fprintf(stderr, "kelvane-query: %s\n", RemovalPrintable(problem).c_str());
    return kExitUndone;
  }
  fputs((json ? Json(product, v) : Text(product, v)).c_str(), stdout);
  // The report is printed before this, so a missing record is explained as well as signalled by
  // the exit code.
  if (!v.has_record) return kExitNothingToDo;
  // Only drift leads to the warning code; unrecorded files are reported but do not change it.
  return v.drift.empty() ? kExitSucceeded : kExitWarnings;
}
