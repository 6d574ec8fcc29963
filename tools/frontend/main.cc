// kelvane-frontend: options, then one run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common/help_option.h"
#include "common/recovery.h"
#include "common/version.h"
#include "common/version_mark.h"
#include "frontend_tool.h"
#include "plan.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/platform_fault.h"

namespace {

const char kHelp[] =
    "Usage: kelvane-frontend [OPTIONS] SPEC\n"
    "       kelvane-frontend --plan [OPTIONS] [--json] SPEC\n"
    "       kelvane-frontend --check [OPTIONS] SPEC\n"
    "       kelvane-frontend --recover DIR\n"
    "       kelvane-frontend --recover --all [DIR...]\n"
    "\n"
    "Runs kelvane on the spec file SPEC and holds its dialogue: answers its\n"
    "questions, extracts the package files it asks for, shows its messages and\n"
    "keeps the run's log. Every file the run replaces or creates is recorded in\n"
    "a transaction in the installation directory first: a run that fails, is\n"
    "cancelled or is interrupted is put back (the patch's scripts' own effects\n"
    "excepted).\n"
    "\n"
    "Options:\n"
    "  --set NAME=VALUE    answer the variable NAME with VALUE (repeatable). Later\n"
    "                      --set and --answers override earlier ones; kelvane's\n"
    "                      own SETVAR overrides both. Unset variables are\n"
    "                      answered with an empty line. CWD defaults to the\n"
    "                      current directory.\n"
    "  --answers FILE      read NAME=VALUE lines from FILE (blank lines and lines\n"
    "                      starting with # are skipped)\n"
    "  --package DIR       the patch package: the package file bin\\server.dll is\n"
    "                      DIR/bin/server.dll. kelvane runs in DIR, so scripts\n"
    "                      find it as $SUPPORTDIR.\n"
    "  --kelvane PATH      the kelvane program (default: kelvane beside this one)\n"
    "  --interactive       ask at the terminal for the directory and choice\n"
    "                      questions (INPUTDIR, INPUTCHOICE); without it they keep\n"
    "                      the variable's current value. The end of input at a\n"
    "                      question cancels the run; before the product is\n"
    "                      stopped the plan is shown and confirmed\n"
    "  --verbose           also show the detailed progress (VERBOSEMESSAGE),\n"
    "                      kelvane's diagnostic log and the front end's own notes\n"
    "  --journal DIR       before a file is replaced, keep a copy of it under DIR\n"
    "                      (at DIR followed by the file's full path)\n"
    "  --transcript FILE   record the dialogue in FILE: \"> \" kelvane's lines,\n"
    "                      \"< \" the answers, \"# \" the front end's notes\n"
    "  --plan, --dry-run   only show what the run would do on the installation\n"
    "                      (the components' revisions and cases, the files\n"
    "                      extracted and backed up, the scripts in their order,\n"
    "                      whether the product is stopped); nothing is stopped\n"
    "                      or changed. Exit codes: 0 plan made, 3 the run would\n"
    "                      be refused\n"
    "  --json              with --plan: the plan as JSON (docs/plan.md)\n"
    "  --yes               no confirmation before the product is stopped\n"
    "  --check             only check the spec file against the keys kelvane reads,\n"
    "                      the package files and scripts its lists name, and the\n"
    "                      variables given; change nothing. Every run makes the\n"
    "                      same check first and is refused (3) on an error.\n"
    "                      Exit codes: 0 clean, 6 warnings only, 3 errors.\n"
    "  --trusted-key FILE  trust the minisign public key in FILE too (repeatable)\n"
    "  --allow-unsigned    install a patch without a signature although trusted\n"
    "                      keys are configured (with one warning)\n"
    "  --recover --all [DIR...]  the same in every installation the machine's\n"
    "                      catalog records or a run's record beside it names,\n"
    "                      and in each DIR\n"
    "  --recover DIR       only undo what an unfinished run left in the\n"
    "                      installation directory DIR, then exit\n"
    "  --no-transaction    keep no transaction: a failed run is not undone (for\n"
    "                      measuring what the transaction costs)\n"
    "  --help              show this text\n"
    "  --version           show the version of kelvane-frontend and, on a line\n"
    "                      of its own (kelvane-version), that of the kelvane it\n"
    "                      would run (give --kelvane before it for another one)\n"
    "\n"
    "Common variables: SILENT=yes (no questions), INSTALLDIR=DIR, PATCHNAME=NAME,\n"
    "BACKUP=yes|no, FORCE=yes, LOCALONLY=no (record the installation in the\n"
    "machine's catalog), LISTCOMPONENTS=yes (list what the patch carries),\n"
    "logfile=FILE (where the run's log goes), REINSTALL=yes (a patch that is\n"
    "installed already is installed again; without it the run changes nothing).\n"
    "\n"
    "kelvane's diagnostic log goes into the run's log file, each line of which is\n"
    "time-stamped, and with --verbose to standard error too.\n"
    "\n"
    "Before anything is stopped, the minisign signature SPEC.sha256.minisig of the\n"
    "digest list SPEC.sha256 is checked against the trusted keys (every *.pub in\n"
    "%ProgramData%\\kelvane\\trusted-keys on Windows, /etc/kelvane/trusted-keys or\n"
    "$KELVANE_TRUSTED_KEYS on POSIX hosts, and --trusted-key), then the spec\n"
    "file, the scripts and the staged package files against the list. With a\n"
    "trusted key configured an unsigned patch is refused (3) unless\n"
    "--allow-unsigned; with none it is installed with one warning.\n"
    "\n"
    "Exit status (the same table for every kelvane program, " KELVANE_EXIT_CODES_DOC "):\n"
    "0 succeeded; 1 failed, and everything was put back; 2 failed and not put\n"
    "back completely (run --recover once the cause is put right); 3 refused\n"
    "before any change; 4 cancelled, and everything was put back; 5 nothing to\n"
    "do, nothing was changed; 6 --check found warnings only; 64 usage error.\n";

// Shared by --set and the answers file, so that both refuse the same names and values.
bool ValidVariable(const std::string& name, const std::string& value, std::string* error) {
  if (name.empty()) {
    *error = "a variable needs a name";
    return false;
  }
  // One answer is one line: a line end would answer the next question too.
  if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n") != std::string::npos) {
    *error = "the value of " + name + " holds a line end";
    return false;
  }
  return true;
}

// The first equals sign divides: A=b=c sets A to b=c. Nothing is trimmed here, unlike the names in
// an answers file.
bool ParseAssignment(const std::string& text, std::string* name, std::string* value, std::string* error) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = "expected NAME=VALUE, got '" + text + "'";
    return false;
  }
  *name = text.substr(0, equals);
  *value = text.substr(equals + 1);
  return ValidVariable(*name, *value, error);
}

// Only blanks and tabs at the two ends are taken off; text made of nothing else becomes empty,
// which ReadAnswersFile uses to find blank lines.
std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The entries go to the end of the same list that --set fills. After a wrong line the earlier
// entries stay in options, but the false result ends the run before they are used.
bool ReadAnswersFile(const std::string& path, FrontEndOptions* options, std::string* error) {
  FILE* file = Plat().FileOpen(path.c_str(), "r");
  if (!file) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  char buffer[8192];
  int number = 0;
  bool ok = true;
  std::string line;
  while (fgets(buffer, sizeof buffer, file)) {
    line += buffer;
    // fgets hands over at most 8191 characters, so a piece without a line end is kept and the next
    // one is added to it. At the end of the file such a piece is taken as the last line.
    if (line.back() != '\n' && !feof(file)) continue;  // a line longer than the buffer
    // Blank and comment lines are counted too, so that the number in a message is the one an
    // editor shows.
    ++number;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string text = line;
    // Emptied before any continue below; otherwise the next line would begin with the text of this
    // one.
    line.clear();
    if (Trimmed(text).empty() || Trimmed(text)[0] == '#') continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": expected NAME=VALUE";
      ok = false;
      break;
    }
    // The name is trimmed but the value is kept to the letter, blanks included: "A = b" sets A to
    // " b".
    std::string name = Trimmed(text.substr(0, equals));
    std::string value = text.substr(equals + 1);
    if (!ValidVariable(name, value, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      ok = false;
      break;
    }
    options->variables.emplace_back(name, value);
  }
  // The errors above leave the loop with break rather than return, so the file is closed on every
  // path.
  Plat().FileClose(file);
  return ok;
}

bool Executable(const std::string& path) {
  return !path.empty() && Plat().ProgramCheck(path.c_str()) == kProgramRunnable;
}

// The directory of the running program, with its separator; false when unknown.
bool OwnDirectory(std::string* dir) {
  char self[4096];
  if (!Plat().ProgramPath(self, sizeof self)) return false;
  *dir = PathToHost(self);
  dir->erase(dir->find_last_of(kHostPathSeparator) + 1);
  return true;
}

std::string SearchPath(const std::string& name) {
  for (const std::string& dir : HostSearchPath())
    if (Executable(PathHostJoined(dir, name))) return PathHostJoined(dir, name);
  return std::string();
}

// kelvane lives beside the front end.
std::string FindKelvane(const char* argv0) {
  // Its file name on this host: kelvane, or kelvane.exe on Windows.
  std::string name = std::string("kelvane") + (kHostPathSeparator == '\\' ? ".exe" : "");
  std::string own;
  if (OwnDirectory(&own) && Executable(own + name)) return own + name;
  std::string invoked = PathToHost(argv0 ? argv0 : "");
  size_t slash = invoked.find_last_of(kHostPathSeparator);
  if (slash != std::string::npos && Executable(invoked.substr(0, slash + 1) + name))
    return AbsolutePath(invoked.substr(0, slash + 1) + name);
  return SearchPath(name);
}

// kNoKelvane: the command line was right, but kelvane is not to be found.
enum class Parsed { kRun, kHelp, kVersion, kError, kNoKelvane };

bool TakesValue(const std::string& name) {
  return name == "--set" || name == "--answers" || name == "--package" || name == "--kelvane" ||
         name == "--journal" || name == "--transcript" || name == "--recover" || name == "--trusted-key";
}

// arg is the option as it was given, for the message.
bool ApplyOption(const std::string& arg, const std::string& name, const std::string& value,
                 FrontEndOptions* options, std::string* error) {
  if (name == "--set") {
    std::string variable, text;
    if (!ParseAssignment(value, &variable, &text, error)) return false;
    options->variables.emplace_back(variable, text);
  } else if (name == "--answers") {
    return ReadAnswersFile(value, options, error);
  } else if (name == "--package") {
    options->package = AbsolutePath(value);
  } else if (name == "--kelvane") {
    options->kelvane = AbsolutePath(value);
  } else if (name == "--journal") {
    options->journal = AbsolutePath(value);
  } else if (name == "--transcript") {
    options->transcript = value;
  } else if (name == "--recover" && value == "--all") {
    options->recover_all = true;
  } else if (name == "--recover") {
    options->recover = AbsolutePath(value);
  } else if (name == "--trusted-key") {
    options->trusted_keys.push_back(AbsolutePath(value));
  } else {
    *error = "unknown option " + arg;
    return false;
  }
  return true;
}

// The option at argv[*i], as --name=value or --name value (*i then moves on
// to the value).
bool ReadOption(int argc, char** argv, int* i, FrontEndOptions* options, std::string* error) {
  std::string arg = argv[*i];
  size_t equals = arg.find('=');
  // Split at the first equals sign, so --set=A=b gives the name --set and the value A=b. A flag
  // given with a value, such as --json=1, also comes here and is refused as unknown.
  if (equals != std::string::npos) return ApplyOption(arg, arg.substr(0, equals), arg.substr(equals + 1), options, error);
  if (!TakesValue(arg)) {
    *error = "unknown option " + arg;
    return false;
  }
  if (*i + 1 >= argc) {
    *error = arg + " needs a value";
    return false;
  }
  // Moves the caller's index onto the value, so that the loop in ReadArguments does not read it
  // again as an argument. The value is taken whatever it looks like, even with leading dashes.
  ++*i;
  return ApplyOption(arg, arg, argv[*i], options, error);
}

// The arguments in their order: the first that is wrong, --help or --version
// ends it.
Parsed ReadArguments(int argc, char** argv, FrontEndOptions* options, std::vector<std::string>* positional,
                     std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (IsHelpOption(arg.c_str())) return Parsed::kHelp;
    if (arg == "--version") return Parsed::kVersion;
    if (arg == "--interactive") {
      options->interactive = true;
    } else if (arg == "--check") {
      options->check = true;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--no-transaction") {
      options->transaction = false;
    } else if (arg == "--plan" || arg == "--dry-run") {
      options->plan = true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--yes") {
      options->yes = true;
    } else if (arg == "--allow-unsigned") {
      options->allow_unsigned = true;
    } else if (arg == "--") {
      positional->insert(positional->end(), argv + i + 1, argv + argc);
      break;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      if (!ReadOption(argc, argv, &i, options, error)) return Parsed::kError;
    } else {
      positional->push_back(arg);
    }
  }
  return Parsed::kRun;
}

// What follows once all arguments are read: the spec file, kelvane, the
// package directory's form.
Parsed CompleteOptions(const std::vector<std::string>& positional, const char* argv0, FrontEndOptions* options,
                       std::string* error) {
  if (options->recover_all) {
    for (const std::string& dir : positional) options->recover_dirs.push_back(AbsolutePath(dir));
    return Parsed::kRun;
  }
  if (!options->recover.empty()) {
    if (positional.empty()) return Parsed::kRun;
    *error = "--recover takes no spec file";
    return Parsed::kError;
  }
  if (positional.size() != 1) {
    *error = "give exactly one spec file";
    return Parsed::kError;
  }
  // kelvane runs in the package directory: the spec path must not depend on it.
  options->spec = AbsolutePath(positional[0]);
  if (options->kelvane.empty() && !options->plan && !options->check) {  // a check runs no kelvane
    options->kelvane = FindKelvane(argv0);
    if (options->kelvane.empty()) {
      *error = "cannot find kelvane beside kelvane-frontend; give --kelvane PATH";
      return Parsed::kNoKelvane;
    }
  }
  std::string& package = options->package;
  while (package.size() > 1 && package.back() == kHostPathSeparator && !(package.size() == 3 && package[1] == ':'))
    package.pop_back();
  return Parsed::kRun;
}

Parsed ParseOptions(int argc, char** argv, FrontEndOptions* options, std::string* error) {
  std::vector<std::string> positional;
  Parsed parsed = ReadArguments(argc, argv, options, &positional, error);
  if (parsed != Parsed::kRun) return parsed;
  return CompleteOptions(positional, argv[0], options, error);
}

// Its own version, then that of the kelvane it would run, read from the mark
// in kelvane's file; "unknown" with the reason when there is none. The exit
// code is 0 either way: the front end's own version was shown.
int ShowVersion(const FrontEndOptions& options, const char* argv0) {
  PrintVersionLine("kelvane-frontend");
  std::string kelvane = options.kelvane.empty() ? FindKelvane(argv0) : options.kelvane;
  // Stands as the reason when no kelvane is found; otherwise ReadVersionMark is handed the same
  // string for a reason of its own.
  std::string why = "cannot find kelvane beside kelvane-frontend; give --kelvane PATH";
  std::string version = kelvane.empty() ? std::string() : ReadVersionMark(kelvane, &why);
  if (version.empty()) printf("kelvane-version unknown (%s)\n", why.c_str());
  else printf("kelvane-version %s (%s)\n", version.c_str(), kelvane.c_str());
  return 0;
}

int Usage(const std::string& error) {
  fprintf(stderr, "kelvane-frontend: %s\nTry 'kelvane-frontend --help'.\n", error.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  FaultSwitchInstall("kelvane-frontend");
  FrontEndOptions options;
  std::string error;
  Parsed parsed = ParseOptions(argc, argv, &options, &error);
  if (parsed == Parsed::kHelp) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (parsed == Parsed::kVersion) return ShowVersion(options, argv[0]);
  if (parsed == Parsed::kError) return Usage(error);
  if (parsed == Parsed::kNoKelvane) {
    fprintf(stderr, "kelvane-frontend: %s\n", error.c_str());
    return kExitRefused;
  }
  if (options.recover_all) return RecoverEvery(options.recover_dirs, RecoveryWords());
  if (!options.recover.empty()) return RecoverInstallation(options.recover);
  if (options.check) return CheckCommand(options);
  if (options.plan) return PlanRun(options);
  return SessionRun(options);
}
