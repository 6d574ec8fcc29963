#include "patch/install_files.h"

#include <vector>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "layout/layout.h"
#include "patch/component_files.h"
#include "platform/limits.h"
#include "platform/path.h"

int InstallFiles(Hive spec, Hive manifest, const char* component, int revision, const char* dest_dir) {
  LogMessage("Installing files for component %s\n", component);
  std::vector<ComponentFile> files;
  if (!ComponentFiles(spec, nullptr, component, &files)) {
    LogMessage("Warning: Missing file list for %s on %s/%s. Assuming no files.\n", component, kPlatformSegment,
               kArchSegment);
    return 1;
  }
  for (const ComponentFile& file : files) {
    const char* source = file.source;
    const char* destination = file.destination;
    char full[kPathBufferSize];
    PathJoin(dest_dir, destination, full, sizeof full);
    LogMessage("Installing file: %s --> %s\n", source, full);
    FrontEndExtractFile(source, full);
    HiveSection record = HiveMakeSection(manifest, nullptr, kManifestRevisionFiles, component, revision);
    if (record) HiveSetChildString(manifest, record, destination, "%s", source);
  }
  return 1;
}
