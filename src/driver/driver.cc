#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/install.h"
#include "log/log.h"
#include "dialogue/dialogue.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/listing.h"
#include "platform/platform.h"

namespace {

// The run values the front end settles before the title tag.
void SettleRunValues(Hive spec, RunValues* run) {
  FrontEndGetBool(kVarSilent, &run->silent);
  FrontEndGetBool(kVarLocalOnly, &run->local_only);
  if (!FrontEndGetVar(kVarPatchName, run->patch_name, sizeof run->patch_name)) {
    snprintf(run->patch_name, sizeof run->patch_name, "%s", SpecString(spec, kSpecPatchName, ""));
  }
  // From here on base tells the two kinds of run apart, not an empty patch_name, because a run
  // without a name gets "Base" filled in. For a patch, base_name may be null.
  if (run->patch_name[0]) {
    run->base = 0;
    run->base_name = SpecString(spec, kSpecWasInstalledAsAPatch);
  } else {
    run->base = 1;
    snprintf(run->patch_name, sizeof run->patch_name, "Base");
    run->base_name = "Base";
  }
  run->product_name = SpecString(spec, kSpecLongName, kDefaultProductName);
  run->product_version = SpecString(spec, kSpecVersion, "");
  run->installer_image = SpecString(spec, kSpecInstallerBitmap, "");
  run->copyright = SpecString(spec, kSpecCopyright, "");
}

void WriteTitle(const RunValues& run) {
  // The two blanks between the attributes are verbatim.
  FrontEndWriteRaw(kFormatBeginInstall, run.product_name, run.product_version, run.product_version[0] ? " " : "",
                   run.base ? "" : run.patch_name, run.base ? "" : " ", run.copyright,
                   run.silent ? "Y" : "N", run.installer_image);
}

}  // namespace

int KelvaneMain(int argc, char** argv) {
  Plat().PrepareStandardStreams();
  Plat().KeepFreedMemory();
  SetServiceLogHook(LogMessage);
  if (argc < 2) {
    LogMessage("Incorrect Usage. Syntax: %s <patchhive>\n", argc > 0 && argv[0] ? argv[0] : "kelvane");
    return 1;
  }

  Hive spec = nullptr;
  if (!HiveCreate(&spec)) {
    LogMessage(kLogSpecLoadFailed, argv[1]);
    LogMessage("\n");
    return 2;
  }
  errno = 0;
  int loaded = HiveLoad(spec, argv[1]);
  int open_error = errno;
  if (loaded != 0) {
    LogMessage(kLogSpecLoadFailed, argv[1]);
    if (loaded > 0) LogMessage(" (line %d)\n", loaded);
    else LogMessage("\n");
    // The line above stays as it is; why the file could not be opened follows it.
    if (loaded < 0 && open_error != 0) LogMessage("Cannot open %s: %s\n", argv[1], Plat().ErrorText(open_error).c_str());
    HiveFree(spec);
    return 2;
  }

  int list_mode = 0;
  FrontEndGetBool(kVarListComponents, &list_mode);
  if (list_mode) {
    FrontEndWriteRaw(kFormatBeginList);
    ListComponents(spec);
    HiveFree(spec);
    // A list that did not all go out is no list.
    return FrontEndWriteError() || LogWriteError() ? 1 : 0;
  }

  RunValues run;
  run.spec = spec;
  SettleRunValues(spec, &run);
  WriteTitle(run);
  return RunInstallation(&run);
}
