/*
 * Keeps the manifest's account of which patch uses which component revision.
 * RegisterComponentRevision raises CurrentRevision if needed, notes the use under the patch and
 * adds one to the revision's RefCount. RegisterDependencies does the same for installed components
 * that the patch requires but does not carry; carried ones it takes as registered already, so it
 * belongs after their registration.
 */
#include "patch/registration.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "patch/checks.h"
#include "layout/layout.h"

namespace {

// Sets Uses/{component} in the patch's record. A manifest that holds a value
// where /Patches, the patch's record or its Uses section belongs cannot take
// the record; that is logged and the value is left as it is.
void RecordUse(Hive manifest, const char* component, int revision, const char* patch) {
  HiveSection patches = HiveMakeSection(manifest, nullptr, "%s", kManifestPatches);
  HiveSection record = patches ? HiveMakeChildSection(manifest, patches, "%s", patch) : nullptr;
  if (record) {
    HiveSetInt(manifest, record, revision, kPatchUses, component);
    // The value is read back and compared as text, since a value or section in the way shows only
    // there. Sixteen bytes hold any 32-bit int: -2147483648 takes 12 with its terminator.
    char expected[16];
    snprintf(expected, sizeof expected, "%d", revision);
    const char* stored = HiveGetString(manifest, record, kPatchUses, component);
    if (stored && strcmp(stored, expected) == 0) return;
  }
  LogMessage("Warning: the use of %s-%d by %s is not recorded: a value stands in its place under %s in the "
             "manifest and is left as it is.\n",
             component, revision, patch, kManifestPatches);
}

}  // namespace

void RegisterComponentRevision(Hive manifest, const char* component, int revision, const char* patch) {
  LogMessage("Registering %s-%d for %s\n", component, revision, patch);
  // Must come before RefCount creates the revision's section: without a CurrentRevision the
  // installed one is taken from those sections, and the new section would already count.
  if (InstalledRevision(manifest, component) < revision) {
    HiveSetInt(manifest, nullptr, revision, kManifestCurrentRevision, component);
  }
  HiveSection revisions = HiveMakeSection(manifest, nullptr, kManifestRevisions, component);
  RecordUse(manifest, component, revision, patch);
  if (revisions) {
    // A missing or unreadable count starts from 0. At INT_MAX it stays put, as one more would
    // overflow.
    int count = HiveGetInt(manifest, revisions, 0, kRevisionRefCount, revision);
    if (count < INT_MAX) ++count;
    HiveSetInt(manifest, revisions, count, kRevisionRefCount, revision);
  }
}

void RegisterDependencies(Hive spec, Hive manifest, const char* patch) {
  LogMessage("Registering dependencies...\n");
  int count = 0;
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (components) {
    HiveIter it;
    HiveIterBegin(&it, components);
    while (HiveNode* node = HiveIterNext(&it)) {
      const char* component = HiveNodeName(node);
      HiveSection requirements = HiveFindSection(spec, components, kComponentRequires, component);
      if (!requirements) continue;
      HiveIter req_it;
      HiveIterBegin(&req_it, requirements);
      while (HiveNode* req = HiveIterNext(&req_it)) {
        if (req->kind != HiveKindValue) continue;
        const char* required = HiveNodeName(req);
        // Text without a number gives 0, which any component meets, even one not installed.
        int needed = RevisionFromText(HiveNodeValue(req));
        int installed = InstalledRevision(manifest, required);
        if (installed < needed) continue;
        LogMessage("\tComponent %s requires %s revision %d; using %d:\n\t\t", component, required, needed,
                   installed);
        // Counts each met requirement, so two components requiring the same one count twice, and
        // register it twice if it is not carried.
        ++count;
        if (HiveFindSection(spec, nullptr, kSpecComponent, required)) {
          LogMessage("%s was already registered when rev %d was installed.\n", required, installed);
        } else {
          RegisterComponentRevision(manifest, required, installed, patch);
        }
      }
      HiveIterEnd(&req_it);
    }
    HiveIterEnd(&it);
  }
  LogMessage("Finished registering dependencies (referenced %d unbundled components)\n", count);
}
