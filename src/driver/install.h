// The install mode: from the settled run values to the exit code.
#pragma once

#include "hive/hive.h"
#include "platform/limits.h"

struct RunValues {
  Hive spec = nullptr;
  Hive manifest = nullptr;  // from preparation on
  int silent = 0;
  int local_only = 1;
  char patch_name[512] = "";
  int base = 0;
  const char* base_name = nullptr;  // none, "Base", or the spec's core patch name
  const char* product_name = "";
  const char* product_version = "";
  const char* installer_image = "";
  const char* copyright = "";

  char install_dir[kPathBufferSize] = "";
  int backup = 1;
  int force = 0;
  char log_path[kPathBufferSize] = "";
  char lock_path[kPathBufferSize] = "";
  char manifest_path[kPathBufferSize] = "";

  int script_exit_code = 0;
};

// A spec file value, or the fallback when the spec file has none.
inline const char* SpecString(Hive spec, const char* path, const char* fallback = nullptr) {
  const char* value = HiveGetString(spec, nullptr, "%s", path);
  return value ? value : fallback;
}

// Tells the user why the manifest could not be saved (errno's error): the
// permissions message for a permission error, else one naming the error.
void ReportManifestSaveFailure(const char* path, int error);

// Runs preparation, installation and completion; releases both hives and
// gives the process exit code.
int RunInstallation(RunValues* run);
