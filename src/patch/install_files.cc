#include "patch/install_files.h"

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "platform/limits.h"
#include "platform/path.h"

const char* FileDestination(const HiveNode* entry) {
  const char* value = HiveNodeValue(entry);
  if (entry->kind == HiveKindValue && value && value[0]) return value;
  return HiveNodeName(entry);
}

int InstallFiles(Hive spec, Hive manifest, const char* component, int revision, const char* dest_dir) {
  LogMessage("Installing files for component %s\n", component);
  HiveSection list = HiveFindSection(spec, nullptr, kSpecComponentFiles, component);
  if (!list) {
    LogMessage("Warning: Missing file list for %s on %s/%s. Assuming no files.\n", component, kPlatformSegment,
               kArchSegment);
    return 1;
  }
  HiveIter it;
  HiveIterBegin(&it, list);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* source = HiveNodeName(node);
    const char* destination = FileDestination(node);
    char full[kPathBufferSize];
    PathJoin(dest_dir, destination, full, sizeof full);
    LogMessage("Installing file: %s --> %s\n", source, full);
    FrontEndExtractFile(source, full);
    HiveSection record = HiveMakeSection(manifest, nullptr, kManifestRevisionFiles, component, revision);
    if (record) HiveSetChildString(manifest, record, destination, "%s", source);
  }
  HiveIterEnd(&it);
  return 1;
}
