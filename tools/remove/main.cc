// kelvane-remove: takes one patch off an installation.
#include <cstdio>
#include <string>
#include <vector>

#include "common/help_option.h"
#include "common/recovery.h"
#include "common/version.h"
#include "platform/platform_fault.h"
#include "remove.h"

namespace {

// KELVANE_EXIT_CODES_DOC is pasted in by string literal concatenation, so the macro has to expand
// to a string literal. An option added to ReadOptions needs its line here too, since this text is
// printed both for --help and after a usage error.
const char kUsage[] =
    "Usage: kelvane-remove [--dry-run] [--yes] [--prune-backups] [--json] INSTALLDIR PATCH\n"
    "   or: kelvane-remove --recover INSTALLDIR\n"
    "   or: kelvane-remove --recover --all [INSTALLDIR...]\n"
    "\n"
    "Takes PATCH off the installation in INSTALLDIR: each component the patch\n"
    "raised goes back to the highest revision another patch still uses, from\n"
    "its backup archive, or goes when no patch uses it; the patch's added\n"
    "files are deleted, the uninstall scripts run and the manifest is updated.\n"
    "Taking off the last patch removes the product's files, manifest and\n"
    "catalog entry. The product is stopped first and its service started again.\n"
    "Every change is made inside a transaction: a failure or a crash at any\n"
    "point puts the installation back as it was. Nothing changes when an\n"
    "archive that is needed is missing or does not verify.\n"
    "\n"
    "  --dry-run        shows the plan and changes nothing\n"
    "  --json           with --dry-run: the plan as one JSON object (docs/removal.md)\n"
    "  --yes            goes ahead without asking (asked only on a terminal)\n"
    "  --prune-backups  deletes the backup archives no remaining patch needs (the\n"
    "                   last patch's go in any case)\n"
    "  --recover        rolls back what an interrupted run left in INSTALLDIR\n"
    "  --all            with --recover: in every installation the machine's catalog\n"
    "                   records or a run's record beside it names, and each INSTALLDIR\n"
    "  --help           shows this text\n"
    "  --version        shows the version of kelvane-remove\n"
    "\n"
    "Exit status (the same table for every kelvane program, " KELVANE_EXIT_CODES_DOC "):\n"
    "0 removed (with --dry-run: the plan shown); 1 failed, and everything was\n"
    "put back; 2 failed and not put back completely (the journal stays: run\n"
    "--recover); 3 refused before any change; 4 cancelled (answered no, or\n"
    "Ctrl-C, SIGTERM or SIGHUP; everything put back); 64 usage error.\n";

// What the command line said, before it is judged. ReadOptions fills the flags and words only;
// options.install_dir and options.patch stay empty until main has checked that there are exactly
// two words.
struct Parsed {
  RemoveOptions options;
  bool help = false;
  bool version = false;
  bool recover = false;
  bool all = false;  // --recover --all
  std::vector<std::string> words;
};

// An option may stand anywhere; "--" ends them.
bool ReadOptions(int argc, char** argv, Parsed* parsed, std::string* problem) {
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The order of these tests matters. Once "--" was seen everything is a word, so after it
    // "--dry-run" names a directory or patch. An empty argument and a lone "-" are words as well,
    // and testing for empty first keeps arg[0] meaningful.
    if (!only_words && IsHelpOption(arg.c_str())) parsed->help = true;
    else if (only_words || arg.empty() || arg[0] != '-' || arg == "-") parsed->words.push_back(arg);
    else if (arg == "--") only_words = true;
    else if (arg == "--dry-run") parsed->options.dry_run = true;
    else if (arg == "--yes" || arg == "-y") parsed->options.yes = true;
    else if (arg == "--prune-backups") parsed->options.prune_backups = true;
    else if (arg == "--json") parsed->options.json = true;
    else if (arg == "--recover") parsed->recover = true;
    else if (arg == "--all") parsed->all = true;
    else if (arg == "--version") parsed->version = true;
    else {
      *problem = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

// The problem and the whole usage text go to stderr, so stdout stays empty for a caller that reads
// a plan from it.
int Usage(const std::string& problem) {
  fprintf(stderr, "kelvane-remove: %s\n\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

// Shows the plan without taking the lock or rolling back an earlier run, both of which RemoveRun
// does. The target is freed on the failing path as well as at the end.
int DryRun(const RemoveOptions& options) {
  RemoveTarget target;
  std::string problem;
  if (!RemoveTargetLoad(options.install_dir, options.patch, options.prune_backups, &target, &problem)) {
    fprintf(stderr, "kelvane-remove: %s\n", RemovalPrintable(problem).c_str());
    RemoveTargetFree(&target);
    return kRemoveRefused;
  }
  fputs((options.json ? RemovePlanJson(target) : RemovePlanText(target)).c_str(), stdout);
  // An impossible plan is still printed, and only the exit code tells it apart: 3 instead of 0.
  int code = target.plan.possible ? kRemoveSucceeded : kRemoveRefused;
  RemoveTargetFree(&target);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A script of a removal, run by the removal itself in a group of its own.
  if (argc == 2 && RemoveScriptHostArgument(argv[1])) return RemoveScriptHost(argv[1]);
  FaultSwitchInstall("kelvane-remove");
  Parsed parsed;
  std::string problem;
  // An unknown option anywhere wins over --help and --version, because ReadOptions stops at it
  // before either flag is looked at.
  if (!ReadOptions(argc, argv, &parsed, &problem)) return Usage(problem);
  if (parsed.help) {
    fputs(kUsage, stdout);
    return kRemoveSucceeded;
  }
  if (parsed.version) {
    PrintVersionLine("kelvane-remove");
    return kRemoveSucceeded;
  }
  if (parsed.all && !parsed.recover) return Usage("--all goes with --recover");
  // Here the words are extra directories and there may be none, so this case comes before the
  // check for exactly one word below.
  if (parsed.recover && parsed.all) return RecoverEvery(parsed.words, RecoveryWords{"run", "kelvane-remove"});
  if (parsed.recover) {
    if (parsed.words.size() != 1) return Usage("--recover takes the installation directory alone");
    return RemoveRecover(parsed.words[0]);
  }
  // Every remaining form needs the directory and the patch, in that order. With "DIR P1 P2" the
  // count is 3 and nothing is done, since one run takes off one patch.
  if (parsed.words.size() != 2) return Usage("an installation directory and a patch are needed");
  if (parsed.options.json && !parsed.options.dry_run) return Usage("--json shows a plan: it goes with --dry-run");
  parsed.options.install_dir = parsed.words[0];
  parsed.options.patch = parsed.words[1];
  if (parsed.options.dry_run) return DryRun(parsed.options);
  return RemoveRun(parsed.options);
}
