/*
 * Turns a component's section of the spec hive into a flat list of source and destination pairs.
 */
#include "patch/component_files.h"

#include "layout/layout.h"

const char* FileDestination(const HiveNode* entry) {
  const char* value = HiveNodeValue(entry);
  if (entry->kind == HiveKindValue && value && value[0]) return value;
  return HiveNodeName(entry);
}

bool ComponentFiles(Hive spec, HiveSection components, const char* component, std::vector<ComponentFile>* files) {
  // Cleared before the lookup, so a reused vector holds no earlier component's files when false is
  // returned.
  files->clear();
  HiveSection list = components ? HiveFindSection(spec, components, kComponentFiles, component)
                                : HiveFindSection(spec, nullptr, kSpecComponentFiles, component);
  if (!list) return false;
  HiveIter it;
  HiveIterBegin(&it, list);
  while (HiveNode* node = HiveIterNext(&it)) files->push_back({HiveNodeName(node), FileDestination(node), node});
  HiveIterEnd(&it);
  return true;
}
