#include "driver/driver.h"

#include "driver/log.h"
#include "hive/hive.h"
#include "platform/platform.h"

int KelvaneMain(int argc, char** argv) {
  Plat().PrepareStandardStreams();
  SetServiceLogHook(LogMessage);
  if (argc < 2) {
    LogMessage("Incorrect Usage. Syntax: %s <patchhive>\n", argv[0]);
    return 1;
  }
  Hive spec = nullptr;
  if (!HiveCreate(&spec)) return 2;
  int result = HiveLoad(spec, argv[1]);
  if (result != 0) {
    LogMessage("Error loading hive %s", argv[1]);
    if (result > 0) LogMessage(" (line %d)\n", result);
    else LogMessage("\n");
    HiveFree(spec);
    return 2;
  }
  HiveFree(spec);
  return 0;
}
