#include "patch/listing.h"

#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "patch/component_files.h"

namespace {

// Entries that are sections where a value belongs still show their name.
const char* ShownValue(const HiveNode* node) {
  const char* value = HiveNodeValue(node);
  return value ? value : "(invalid)";
}

}  // namespace

void ListComponents(Hive spec) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter iter;
  HiveIterBegin(&iter, components);
  while (HiveNode* node = HiveIterNext(&iter)) {
    const char* component = HiveNodeName(node);
    int revision = HiveGetInt(spec, components, -1, kComponentRevision, component);
    FrontEndMessage("Component: %s\nRevision: %d\nRequires:", component, revision);

    if (HiveSection prerequisites = HiveFindSection(spec, components, kComponentRequires, component)) {
      HiveIter required;
      HiveIterBegin(&required, prerequisites);
      while (HiveNode* entry = HiveIterNext(&required)) {
        FrontEndMessage(" %s=%s", HiveNodeName(entry), ShownValue(entry));
      }
      HiveIterEnd(&required);
    }
    FrontEndMessage("\nFiles:\n");

    std::vector<ComponentFile> files;
    ComponentFiles(spec, components, component, &files);
    for (const ComponentFile& file : files) FrontEndMessage("  %s - %s\n", file.source, ShownValue(file.entry));
    FrontEndMessage("\n");
  }
  HiveIterEnd(&iter);
}
