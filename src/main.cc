#include "common/version.h"
#include "driver/driver.h"
#include "platform/platform_fault.h"

// kelvane's one argument is the spec file, so its version is not an option:
// kelvane-frontend --version reads this mark from kelvane's file.
[[gnu::used]] extern const char kKelvaneVersionMark[] = KELVANE_VERSION_MARK;

// Nor is its help: a front end starts it, and whatever its one argument is
// names the spec file (--help and /? too).
int main(int argc, char** argv) {
  FaultSwitchInstall("kelvane");
  return KelvaneMain(argc, argv);
}
