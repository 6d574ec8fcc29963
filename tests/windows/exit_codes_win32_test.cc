// The one table of exit codes on Windows: kelvane-frontend.exe,
// kelvane-remove.exe, kelvane-query.exe and kelvane-archive.exe, run as an
// administrator runs them, end each outcome with the documented code.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "hive/hive.h"
#include "support/exit_code_table.h"
#include "windows/windows_test_util.h"

namespace {

// Drives the Windows programs through a table of cases and holds their exit codes against the
// documented ones. Each case's function prepares an installation, archive or command line through
// the fixture and returns the arguments of one last run, which the loop starts and measures.
// Arguments become a command line in which each is put in double quotes and nothing is escaped, so
// they must hold no quotes of their own. The fixture's paths and counters are shared by the whole
// table, and the loop renews the paths before each case. The program and code pairs reached are
// compared with the documented set at the end.
std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "\"" : " \"") + arg + "\"";
  return line;
}

// Public: the table of cases below prepares each run through it.
class ExitCodeWindowsTest : public testing::Test {
 public:
  // gtest calls this once before the test body and the loop calls it again for each case, so case1
  // stays unused and the first row of the table runs in case2. The product folder is only named
  // here, not created.
  void SetUp() override {
    work = WindowsPath(dir.path()) + "\\case" + std::to_string(++count);
    ASSERT_TRUE(CreateDirectoryA(work.c_str(), nullptr)) << work;
    product = work + "\\product";
    probe = HelperPath("probe");
  }

  // A spec file of one component core with a PostInstall script, and its
  // package.
  std::string Spec(const std::string& patch, int revision, const std::string& post_install = "exit 0") {
    // Patch and revision name both the package folder and the spec file: Spec("SP1", 2) gives
    // SP1-2 and SP1-2.hive. A second call with the same pair in one case writes the same files
    // again, and the folders being there already does no harm.
    std::string name = patch + "-" + std::to_string(revision);
    std::string package = work + "\\" + name;
    CreateDirectoryA(package.c_str(), nullptr);
    CreateDirectoryA((package + "\\lib").c_str(), nullptr);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this method
    // returns a string. A failed write is therefore reported but does not stop the case.
    EXPECT_TRUE(WriteWholeFile(package + "\\lib\\core.dat", "core, revision " + std::to_string(revision) + "\n"));
    std::string spec = "Product\n.LongName=Kelvane Exit Codes\n.Version=1.0\n";
    if (patch != "Base") spec += ".WasInstalledAsAPatch=Base\n";
    // The number of leading dots gives the depth of a key. "Base" is written as an empty patch
    // name without WasInstalledAsAPatch, while SP1 gets its own name and names Base there.
    spec += "Patch\n.Name=" + (patch == "Base" ? std::string() : patch) +
            "\n.Components\n..core\n...Revision=" + std::to_string(revision) +
            "\n...Files\n....Win32\n.....x64\n......lib\\core.dat=\n"
            "...PostInstall\n....Win32\n.....x64\n......1=" + probe + " " + post_install + "\n";
    std::string path = work + "\\" + name + ".hive";
    EXPECT_TRUE(WriteWholeFile(path, spec));
    return path;
  }

  // The options in more go in front of the spec file, which stays the last argument.
  std::vector<std::string> Frontend(const std::string& spec, const std::vector<std::string>& more = {}) {
    // Takes off the five characters of ".hive", which leaves the package folder that Spec made:
    // work\SP1-2.hive gives work\SP1-2. A spec path must therefore come from Spec or follow its
    // naming.
    std::string package = spec.substr(0, spec.size() - 5);
    std::vector<std::string> args = {WindowsPath(KELVANE_FRONTEND_BINARY), "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product,
                                     "--set", "BACKUP=yes", "--set", "logfile=" + work + "\\install.log"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }

  // Returns the program's exit code, or -2 when it could not be started, in which case output is
  // left as it was.
  int Run(const std::vector<std::string>& args, std::string* output) {
    CapturedRun run;
    if (!StartCapturing(CommandLine(args), work + "\\run" + std::to_string(++runs) + ".out", &run)) return -2;
    return FinishCapturing(&run, output);
  }

  // A fatal failure here only returns from this method. The case's function carries on and still
  // returns its arguments, so the loop has to look at HasFatalFailure before it runs them.
  void Install(const std::string& patch, int revision) {
    std::string output;
    ASSERT_EQ(Run(Frontend(Spec(patch, revision)), &output), 0) << output;
  }

  // All names but the last are sections, each made inside the one before, and the last is the key
  // that gets the value. {"Components", "core", "Uninstall", "1"} sets key 1 in
  // Components/core/Uninstall. The manifest must load, so an installation has to come first.
  void SetInManifest(const std::vector<std::string>& names, const std::string& value) {
    Hive manifest = nullptr;
    ASSERT_TRUE(HiveCreate(&manifest));
    ASSERT_EQ(HiveLoad(manifest, (product + "\\.manifest.hive").c_str()), 0);
    HiveSection section = nullptr;
    for (size_t i = 0; i + 1 < names.size(); ++i)
      section = HiveMakeChildSection(manifest, section, "%s", names[i].c_str());
    HiveSetChildString(manifest, section, value.c_str(), "%s", names.back().c_str());
    ASSERT_EQ(HiveSave(manifest, (product + "\\.manifest.hive").c_str()), 0);
    HiveFree(manifest);
  }

  void DamagedJournal() {
    CreateDirectoryA((product + "\\.kelvane-txn").c_str(), nullptr);
    ASSERT_TRUE(WriteWholeFile(product + "\\.kelvane-txn\\journal",
                               "kelvane-journal 1 * 00000000\n1 1 end 0 00000000\n"));
  }

  TempDir dir;
  std::string work, product, probe;
  // SetUp does not reset these: count keeps the case folders apart, and runs numbers the output
  // files on through the whole table.
  int count = 0, runs = 0;
};

struct Outcome {
  const char* program;
  const char* what;
  const char* outcome;  // the class as docs/exit-codes.md names it
  // Runs after SetUp. Whatever it installs is only groundwork; the code that counts is that of the
  // command it returns.
  std::function<std::vector<std::string>(ExitCodeWindowsTest*)> prepare;
};

std::string Exe(const char* built) { return WindowsPath(built); }

TEST_F(ExitCodeWindowsTest, EveryProgramEndsEachOutcomeWithTheDocumentedCode) {
  using T = ExitCodeWindowsTest;
  std::vector<Outcome> cases = {
      {"kelvane-frontend", "the base installed", "succeeded", [](T* t) { return t->Frontend(t->Spec("Base", 1)); }},
      {"kelvane-frontend", "a PostInstall script fails", "failed, put back",
       [](T* t) {
         t->Install("Base", 1);
         return t->Frontend(t->Spec("SP1", 2, "exit 7"));
       }},
      {"kelvane-frontend", "a script fails without a transaction", "failed, not put back",
       [](T* t) {
         t->Install("Base", 1);
         return t->Frontend(t->Spec("SP1", 2, "exit 7"), {"--no-transaction"});
       }},
      {"kelvane-frontend", "a package file is missing", "refused",
       [](T* t) {
         t->Install("Base", 1);
         // Spec writes core.dat itself, so the deletion has to follow it. The spec file still
         // lists the file that is then missing.
         std::string spec = t->Spec("SP1", 2);
         DeleteFileA((t->work + "\\SP1-2\\lib\\core.dat").c_str());
         return t->Frontend(spec);
       }},
      {"kelvane-frontend", "the end of input at an interactive question", "cancelled",
       [](T* t) {
         t->Install("Base", 1);
         return t->Frontend(t->Spec("SP1", 2), {"--interactive"});
       }},
      {"kelvane-frontend", "a silent run of a patch installed already", "nothing to do",
       [](T* t) {
         t->Install("Base", 1);
         t->Install("SP1", 2);
         return t->Frontend(t->Spec("SP1", 2));
       }},
      {"kelvane-frontend", "--check finds a misspelt variable", "warnings",
       [](T* t) { return t->Frontend(t->Spec("Base", 1), {"--check", "--set", "BAKUP=no"}); }},
      {"kelvane-frontend", "an unknown option", "usage error",
       [](T*) { return std::vector<std::string>{Exe(KELVANE_FRONTEND_BINARY), "--bogus", "x.hive"}; }},

      {"kelvane-remove", "a patch taken off", "succeeded",
       [](T* t) {
         t->Install("Base", 1);
         t->Install("SP1", 2);
         return std::vector<std::string>{Exe(KELVANE_REMOVE_BINARY), "--yes", t->product, "SP1"};
       }},
      {"kelvane-remove", "an Uninstall script fails", "failed, put back",
       [](T* t) {
         t->Install("Base", 1);
         t->Install("SP1", 2);
         // Spec writes only a PostInstall script, so the failing Uninstall script is put straight
         // into the manifest, after the installations that make it.
         t->SetInManifest({"Components", "core", "Uninstall", "1"}, t->probe + " exit 7");
         return std::vector<std::string>{Exe(KELVANE_REMOVE_BINARY), "--yes", t->product, "SP1"};
       }},
      {"kelvane-remove", "--recover finds a damaged journal", "failed, not put back",
       [](T* t) {
         t->Install("Base", 1);
         t->DamagedJournal();
         return std::vector<std::string>{Exe(KELVANE_REMOVE_BINARY), "--recover", t->product};
       }},
      {"kelvane-remove", "a patch that is not installed", "refused",
       [](T* t) {
         t->Install("Base", 1);
         return std::vector<std::string>{Exe(KELVANE_REMOVE_BINARY), "--yes", t->product, "SP9"};
       }},
      {"kelvane-remove", "no patch named", "usage error",
       [](T* t) { return std::vector<std::string>{Exe(KELVANE_REMOVE_BINARY), t->product}; }},

      {"kelvane-query", "an installation shown", "succeeded",
       [](T* t) {
         t->Install("Base", 1);
         return std::vector<std::string>{Exe(KELVANE_QUERY_BINARY), t->product};
       }},
      {"kelvane-query", "verify: a file changed since it was installed", "warnings",
       [](T* t) {
         t->Install("Base", 1);
         EXPECT_TRUE(WriteWholeFile(t->product + "\\lib\\core.dat", "changed by hand\n"));
         return std::vector<std::string>{Exe(KELVANE_QUERY_BINARY), "verify", t->product};
       }},
      {"kelvane-query", "verify: an installation without a record of its files", "nothing to do",
       [](T* t) {
         t->Install("Base", 1);
         DeleteFileA((t->product + "\\.manifest.files").c_str());
         return std::vector<std::string>{Exe(KELVANE_QUERY_BINARY), "verify", t->product};
       }},
      {"kelvane-query", "no installation there", "failed, put back",
       [](T* t) { return std::vector<std::string>{Exe(KELVANE_QUERY_BINARY), t->product}; }},
      {"kelvane-query", "an unknown option", "usage error",
       [](T*) { return std::vector<std::string>{Exe(KELVANE_QUERY_BINARY), "--bogus"}; }},

      {"kelvane-archive", "an archive verified", "succeeded",
       [](T* t) {
         t->Install("Base", 1);
         return std::vector<std::string>{Exe(KELVANE_ARCHIVE_BINARY), "verify", t->product + "\\.backups\\core-0.bak"};
       }},
      {"kelvane-archive", "an archive that is not one", "failed, put back",
       [](T* t) {
         EXPECT_TRUE(WriteWholeFile(t->work + "\\not.bak", "not an archive"));
         return std::vector<std::string>{Exe(KELVANE_ARCHIVE_BINARY), "verify", t->work + "\\not.bak"};
       }},
      {"kelvane-archive", "no archive named", "usage error",
       [](T*) { return std::vector<std::string>{Exe(KELVANE_ARCHIVE_BINARY), "list"}; }},
  };

  // A set, so cases of one program that end with the same code count once.
  std::set<std::pair<std::string, int>> reached;
  for (const Outcome& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what);
    // Checked before the lookup below, where at() would throw on a class name that the table
    // lacks.
    ASSERT_EQ(ExitClasses().count(c.outcome), 1u) << c.outcome;
    SetUp();
    std::vector<std::string> args = c.prepare(this);
    // Leaves the loop but not the test, so the comparison at the end still runs, with the pairs
    // reached so far.
    if (HasFatalFailure()) break;
    std::string output;
    int code = Run(args, &output);
    EXPECT_EQ(code, ExitClasses().at(c.outcome)) << output;
    // The code is entered even when it was not the expected one, so a wrong code can show up again
    // in the last comparison.
    reached.insert({c.program, code});
  }
  // Under wine, kelvane-remove acts on Ctrl-C only once the script it waits
  // for has ended by itself: its cancellation is left to the POSIX test.
  std::set<std::pair<std::string, int>> documented = DocumentedProgramCodes();
  documented.erase({"kelvane-remove", kExitCancelled});
  // The fleet's page is written on a POSIX controller: no Windows program.
  std::erase_if(documented, [](const auto& cell) { return cell.first == "kelvane-fleet-report"; });
  // Equality works both ways: a documented code that no case reaches fails, and so does a code
  // that the document does not give the program. A new documented code needs a case in the table
  // or an exception above.
  EXPECT_EQ(reached, documented) << "every outcome that the document gives a program is reached";
}

}  // namespace
