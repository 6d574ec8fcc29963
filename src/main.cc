#include <cstdio>

#include "common/help_option.h"
#include "common/version.h"
#include "driver/driver.h"
#include "platform/platform_fault.h"

// kelvane's one argument is the spec file, so its version is not an option:
// kelvane-frontend --version reads this mark from kelvane's file.
[[gnu::used]] extern const char kKelvaneVersionMark[] = KELVANE_VERSION_MARK;

namespace {

const char kHelp[] =
    "Usage: kelvane SPEC\n"
    "\n"
    "The back end of the kelvane patch installer: started by a front end such as\n"
    "kelvane-frontend with the patch's spec file, it holds a dialogue with it on\n"
    "its standard streams. A patch is installed with kelvane-frontend, not with\n"
    "kelvane itself (kelvane-frontend --help).\n";

}  // namespace

int main(int argc, char** argv) {
  FaultSwitchInstall("kelvane");
  // Alone, the help options ask for this text; a spec file of such a name is
  // still read as .\--help or ./-h.
  if (argc == 2 && IsHelpOption(argv[1])) {
    fputs(kHelp, stdout);
    return 0;
  }
  return KelvaneMain(argc, argv);
}
