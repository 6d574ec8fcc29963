#include "driver/install.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "dialogue/dialogue.h"
#include "patch/backup_prepare.h"
#include "patch/catalog.h"
#include "patch/checks.h"
#include "patch/components.h"
#include "patch/confirm.h"
#include "patch/identity.h"
#include "patch/names.h"
#include "layout/layout.h"
#include "patch/registration.h"
#include "patch/scripts.h"
#include "platform/limits.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "product/control.h"
#include "product/detect.h"

namespace {

// Joins into a local buffer first, so that out may be the same array as relative, as it is when
// ResolveAnsweredDir rewrites install_dir in place. The array reference makes the compiler insist
// on a buffer of kPathBufferSize.
void JoinInto(const char* base, const char* relative, char (&out)[kPathBufferSize]) {
  char joined[kPathBufferSize];
  PathJoin(base, relative, joined, sizeof joined);
  memcpy(out, joined, sizeof joined);
}

// Resolves an INSTALLDIR answer that was given: absolute answers are
// normalised, relative ones joined with the front end's CWD.
void ResolveAnsweredDir(RunValues* run, bool* confirmed) {
  // A leading '?' marks the answer as a proposal that still needs confirming: "?/opt/x" becomes
  // "/opt/x" with confirmed false. Storing the rest and reading it back moves it to the start of
  // the same buffer.
  if (run->install_dir[0] == '?') {
    FrontEndSetVar(kVarInstallDir, run->install_dir + 1);
    FrontEndGetVar(kVarInstallDir, run->install_dir, sizeof run->install_dir);
    *confirmed = false;
  } else {
    *confirmed = true;
  }
  if (PathIsAbsolute(run->install_dir)) {
    JoinInto("", run->install_dir, run->install_dir);
    FrontEndSetVar(kVarInstallDir, run->install_dir);
    return;
  }
  char cwd[kPathBufferSize];
  if (FrontEndGetVar(kVarCwd, cwd, sizeof cwd)) {
    JoinInto(cwd, run->install_dir, run->install_dir);
    FrontEndSetVar(kVarInstallDir, run->install_dir);
  } else {
    // A relative answer means nothing without a CWD, so it is dropped. Being unconfirmed, it leads
    // to a prompt, or to failure in silent mode.
    run->install_dir[0] = '\0';
    *confirmed = false;
  }
}

// Settles the installation directory, the backup choice and the force flag,
// and verifies the product. Returns 0 when the installation fails.
int SettleInstallation(RunValues* run) {
  bool confirmed = false;
  if (FrontEndGetVar(kVarInstallDir, run->install_dir, sizeof run->install_dir)) {
    ResolveAnsweredDir(run, &confirmed);
  } else if (DetectedInstallDir()[0]) {
    snprintf(run->install_dir, sizeof run->install_dir, "%s", DetectedInstallDir());
    confirmed = run->silent;
    LogMessage("Detected install dir: %s\n", run->install_dir);
    FrontEndSetVar(kVarInstallDir, run->install_dir);
  }

  bool backup_answered = FrontEndGetBool(kVarBackup, &run->backup);
  if (!confirmed) {
    if (run->silent) {
      LogMessage(
          "Silent mode installation failed because one or more required parameters were not set or detected: "
          "INSTALLDIR\n");
      return 0;
    }
    FrontEndInputDir(kVarInstallDir, "Installation path", run->install_dir);
  }
  bool backup_defaulted = false;
  if (!backup_answered) {
    if (run->silent) {
      LogMessage("Assuming silent-mode default: BACKUP=yes\n");
      run->backup = 1;
      backup_defaulted = true;
    } else if (!run->base) {
      FrontEndInputChoice(kVarBackup,
                          "Save a backup of existing files so that this patch may be uninstalled in future?");
    }
  }
  if (!confirmed) FrontEndGetVar(kVarInstallDir, run->install_dir, sizeof run->install_dir);
  if (!backup_answered && !backup_defaulted && !FrontEndGetBool(kVarBackup, &run->backup)) run->backup = 1;

  FrontEndGetBool(kVarForce, &run->force);
  // Every answer is in: names that the tags, the manifest or the command
  // lines cannot carry are refused before any of them is used.
  if (!NamesCheckRun(run->spec, run->patch_name, run->install_dir)) return 0;
  if (run->force) {
    LogMessage("Force flag used; installation directory will not be verified.\n");
  } else if (!VerifyProductVersion(run->spec, run->install_dir)) {
    FrontEndMessage(kMessageNotDetected, run->product_name, run->product_version, run->install_dir, run->product_name);
    return 0;
  }
  return 1;
}

// Announces the log and lock files and loads the manifest. Returns 0 when
// the installation fails.
int LoadManifest(RunValues* run) {
  const char* install_log = SpecString(run->spec, kSpecInstallLog);
  if (install_log) {
    JoinInto(run->install_dir, install_log, run->log_path);
    FrontEndSetLogFile(run->log_path);
  }
  FrontEndGetLogFile(run->log_path, sizeof run->log_path);
  FrontEndMessage("Logging installation to: %s\n\n", run->log_path);

  const char* lock_file = SpecString(run->spec, kSpecInstallLockFile);
  JoinInto(run->install_dir, lock_file ? lock_file : kDefaultInstallLockFile, run->lock_path);
  FrontEndSetLockFile(run->lock_path);

  if (!HiveCreate(&run->manifest)) return 0;
  const char* manifest = SpecString(run->spec, kSpecManifest);
  JoinInto(run->install_dir, manifest ? manifest : kDefaultManifest, run->manifest_path);
  if (!JournalConfirmed(run->manifest_path)) return 0;

  errno = 0;
  int loaded = HiveLoad(run->manifest, run->manifest_path);
  int open_error = errno;
  // Only a manifest that is not there is a new installation: one that cannot
  // be opened now would have the installation's record saved over.
  if (loaded == -1 && open_error != 0 && open_error != ENOENT && open_error != ENOTDIR) {
    LogMessage("Cannot open the manifest '%s': %s\n", run->manifest_path, Plat().ErrorText(open_error).c_str());
    FrontEndMessage(
        "The manifest %s cannot be read (%s). It has been left as it is; please repair it before trying again.\n",
        run->manifest_path, Plat().ErrorText(open_error).c_str());
    return 0;
  }
  if (loaded == -1) {
    LogMessage("No manifest found: '%s'. Assuming this is a new installation.\n", run->manifest_path);
    return 1;
  }
  if (loaded > 0) {
    // Going on would save a fresh manifest over the installation's record.
    LogMessage("Unreadable manifest: '%s' (line %d)\n", run->manifest_path, loaded);
    FrontEndMessage(
        "The manifest %s cannot be read (line %d). It has been left as it is; please repair it before trying "
        "again.\n",
        run->manifest_path, loaded);
    return 0;
  }
  return CheckProductIdentity(run->product_name, run->product_version, run->base, run->force, run->spec,
                              run->manifest);
}

// The number of seconds that a SLEEP_AT_EXTRACT answer asks for, read as
// "%d" reads it; false when the answer does not begin with a number.
bool ParsePauseSeconds(const char* answer, int* seconds) {
  const char* p = answer;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // Steps over one sign merely to see that a digit follows; the conversion starts again at p, so
  // the sign counts. "-5" gives -5, "10s" gives 10, and "+ 5" is refused.
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  // strtoll stops at its own limits on overflow and the two tests narrow that to int, so
  // "99999999999" gives INT_MAX.
  long long value = strtoll(p, nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *seconds = static_cast<int>(value);
  return true;
}

void PauseBeforeInstalling() {
  char answer[128];
  int seconds = 0;
  if (!FrontEndGetVar(kVarSleepAtExtract, answer, sizeof answer) || !ParsePauseSeconds(answer, &seconds)) return;
  // Verbatim: this log line has no line end of its own.
  LogMessage("Sleeping for %d sec", seconds);
  if (seconds <= 0) return;  // a negative pause is no pause
  // Multiplied in 64 bits, since 5 000 000 seconds are 5 000 000 000 ms, more than a uint32_t
  // holds. Such a pause is capped at UINT32_MAX ms, about 49 days, instead of wrapping to a short
  // one.
  uint64_t milliseconds = static_cast<uint64_t>(seconds) * 1000u;
  Plat().Sleep(milliseconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(milliseconds));
}

// Changes the manifest in memory only; InstallAndRecord saves it afterwards. A null base name,
// service, lock or install log is skipped, so a value loaded from an earlier manifest is not
// overwritten here.
void WriteManifestValues(const RunValues& run, const char* backup_dir, const char* service, const char* lock) {
  Hive manifest = run.manifest;
  HiveSetString(manifest, nullptr, run.install_dir, "%s", kManifestInstallDir);
  HiveSetString(manifest, nullptr, backup_dir, "%s", kManifestBackupDir);
  HiveSetString(manifest, nullptr, run.product_name, "%s", kManifestLongName);
  if (run.base_name) HiveSetString(manifest, nullptr, run.base_name, "%s", kManifestBase);
  const char* install_log = SpecString(run.spec, kSpecInstallLog);
  if (install_log) {
    char log_path[kPathBufferSize];
    PathJoin(run.install_dir, install_log, log_path, sizeof log_path);
    HiveSetString(manifest, nullptr, log_path, "%s", kManifestInstallLog);
  }
  if (service) HiveSetString(manifest, nullptr, service, "%s", kManifestServiceName);
  if (lock) HiveSetString(manifest, nullptr, lock, "%s", kManifestLockName);
  HiveSetString(manifest, nullptr, run.product_version, "%s", kManifestVersion);
}

// Checks, stops the product, installs and records. Returns the success flag;
// *was_a_service tells whether the service is to be restarted.
int InstallAndRecord(RunValues* run, const char** service_out, int* was_a_service) {
  const char* core_patch = run->base ? nullptr : run->base_name;
  if (!PreInstallChecks(run->spec, run->manifest, run->patch_name, !run->base, core_patch)) return 0;

  const char* service = SpecString(run->spec, kSpecServiceName);
  const char* lock = SpecString(run->spec, kSpecLockName);
  *service_out = service;
  char lock_buffer[kPathBufferSize] = "";
  if (lock) {
    if (strlen(lock) >= sizeof lock_buffer) {
      // A cut name would name another event than the product's.
      FrontEndMessage("The lock name in the spec file is longer than %d characters.\n",
                      static_cast<int>(sizeof lock_buffer) - 1);
      return 0;
    }
    strcpy(lock_buffer, lock);
  }

  FrontEndSetVar(kVarProductName, run->product_name);
  if (service) FrontEndSetVar(kVarServiceName, service);
  FrontEndSetVar(kVarRestartService, "n");
  if (lock) FrontEndSetVar(kVarLockNameFormat, lock);

  // The backups' compression is done while the product still runs; at each
  // archive's turn only what changed since is compressed again.
  if (run->backup) {
    char backup_dir[kPathBufferSize];
    PathJoin(run->install_dir, SpecString(run->spec, kSpecBackupDir, kDefaultBackupDir), backup_dir,
             sizeof backup_dir);
    BackupPrepare(run->spec, run->manifest, run->install_dir, backup_dir);
  }

  *was_a_service = 0;
  int stopped = 1;
  bool product_stopped = true;
  if (service && lock_buffer[0]) {
    int result = StopProduct(run->product_name, service, lock_buffer, was_a_service, &stopped);
    product_stopped = result == 0 && stopped;
  } else {
    LogMessage("Warning: Spec file missing either ServiceName or LockName. Assuming the product is STOPPED already.\n");
  }
  if (!product_stopped) {
    FrontEndMessage("Installation failed because the process/service %s could not be stopped/detected.\n", service);
    return 0;
  }

  const char* backup_name = SpecString(run->spec, kSpecBackupDir);
  if (!backup_name) {
    backup_name = kDefaultBackupDir;
    // The two blanks and the missing full stop are verbatim.
    LogMessage(kLogMissingBackupDir, backup_name);
  }
  char backup_dir[kPathBufferSize];
  PathJoin(run->install_dir, backup_name, backup_dir, sizeof backup_dir);

  FrontEndMessage("Installing...\n");
  PauseBeforeInstalling();
  int components = InstallComponents(run->spec, run->manifest, run->patch_name, run->install_dir, backup_dir,
                                     run->backup, &run->script_exit_code);
  FrontEndSync();
  if (components < 0 || !OutputsIntact()) return 0;
  FrontEndMessage("Done.\n");
  RegisterDependencies(run->spec, run->manifest, run->patch_name);
  if (components == 0) return 1;

  int success = 1;
  LogMessage("Saving manifest %s\n", run->manifest_path);
  WriteManifestValues(*run, backup_dir, service, lock);
  MakeDirs(run->manifest_path);
  if (HiveSave(run->manifest, run->manifest_path) == -1) {
    ReportManifestSaveFailure(run->manifest_path, errno);
    success = 0;
  }
  if (!run->local_only) UpdateGlobalCatalog(run->product_name, run->manifest_path);
  return success;
}

}  // namespace

// Takes the error code as an argument, so that calls made in here cannot change which message is
// chosen. It only reports; the caller turns the failed save into its result.
void ReportManifestSaveFailure(const char* path, int error) {
  if (error == EACCES || error == EPERM) {
    // Verbatim: this message has no line end of its own.
    FrontEndMessage(
        "Insufficient permissions to update the manifest %s. Please change to a user with sufficient permissions "
        "and try again.",
        path);
    return;
  }
  // A full disk or a folder in the way is no matter of permissions.
  FrontEndMessage("Could not update the manifest %s: %s. Please correct this and try again.", path,
                  strerror(error));
}

int RunInstallation(RunValues* run) {
  int success = 0;
  const char* service = nullptr;
  int was_a_service = 0;

  // A front end that missed one of the run's first questions has answered
  // none of them: nothing is detected, no script run.
  if (OutputsIntact()) {
    DetectInstallDir(run->spec);
    if (RunDetectionScripts(run->spec) && SettleInstallation(run) && LoadManifest(run)) {
      success = InstallAndRecord(run, &service, &was_a_service);
    }
  }
  BackupPreparedDiscard();
  // A front end that missed a line of the recording must not see a success.
  if (!OutputsIntact()) success = 0;

  if (success) {
    if (was_a_service) {
      FrontEndMessage("Restarting %s service.\n", run->product_name);
      int started = ServiceStart(service);
      FrontEndMessage("%s %s.\n", run->product_name, started == 1 ? "is running" : "failed to start");
    } else if (!run->base) {
      FrontEndMessage(
          "%s has not been restarted because it was not running as a service prior to patch installation.\n",
          run->product_name);
    }
  }

  FrontEndMessage("\nInstallation %s.\n", success ? "succeeded" : "failed");
  if (run->manifest) HiveFree(run->manifest);
  HiveFree(run->spec);
  // Its last lines too: a success the front end was not told is none.
  if (!OutputsIntact()) success = 0;
  if (success) return 0;
  return run->script_exit_code != 0 ? run->script_exit_code : 1;
}
