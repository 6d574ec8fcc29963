#include "patch/identity.h"

#include <cstring>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"

namespace {

// Returns 1 to go on, 0 when the manifest belongs to another product (and no
// force) or the same product is to be installed as a base again.
int CheckRecordedName(const char* product, int base, int force, Hive manifest) {
  const char* recorded = HiveGetString(manifest, nullptr, "%s", kManifestLongName);
  if (!recorded) return 1;
  if (strcmp(recorded, product) != 0) {
    LogMessage("Mismatched product installer! Expected %s but found %s installed.\n", product, recorded);
    if (!force) {
      if (base) {
        FrontEndMessage("Can not install %s because a different product (%s) is already installed in that location.\n",
                        product, recorded);
      } else {
        FrontEndMessage(
            "This patch is designed for %s however %s has been detected. Please check your installation path and "
            "that you have the correct patch.\n",
            product, recorded);
      }
      return 0;
    }
    LogMessage("Continuing installation with mismatched product due to the FORCE flag.\n");
    return 1;
  }
  // Force is not consulted here: it overrides a different product, not a repeated base
  // installation.
  if (base) {
    FrontEndMessage("%s is already installed.\n", product);
    return 0;
  }
  return 1;
}

}  // namespace

int CheckProductIdentity(const char* product, const char* version, int base, int force, Hive spec,
                         Hive manifest) {
  if (!version) version = "";
  if (!CheckRecordedName(product, base, force, manifest)) return 0;

  const char* recorded = HiveGetString(manifest, nullptr, "%s", kManifestVersion);
  int upgraded;
  if (!recorded) {
    // The mere presence of the value counts, whatever its text: "no" also keeps the records.
    upgraded = !HiveGetString(spec, nullptr, "%s", kSpecAllowNoVersion) && version[0];
  } else {
    // An empty version on either side cannot be compared, so the records stay.
    if (!version[0] || !recorded[0]) return 1;
    // Compared as text and for difference only, so 6.2 to 6.1 also counts as upgraded.
    upgraded = strcmp(version, recorded) != 0;
  }
  if (upgraded) {
    const char* shown = recorded ? recorded : "(unknown)";
    FrontEndMessage(
        "%s has been upgraded from version %s to %s since a patch was last applied. Record of all outdated patches "
        "that were applied to %s will be removed.\n\n",
        product, shown, version, shown);
    HiveDelete(manifest, nullptr, "%s", kManifestPatches);
    HiveDelete(manifest, nullptr, "%s", kManifestComponents);
  }
  return 1;
}
