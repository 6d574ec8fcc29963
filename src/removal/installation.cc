/*
 * Turns a loaded manifest into plain records and answers lookups on them. InstallationLoadManifest
 * has to fill the hive before InstallationRead walks it, section by section, through the Read
 * helpers above. Sections are searched by comparing whole child names, and missing sections or
 * values become empty lists, empty strings or 0 instead of errors. The strings are copied, so the
 * records can outlive the hive. The Find functions scan those records in order and return pointers
 * into them.
 */
#include "removal/installation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "layout/layout.h"
#include "platform/platform.h"

namespace {

// A whole number as HiveGetInt reads it: blanks, a sign and digits, then
// anything; fallback when there are no digits or the number is beyond int.
int ReadInt(const char* text, int fallback) {
  if (!text) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left from earlier
  // would make a good number look out of range.
  errno = 0;
  long value = strtol(text, &end, 10);
  // "3x" gives 3, while "x" leaves end at text and gives the fallback. The INT_MAX and INT_MIN
  // tests matter where long is wider than int.
  if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) return fallback;
  return static_cast<int>(value);
}

// A revision section's name as kelvane reads it (strtol, clamped to int).
int RevisionOfName(const char* name) {
  // A name without digits gives 0, and an overflowing one gives LONG_MAX or LONG_MIN, which is
  // then clamped.
  long value = strtol(name, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Finds the first child of base with exactly this name; a null base means the top level of the
// hive. The loop is left by break, not by return, so that HiveIterEnd runs on both outcomes.
HiveNode* Child(Hive hive, HiveSection base, const char* name) {
  HiveIter it;
  HiveIterBegin(&it, base ? base : hive);
  HiveNode* found = nullptr;
  while (HiveNode* node = HiveIterNext(&it)) {
    if (strcmp(HiveNodeName(node), name) == 0) {
      found = node;
      break;
    }
  }
  HiveIterEnd(&it);
  return found;
}

HiveSection ChildSection(Hive hive, HiveSection base, const char* name) {
  // Child would take a null base for the top level, so without this test a missing parent section
  // would turn into a search of the whole hive's first level.
  HiveNode* node = base ? Child(hive, base, name) : nullptr;
  return node && node->kind == HiveKindSection ? node->children : nullptr;
}

const char* ChildValue(Hive hive, HiveSection base, const char* name) {
  HiveNode* node = base ? Child(hive, base, name) : nullptr;
  return node ? HiveNodeValue(node) : nullptr;
}

std::string ProductValue(Hive manifest, const char* key) {
  const char* value = HiveGetString(manifest, nullptr, "%s", key);
  return value ? value : "";
}

// A use whose value has no number is still listed, with revision 0, which InstallationUseOf
// reports just as it does a component that is not listed.
std::vector<InstallationUse> ReadUses(Hive manifest, HiveSection patch) {
  std::vector<InstallationUse> uses;
  HiveSection section = ChildSection(manifest, patch, kPatchUsesName);
  if (!section) return uses;
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind == HiveKindValue) uses.push_back({HiveNodeName(node), ReadInt(HiveNodeValue(node), 0)});
  }
  HiveIterEnd(&it);
  return uses;
}

std::vector<InstallationPatch> ReadPatches(Hive manifest) {
  std::vector<InstallationPatch> patches;
  HiveSection section = HiveFindSection(manifest, nullptr, "%s", kManifestPatches);
  if (!section) return patches;
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    // A patch without a uses section is kept, with an empty list.
    if (node->kind == HiveKindSection) patches.push_back({HiveNodeName(node), ReadUses(manifest, node->children)});
  }
  HiveIterEnd(&it);
  return patches;
}

std::vector<InstallationFile> ReadFiles(HiveSection files) {
  std::vector<InstallationFile> out;
  HiveIter it;
  HiveIterBegin(&it, files);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindValue) continue;
    const char* destination = HiveNodeValue(node);
    // An empty destination stands for the file's own name: "readme=" is recorded as readme to
    // readme.
    out.push_back({HiveNodeName(node), *destination ? destination : HiveNodeName(node)});
  }
  HiveIterEnd(&it);
  return out;
}

// Only sections named as kelvane names them ("%d") are revision records;
// kelvane reads and counts no others.
std::vector<InstallationRevision> ReadRevisions(Hive manifest, HiveSection component, int* highest) {
  std::vector<InstallationRevision> revisions;
  *highest = 0;
  HiveSection section = ChildSection(manifest, component, kComponentRevisionsName);
  if (!section) return revisions;
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindSection) continue;
    int revision = RevisionOfName(HiveNodeName(node));
    // This comes before the name test on purpose: a section named 07 raises the highest revision
    // to 7 although it gets no record. Negative revisions never lower it below 0.
    if (revision > *highest) *highest = revision;
    // The number is written back and compared with the name: "3" matches, but "07" comes back as
    // "7" and is skipped, as is a name that was clamped to the int range.
    if (std::to_string(revision) != HiveNodeName(node)) continue;
    HiveSection files = ChildSection(manifest, node->children, kRevisionFilesName);
    int ref_count = ReadInt(ChildValue(manifest, node->children, kRevisionRefCountName), 0);
    // The flag keeps a revision without a files section apart from one whose section lists no
    // files, since both have an empty vector.
    revisions.push_back({revision, ref_count, files != nullptr, files ? ReadFiles(files) : std::vector<InstallationFile>()});
  }
  HiveIterEnd(&it);
  std::sort(revisions.begin(), revisions.end(),
            [](const InstallationRevision& a, const InstallationRevision& b) { return a.revision < b.revision; });
  return revisions;
}

std::vector<InstallationScript> ReadScripts(Hive manifest, HiveSection component, const char* kind) {
  std::vector<InstallationScript> scripts;
  HiveSection section = ChildSection(manifest, component, kind);
  if (!section) return scripts;
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind == HiveKindValue) scripts.push_back({HiveNodeName(node), HiveNodeValue(node)});
  }
  HiveIterEnd(&it);
  // Swapping the arguments turns "runs after" into the strict "comes before" that the sort needs.
  // Entries with equal names keep the manifest's order, because the sort is stable.
  std::stable_sort(scripts.begin(), scripts.end(), [](const InstallationScript& a, const InstallationScript& b) {
    return InstallationScriptAfter(b.entry, a.entry);
  });
  return scripts;
}

InstallationComponent ReadComponent(Hive manifest, const char* name, HiveSection section) {
  InstallationComponent component;
  component.name = name;
  int highest = 0;
  // The revisions are read first because the fallback for the current revision needs the highest
  // one found.
  component.revisions = ReadRevisions(manifest, section, &highest);
  // CurrentRevision when set and not 0, else the highest revision section.
  int current = ReadInt(ChildValue(manifest, section, kComponentCurrentRevisionName), 0);
  // With CurrentRevision=0 and sections 3 and 07, the result is 7, a revision
  // InstallationFindRevision has no record of. With no revision sections either, it is 0.
  component.current_revision = current != 0 ? current : highest;
  component.pre_uninstall = ReadScripts(manifest, section, kScriptPreUninstall);
  component.uninstall = ReadScripts(manifest, section, kScriptUninstall);
  component.post_uninstall = ReadScripts(manifest, section, kScriptPostUninstall);
  return component;
}

std::vector<InstallationComponent> ReadComponents(Hive manifest) {
  std::vector<InstallationComponent> components;
  HiveSection section = HiveFindSection(manifest, nullptr, "%s", kManifestComponents);
  if (!section) return components;
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind == HiveKindSection) components.push_back(ReadComponent(manifest, HiveNodeName(node), node->children));
  }
  HiveIterEnd(&it);
  return components;
}

}  // namespace

int InstallationLoadManifest(Hive manifest, const char* path, int* includes_skipped) {
  if (Plat().PathKindNoFollow(path) == kPathLink) {
    *includes_skipped = 0;
    // Nothing was opened here, so errno is set by hand to let the caller tell a link from another
    // failure to open.
    errno = ELOOP;
    return -1;
  }
  return HiveLoadWithoutIncludes(manifest, path, includes_skipped);
}

// Every field of out is assigned, so whatever it held before is replaced.
void InstallationRead(Hive manifest, Installation* out) {
  out->long_name = ProductValue(manifest, kManifestLongName);
  out->version = ProductValue(manifest, kManifestVersion);
  out->base = ProductValue(manifest, kManifestBase);
  out->install_dir = ProductValue(manifest, kManifestInstallDir);
  out->backup_dir = ProductValue(manifest, kManifestBackupDir);
  out->service_name = ProductValue(manifest, kManifestServiceName);
  out->lock_name = ProductValue(manifest, kManifestLockName);
  out->patches = ReadPatches(manifest);
  out->components = ReadComponents(manifest);
}

// The pointer leads into installation.patches and is good only while that vector is neither
// changed nor destroyed. If a name occurs twice, the first patch is returned.
const InstallationPatch* InstallationFindPatch(const Installation& installation, const std::string& name) {
  for (const InstallationPatch& patch : installation.patches)
    if (patch.name == name) return &patch;
  return nullptr;
}

const InstallationComponent* InstallationFindComponent(const Installation& installation, const std::string& name) {
  for (const InstallationComponent& component : installation.components)
    if (component.name == name) return &component;
  return nullptr;
}

const InstallationRevision* InstallationFindRevision(const InstallationComponent& component, int revision) {
  for (const InstallationRevision& record : component.revisions)
    if (record.revision == revision) return &record;
  return nullptr;
}

int InstallationUseOf(const InstallationPatch& patch, const std::string& component) {
  for (const InstallationUse& use : patch.uses)
    if (use.component == component) return use.revision;
  return 0;
}

// Length decides before content, so "10" runs after "9". Equal names give false in both
// directions, which the sort in ReadScripts relies on.
bool InstallationScriptAfter(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes from 0x80 up count as negative whatever the platform's plain char is: 0xe9 is -23 and
    // so sorts before "1", which is 49.
    signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
    if (x != y) return x > y;
  }
  return false;
}
