// kelvane-query: shows what is installed and whether each patch can be
// taken off now.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/help_option.h"
#include "common/version.h"
#include "query.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error.
// KELVANE_EXIT_CODES_DOC is joined in by literal concatenation, so it must stay a string literal.
// The tests compare the first line and the "Exit status" line word for word.
const char kUsage[] =
    "Usage: kelvane-query [--json] [INSTALLDIR | PRODUCT]\n"
    "       kelvane-query [--json] files INSTALLDIR COMPONENT\n"
    "       kelvane-query [--json] verify INSTALLDIR\n"
    "\n"
    "Shows what kelvane installed, from the installation's manifest and its\n"
    "backup archives: the product, the patches applied with the component\n"
    "revisions each uses, each component's revisions with their reference and\n"
    "file counts, the backup archives and whether they verify, and for each\n"
    "patch whether it can be taken off now, or why not. It changes nothing.\n"
    "\n"
    "  (no argument)  every product of the machine's catalog\n"
    "  INSTALLDIR     the installation in that directory\n"
    "  PRODUCT        the product of the catalog of that name\n"
    "  files          the files of COMPONENT's installed revision\n"
    "  verify         the installed files against the record of what was\n"
    "                 installed: one line per file that differs, its codes S\n"
    "                 (size), M (mode), 5 (SHA-256) or missing, and the\n"
    "                 component revision and patch that installed it\n"
    "  --json         one JSON document in place of the text (docs/query.md)\n"
    "  --help         shows this text\n"
    "  --version      shows the version of kelvane-query\n"
    "\n"
    "Exit status (the same table for every kelvane program, " KELVANE_EXIT_CODES_DOC "):\n"
    "0 shown; 1 the installation, the product, the component, the catalog or a\n"
    "manifest cannot be found or read (the others are still shown); 64 usage\n"
    "error. verify: 0 every recorded file is as it was installed, 6 some differ\n"
    "or are missing, 5 the installation has no record (installed before files\n"
    "were recorded).\n";

// The words keep their order on the command line: main looks at words[0] for "files" or "verify"
// and otherwise takes it as the target.
struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> words;
};

// An option may stand anywhere; "--" ends them.
bool ReadOptions(int argc, char** argv, Options* options, std::string* problem) {
  // After the first "--" each argument is a word, even one that starts with a dash: "-- --json"
  // asks for a product named --json. The first "--" itself is dropped, a second one is a word.
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Reading goes on after a help option, so an unknown option later on the line is still a usage
    // error.
    if (!only_words && IsHelpOption(arg.c_str())) options->help = true;
    else if (only_words || arg.empty() || arg[0] != '-' || arg == "-") options->words.push_back(arg);
    else if (arg == "--") only_words = true;
    else if (arg == "--json") options->json = true;
    else if (arg == "--version") options->version = true;
    else {
      *problem = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

// Standard output stays empty, so a reader of --json output never gets the usage text as a
// document.
int Usage(const std::string& problem) {
  fprintf(stderr, "kelvane-query: %s\n\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

// A query changes nothing: what it cannot read is a failure with nothing to put back.
int NotFound(const std::string& problem) {
  // The message can quote the command line or names out of a manifest, so it is passed through
  // RemovalPrintable before it is printed.
  fprintf(stderr, "kelvane-query: %s\n", RemovalPrintable(problem).c_str());
  return kExitUndone;
}

// Reads words[1] and words[2] unchecked: main must have made sure that there are three words.
int Files(const Options& options) {
  QueryProduct product;
  std::string problem;
  if (!QueryOne(options.words[1], &product, &problem)) return NotFound(problem);
  int revision = 0;
  std::vector<QueryFile> files;
  if (!QueryComponentFiles(product, options.words[2], &revision, &files, &problem)) return NotFound(problem);
  // Built only after both lookups succeeded, so a failure leaves standard output empty.
  std::string out = options.json ? QueryFilesJson(product, options.words[2], revision, files)
                                 : QueryFilesText(product, options.words[2], revision, files);
  fputs(out.c_str(), stdout);
  return kExitSucceeded;
}

// A target or catalog that cannot be read ends the run with no report. Failures of single products
// come after the report, on standard error, and still turn the exit code into kExitUndone.
int Report(const Options& options) {
  QueryReport report;
  std::string problem;
  // An empty target stands for the whole catalog.
  if (!QueryCollect(options.words.empty() ? "" : options.words[0], &report, &problem)) return NotFound(problem);
  fputs((options.json ? QueryJson(report) : QueryText(report)).c_str(), stdout);
  for (const QueryFailure& failure : report.failures)
    fprintf(stderr, "kelvane-query: %s: %s\n", RemovalPrintable(failure.product).c_str(),
            RemovalPrintable(failure.problem).c_str());
  return report.failures.empty() ? kExitSucceeded : kExitUndone;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string problem;
  // The order decides between options given together: a problem wins over --help, and --help over
  // --version.
  if (!ReadOptions(argc, argv, &options, &problem)) return Usage(problem);
  if (options.help) {
    fputs(kUsage, stdout);
    return kExitSucceeded;
  }
  if (options.version) {
    PrintVersionLine("kelvane-query");
    return kExitSucceeded;
  }
  // Stands before the general limit of one word, as "files" comes with two more. A directory of
  // that name can still be shown as ./files.
  if (!options.words.empty() && options.words[0] == "files") {
    if (options.words.size() != 3) return Usage("files takes an installation directory and a component");
    return Files(options);
  }
  if (!options.words.empty() && options.words[0] == "verify") {
    if (options.words.size() != 2) return Usage("verify takes an installation directory");
    // verify prints its own result and has exit codes of its own, so its code is passed on
    // unchanged.
    return QueryVerify(options.words[1], options.json);
  }
  if (options.words.size() > 1) return Usage("at most one installation directory or product");
  return Report(options);
}
