// The one table of exit codes: every program, run as a user runs it, ends
// each outcome it has with the code that docs/exit-codes.md gives, and the
// document, the header and the programs agree both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "hive/hive.h"
#include "support/exit_code_table.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Public: the table of cases below prepares each run through it.
class ExitCodeRunTest : public ::testing::Test {
 public:
  // Runs once through gtest and again for each case of the table, after the temp folder has been
  // emptied. It must therefore build all that a case needs and assign, not append to, the members
  // it sets.
  void SetUp() override {
    product = temp.path() + "/product";
    WriteMode(product + "/conf/server.conf", "# as shipped\nport=7100\n", 0640);
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
    fs::create_directories(temp.path() + "/system");
    static int count = 0;
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // cases of one process apart, so no case can meet a lock that another one still holds.
    lock_name = "KelvaneExitTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    // Registry, system directory and service manager all point away from the host's own. With
    // /bin/false as the service manager, each call to it fails at once and touches no real
    // service.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  // Writes the example spec anew at each call, with the lock name of the current SetUp put in. The
  // result depends on lock_name, so call it only after SetUp.
  std::string Spec(const std::string& name) {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    std::string path = temp.path() + "/" + name + ".hive";
    WriteFile(path, Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name));
    return path;
  }

  // A copy of an example package, to be spoilt.
  std::string Package(const std::string& name) {
    std::string copy = temp.path() + "/package-" + name;
    // A package may be asked for twice in one case, as in the "installed already" case; clearing
    // the old copy gives the second caller an unspoilt one and keeps fs::copy from failing on
    // files that exist.
    fs::remove_all(copy);
    fs::copy(std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name, copy, fs::copy_options::recursive);
    return copy;
  }

  // Builds the command line without running it. The extra options go in before the spec, which
  // stays the last argument, and the spec file is written as a side effect.
  std::vector<std::string> Frontend(const std::string& spec, const std::string& package,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes",
                                     "--set", "LOCALONLY=no", "--set", "logfile=" + temp.path() + "/install.log"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(Spec(spec));
    return args;
  }

  // A failed ASSERT here leaves only this helper, and the calling lambda carries on. The table's
  // loop asks HasFatalFailure after each preparation for that reason.
  void InstallBase() {
    RunResult run = RunProgram(Frontend("base", Package("base")), {.env = env});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }

  // Sets one value deep in the installed manifest. The last name is the key and those before it
  // are nested sections from the root down: {"Components", "core", "Uninstall", "1"} opens
  // Components, core and Uninstall, then sets "1" there. The base must be installed first, since
  // the manifest is loaded, changed and saved whole.
  void SetInManifest(const std::vector<std::string>& names, const std::string& value) {
    Hive manifest = nullptr;
    ASSERT_TRUE(HiveCreate(&manifest));
    ASSERT_EQ(HiveLoad(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveSection section = nullptr;
    // The bound is written i + 1 < size so that an empty list cannot wrap around below zero. Names
    // go in through "%s" because the functions take a format, and a percent sign in a name would
    // otherwise be read as one.
    for (size_t i = 0; i + 1 < names.size(); ++i)
      section = HiveMakeChildSection(manifest, section, "%s", names[i].c_str());
    HiveSetChildString(manifest, section, value.c_str(), "%s", names.back().c_str());
    ASSERT_EQ(HiveSave(manifest, (product + "/.manifest.hive").c_str()), 0);
    HiveFree(manifest);
  }

  void FailingPostInstall(const std::string& package) {
    // The script's 7 is only a failure to provoke; the code expected of the program comes from the
    // outcome's class, not from this number.
    WriteMode(package + "/scripts/post-install.sh", "#!/bin/sh\nexit 7\n", 0755);
  }

  // A journal whose header does not match its check sum, with a record after it.
  void DamagedJournal() {
    WriteFile(product + "/.kelvane-txn/journal", "kelvane-journal 1 * 00000000\n1 1 end 0 00000000\n");
  }

  TempDir temp;
  // Both change with each SetUp, so a preparation reads them through its pointer when it runs and
  // does not capture them when the table is built.
  std::string product, lock_name;
  std::vector<std::string> env;
};

// One case: a program in one outcome, reached as a user reaches it.
struct Outcome {
  // This name is what gets compared with the document at the end, while the binary that runs is
  // the first argument from prepare. Nothing ties the two together, so keep them in step when
  // adding a case.
  const char* program;
  const char* what;
  const char* outcome;  // the class as the document names it
  // Called after SetUp and before the run that is judged. Whatever it runs itself needs t->env
  // passed explicitly.
  std::function<std::vector<std::string>(ExitCodeRunTest*)> prepare;  // the command line, after any setup
};

TEST_F(ExitCodeRunTest, EveryProgramEndsEachOutcomeWithTheDocumentedCode) {
  const std::string bak = "/.backups/core-0.bak";
  std::vector<Outcome> cases = {
      {"kelvane-frontend", "the base installed", "succeeded",
       [](ExitCodeRunTest* t) { return t->Frontend("base", t->Package("base")); }},
      {"kelvane-frontend", "a PostInstall script fails", "failed, put back",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         std::string package = t->Package("patch");
         // Spoils the copy in the temp folder, so the examples in the source tree stay as they are
         // for the other cases.
         t->FailingPostInstall(package);
         return t->Frontend("patch", package);
       }},
      {"kelvane-frontend", "a script fails without a transaction", "failed, not put back",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         std::string package = t->Package("patch");
         t->FailingPostInstall(package);
         // The same failure as in the case before; only --no-transaction differs, and it alone
         // moves the outcome from "put back" to "not put back".
         return t->Frontend("patch", package, {"--no-transaction"});
       }},
      {"kelvane-frontend", "--recover finds a damaged journal", "failed, not put back",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         // Planted after the installation, which thus runs to its end without meeting the damaged
         // journal.
         t->DamagedJournal();
         return std::vector<std::string>{KELVANE_FRONTEND_BINARY, "--recover", t->product};
       }},
      {"kelvane-frontend", "a package file is missing", "refused",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         std::string package = t->Package("patch");
         fs::remove(package + "/web/help.html");
         return t->Frontend("patch", package);
       }},
      {"kelvane-frontend", "--plan of a product that is not installed", "refused",
       [](ExitCodeRunTest* t) { return t->Frontend("patch", t->Package("patch"), {"--plan"}); }},
      {"kelvane-frontend", "the end of input at an interactive question", "cancelled",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         // The run gets no input, so the first question that --interactive asks meets the end of
         // input.
         return t->Frontend("patch", t->Package("patch"), {"--interactive"});
       }},
      {"kelvane-frontend", "a silent run of a patch installed already", "nothing to do",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         RunResult first = RunProgram(t->Frontend("patch", t->Package("patch")), {.env = t->env});
         // The first run has to succeed, or the second would not find the patch in place. EXPECT
         // is used because ASSERT cannot return from a lambda that gives a value.
         EXPECT_EQ(first.code, 0) << first.out << first.err;
         return t->Frontend("patch", t->Package("patch"));
       }},
      {"kelvane-frontend", "--check finds a misspelt variable", "warnings",
       [](ExitCodeRunTest* t) { return t->Frontend("base", t->Package("base"), {"--check", "--set", "BAKUP=no"}); }},
      {"kelvane-frontend", "an unknown option", "usage error",
       [](ExitCodeRunTest*) { return std::vector<std::string>{KELVANE_FRONTEND_BINARY, "--bogus", "x.hive"}; }},
      {"kelvane-frontend", "--plan with a wrong --set", "usage error",
       [](ExitCodeRunTest*) {
         return std::vector<std::string>{KELVANE_FRONTEND_BINARY, "--plan", "--set", "NOVALUE", "x.hive"};
       }},

      {"kelvane-remove", "the base taken off", "succeeded",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         return std::vector<std::string>{KELVANE_REMOVE_BINARY, "--yes", t->product, "Base"};
       }},
      {"kelvane-remove", "an Uninstall script fails", "failed, put back",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         // Puts a failing command into the installed manifest, which is where the removal finds
         // its scripts; the package plays no part by then.
         t->SetInManifest({"Components", "core", "Uninstall", "1"}, KELVANE_HELPER_DIR "/proc_exit 7");
         return std::vector<std::string>{KELVANE_REMOVE_BINARY, "--yes", t->product, "Base"};
       }},
      {"kelvane-remove", "--recover finds a damaged journal", "failed, not put back",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         t->DamagedJournal();
         return std::vector<std::string>{KELVANE_REMOVE_BINARY, "--recover", t->product};
       }},
      {"kelvane-remove", "a patch that is not installed", "refused",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         return std::vector<std::string>{KELVANE_REMOVE_BINARY, "--yes", t->product, "SP9"};
       }},
      {"kelvane-remove", "SIGTERM while a script runs", "cancelled",
       [](ExitCodeRunTest* t) {
         // Field 4 of /proc/PID/stat is the parent's process id. The script starts from its own
         // parent, reads the guardian's id into g, then reads the guardian's parent,
         // kelvane-remove, and signals that one. The sleep keeps the script alive while the signal
         // is acted on. Cutting at blanks works only while no process name on the way contains
         // one.
         t->InstallBase();
         // The script's parent is the removal's second process, a child of
         // the guardian, which kelvane-remove started.
         t->SetInManifest({"Components", "core", "PreUninstall", "1"},
                          "/bin/sh -c \"g=$(cut -d' ' -f4 /proc/$PPID/stat); kill -TERM $(cut -d' ' -f4 /proc/$g/stat); "
                          "sleep 1\"");
         return std::vector<std::string>{KELVANE_REMOVE_BINARY, "--yes", t->product, "Base"};
       }},
      {"kelvane-remove", "no patch named", "usage error",
       [](ExitCodeRunTest* t) { return std::vector<std::string>{KELVANE_REMOVE_BINARY, t->product}; }},

      {"kelvane-query", "an installation shown", "succeeded",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         return std::vector<std::string>{KELVANE_QUERY_BINARY, t->product};
       }},
      {"kelvane-query", "verify: a file changed since it was installed", "warnings",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         WriteFile(t->product + "/lib/core.dat", "changed by hand\n");
         return std::vector<std::string>{KELVANE_QUERY_BINARY, "verify", t->product};
       }},
      {"kelvane-query", "verify: an installation without a record of its files", "nothing to do",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         // Only the record of files goes; the manifest stays, so the installation is still found
         // but there is nothing to verify it against.
         fs::remove(t->product + "/.manifest.files");
         return std::vector<std::string>{KELVANE_QUERY_BINARY, "verify", t->product};
       }},
      {"kelvane-query", "no installation there", "failed, put back",
       [](ExitCodeRunTest* t) { return std::vector<std::string>{KELVANE_QUERY_BINARY, t->product}; }},
      {"kelvane-query", "an unknown option", "usage error",
       [](ExitCodeRunTest*) { return std::vector<std::string>{KELVANE_QUERY_BINARY, "--bogus"}; }},

      {"kelvane-archive", "an archive verified", "succeeded",
       [bak](ExitCodeRunTest* t) {
         t->InstallBase();
         // The archive is one that installing the base has left in the product, so this case also
         // depends on that file name staying the same.
         return std::vector<std::string>{KELVANE_ARCHIVE_BINARY, "verify", t->product + bak};
       }},
      {"kelvane-archive", "an archive that is not one", "failed, put back",
       [](ExitCodeRunTest* t) {
         WriteFile(t->temp.path() + "/not.bak", "not an archive");
         return std::vector<std::string>{KELVANE_ARCHIVE_BINARY, "verify", t->temp.path() + "/not.bak"};
       }},
      {"kelvane-archive", "no archive named", "usage error",
       [](ExitCodeRunTest*) { return std::vector<std::string>{KELVANE_ARCHIVE_BINARY, "list"}; }},

      {"kelvane-fleet-report", "the page of one host's query", "succeeded",
       [](ExitCodeRunTest* t) {
         t->InstallBase();
         // The report is fed a real query document, not a hand-written one, so the two programs'
         // formats are held together here. The query must end with 0 for its output to be usable.
         RunResult query = RunProgram({KELVANE_QUERY_BINARY, "--json", t->product}, {.env = t->env});
         EXPECT_EQ(query.code, 0) << query.err;
         WriteFile(t->temp.path() + "/fleet/app01.json", query.out);
         return std::vector<std::string>{KELVANE_FLEET_REPORT, "-o", t->temp.path() + "/index.html",
                                         t->temp.path() + "/fleet"};
       }},
      {"kelvane-fleet-report", "a host's document that is no JSON", "failed, put back",
       [](ExitCodeRunTest* t) {
         WriteFile(t->temp.path() + "/fleet/app01.json", "kelvane-query: cannot read\n");
         return std::vector<std::string>{KELVANE_FLEET_REPORT, t->temp.path() + "/fleet"};
       }},
      {"kelvane-fleet-report", "no directory named", "usage error",
       [](ExitCodeRunTest*) { return std::vector<std::string>{KELVANE_FLEET_REPORT, "-o", "index.html"}; }},
  };

  // Pairs of program and code. Being a set, it counts an outcome once however many cases reach it:
  // the two "refused" cases of kelvane-frontend leave a single pair.
  std::set<std::pair<std::string, int>> reached;

  for (const Outcome& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what);
    // A class name missing from the document stops the test here with its name; the at() below
    // would throw instead.
    ASSERT_EQ(ExitClasses().count(c.outcome), 1u) << c.outcome;
    int expected = ExitClasses().at(c.outcome);
    // Each case on an installation of its own.
    for (const auto& entry : fs::directory_iterator(temp.path())) fs::remove_all(entry.path());
    // Called by hand because gtest runs it only once per test. It has to come after the wipe and
    // before prepare, which uses the new product folder, lock name and environment.
    SetUp();
    std::vector<std::string> args = c.prepare(this);
    // Catches an ASSERT that failed inside a helper called by prepare; without this the program
    // would run on a half-made installation and report a misleading code.
    if (HasFatalFailure()) return;
    // Relative names in the cases, such as x.hive and index.html, are resolved in the temp folder
    // and so cannot hit files where the tests were started.
    RunResult run = RunProgram(args, {.env = env, .cwd = temp.path()});
    EXPECT_EQ(run.code, expected) << run.out << run.err;
    // Records the code that came, not the one expected, so a wrong code also shows up in the
    // comparison at the end.
    reached.insert({c.program, run.code});
  }
  // Fails both for a documented code that no case reaches and for a reached code that is not
  // documented. A new code for a program therefore needs a row in the document and a case above.
  EXPECT_EQ(reached, DocumentedProgramCodes()) << "every outcome that the document gives a program is reached, and only those";
}

// --help ends with 0 and sends the reader to the table.
TEST(ExitCodeHelpTest, EveryProgramsHelpPointsToTheTable) {
  for (const char* program : {KELVANE_FRONTEND_BINARY, KELVANE_REMOVE_BINARY, KELVANE_QUERY_BINARY,
                              KELVANE_ARCHIVE_BINARY, KELVANE_FLEET_REPORT}) {
    SCOPED_TRACE(program);
    RunResult help = RunProgram({program, "--help"});
    EXPECT_EQ(help.code, kExitSucceeded);
    // Looked for on standard output only; help written to standard error would fail here.
    EXPECT_NE(help.out.find("Exit status (the same table for every kelvane program, docs/exit-codes.md):\n"),
              std::string::npos)
        << help.out;
  }
}

}  // namespace
