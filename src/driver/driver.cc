#include "driver/driver.h"

#include "driver/log.h"
#include "hive/hive.h"
#include "platform/platform.h"

namespace {

void LogHook(const char* format, ...) KELVANE_PRINTF(1, 2);
void LogHook(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(format, args);
  va_end(args);
}

}  // namespace

int KelvaneMain(int argc, char** argv) {
  Plat().PrepareStandardStreams();
  SetServiceLogHook(LogHook);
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
