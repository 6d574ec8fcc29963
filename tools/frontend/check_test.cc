// kelvane-frontend --check over small spec files, and the same check before
// a run: whole runs of the real programs with real files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/child_runner.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

// A patch of two components: core with a file and a PreInstall script from
// the package, web needing core 2.
const char kSpec[] =
    "Product\n"
    ".LongName=Check Sample\n"
    ".Version=1.0\n"
    ".WasInstalledAsAPatch=Base\n"
    ".Detection\n"
    "..Windows\n"
    "...VersionCommand=bin\\server --version\n"
    "...VersionMatch=1.*\n"
    "Patch\n"
    ".Name=P1\n"
    ".Components\n"
    "..core\n"
    "...Revision=2\n"
    "...Files\n"
    "....Win32\n"
    ".....x64\n"
    "......lib\\a.dat=\n"
    "...PreInstall\n"
    "....Win32\n"
    ".....x64\n"
    "......1=$SUPPORTDIR\\scripts\\pre.sh core $INSTALLDIR\n"
    "..web\n"
    "...Revision=2\n"
    "...Requires\n"
    "....core=2\n"
    "...Files\n"
    "....Win32\n"
    ".....x64\n"
    "......web\\b.html=web\\index.html\n";

// Each line gets its own line end, so an empty list gives an empty text and Report then holds the
// summary alone.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The number of the line of text that begins with start.
int LineOf(const std::string& text, const std::string& start) {
  size_t at = text.find("\n" + start);
  int number = 2;
  for (size_t i = 0; i < at; ++i) number += text[i] == '\n';
  return number;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search moves on by one character, so overlapping matches would be counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Gives each test a new temporary folder with a package that holds what kSpec names, so that kSpec
// checks clean and a finding comes from the change that the test makes.
class FrontEndCheckTest : public ::testing::Test {
 protected:
  // Declared first because members are initialized in this order and the two paths below are built
  // from it.
  TempDir temp;
  std::string package = temp.path() + "/package";
  std::string spec = temp.path() + "/patch.hive";

  void SetUp() override {
    WriteFile(package + "/lib/a.dat", "a\n");
    WriteFile(package + "/web/b.html", "b\n");
    // Not named by kSpec. The case of the duplicate destination adds it, and it has to exist there
    // or a missing package file would be reported as well.
    WriteFile(package + "/web/c.html", "c\n");
    // The execute bits matter: without them the PreInstall script would itself be a finding.
    WriteMode(package + "/scripts/pre.sh", "#!/bin/sh\nexit 0\n", 0755);
  }

  // Writes text as the spec file, replacing that of an earlier call, and runs the built front end
  // on it. The extra options go before the spec file's path, which comes last.
  Result Check(const std::string& text, const std::vector<std::string>& more = {}) {
    WriteFile(spec, text);
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--check", "--package", package};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return RunProgram(args, {.cwd = temp.path()});
  }

  // The whole standard output that is expected. The tests compare it for equality, so an
  // additional finding fails them as much as a missing one.
  std::string Report(const std::vector<std::string>& lines, const std::string& summary) {
    return Joined(lines) + spec + ": " + summary + "\n";
  }
};

// The second half adds an x86 list that names lib\old.dat, a file the package does not have. No
// finding may come of it, since only the x64 lists are used here.
TEST_F(FrontEndCheckTest, ACleanSpecFileChecksCleanAndOtherArchitecturesListsAreNoFault) {
  Result clean = Check(kSpec);
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, Report({}, "no problems found"));
  EXPECT_EQ(clean.err, "");

  // Lists under x86 are for the other builds: they name no package file here.
  Result both = Check(Replaced(kSpec, ".....x64\n......lib\\a.dat=\n",
                               ".....x86\n......lib\\old.dat=\n.....x64\n......lib\\a.dat=\n"));
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.out, Report({}, "no problems found"));
}

struct SpecCase {
  const char* name;
  // An empty from leaves kSpec as it is, for cases that only change the options. Text that occurs
  // in both components, such as "...Revision=2", needs a neighbouring line with it to say which
  // one is meant.
  std::string from, to;  // replaced once in kSpec
  std::vector<std::string> options;
  // The findings in the order in which they are printed.
  std::vector<std::string> lines;
  std::string summary;
  int code;
};

// Each case makes one mistake in kSpec or in the options and expects the full report. A misspelt
// key can cost two findings, one for the unknown name and one for the key that is now missing:
// Revison is unknown, and core is left without a Revision.
TEST_F(FrontEndCheckTest, EachMistakeIsNamedWithTheNearestKnownName) {
  int web_revision = LineOf(kSpec, "...Revision=2\n...Requires");
  // The last number is the exit code: 3 as soon as there is an error, with or without warnings, 6
  // for warnings alone and 0 for no finding.
  const std::vector<SpecCase> cases = {
      {"Revison", "..core\n...Revision=2", "..core\n...Revison=2", {},
       {"error: /Patch/Components/core/Revison: unknown key; did you mean Revision?",
        "error: /Patch/Components/core: no Revision; kelvane would install the component as revision 0"},
       "2 errors", 3},
      {"Requirs", "...Requires", "...Requirs", {},
       {"error: /Patch/Components/web/Requirs: unknown key; did you mean Requires?"}, "1 error", 3},
      {"VersionMatc", "...VersionMatch=", "...VersionMatc=", {},
       {"error: /Product/Detection/Windows/VersionMatc: unknown key; did you mean VersionMatch?",
        "warning: /Product/Detection/Windows: the installed version is not checked: give exactly one of "
        "VersionFile and VersionCommand, and VersionMatch"},
       "1 error, 1 warning", 3},
      {"PreInstal", "...PreInstall", "...PreInstal", {},
       {"error: /Patch/Components/core/PreInstal: unknown key; did you mean PreInstall?"}, "1 error", 3},
      {"Fils", "...Files\n....Win32\n.....x64\n......web", "...Fils\n....Win32\n.....x64\n......web", {},
       {"error: /Patch/Components/web/Fils: unknown key; did you mean Files?"}, "1 error", 3},
      {"Win64", "....Win32\n.....x64\n......web", "....Win64\n.....x64\n......web", {},
       {"error: /Patch/Components/web/Files/Win64: unknown key; did you mean Win32?"}, "1 error", 3},
      {"space indentation", "..web\n...Revision=2", "..web\n   Revision=2", {},
       {"error: line " + std::to_string(web_revision) +
            ": begins with a blank; depth is counted by the leading dots alone, so this entry is read at the "
            "top level",
        "error: /Revision: misplaced key; it belongs at /Patch/Components/*/Revision",
        "error: /Patch/Components/web: no Revision; kelvane would install the component as revision 0"},
       "3 errors", 3},
      {".Nmae=P1", ".Name=P1", ".Nmae=P1", {},
       {"error: /Patch/Nmae: unknown key; did you mean Name?",
        "error: /Patch/Name: missing, so this installs as a base installation, yet /Product/WasInstalledAsAPatch "
        "says it is a patch of Base"},
       "2 errors", 3},
      // PATCHNAME names the patch: no name in the file is then no fault.
      {"no name, PATCHNAME given", ".Name=P1\n", "", {"--set", "PATCHNAME=P1"}, {}, "no problems found", 0},
      {"--set INSTALDIR", "", "", {"--set", "INSTALDIR=/srv/x"},
       {"warning: variable INSTALDIR: kelvane never asks for it; did you mean INSTALLDIR?"}, "1 warning", 6},
      // The front end reads REINSTALL itself.
      {"--set REINSTALL", "", "", {"--set", "REINSTALL=no"}, {}, "no problems found", 0},
      {"misplaced key", ".Version=1.0\n", ".Version=1.0\n.ServiceName=svc\n", {},
       {"error: /Product/ServiceName: misplaced key; it belongs at /Product/Detection/Windows/ServiceName"},
       "1 error", 3},
      {"unknown key without a near name", "Patch\n", "Extras\n.a=b\nPatch\n", {},
       {"error: /Extras: unknown key; known here: Product, Patch"}, "1 error", 3},
      {"value for a section", "...Files\n....Win32\n.....x64\n......web\\b.html=web\\index.html\n",
       "...Files=web\\b.html\n", {},
       {"error: /Patch/Components/web/Files: a value, where kelvane reads a section"}, "1 error", 3},
      {"section for a value", "..core\n...Revision=2\n", "..core\n...Revision\n", {},
       {"error: /Patch/Components/core/Revision: a section, where kelvane reads a value",
        "error: /Patch/Components/core: no Revision; kelvane would install the component as revision 0"},
       "2 errors", 3},
      {"component as a value", "..web\n", "..extra=1\n..web\n", {},
       {"error: /Patch/Components/extra: a value, where kelvane reads a section"}, "1 error", 3},
      {"revision not a number", "..core\n...Revision=2", "..core\n...Revision=two", {},
       {"error: /Patch/Components/core/Revision: 'two' is not a whole number"}, "1 error", 3},
      {"duplicate destination", "......web\\b.html=web\\index.html\n",
       "......web\\b.html=web\\index.html\n......web\\c.html=WEB/Index.html\n", {},
       {"error: /Patch/Components/web/Files/Win32/x64/web\\c.html: its destination WEB/Index.html is also that "
        "of web\\b.html in component web"},
       "1 error", 3},
      {"no components", ".Components\n", ".Component\n", {},
       {"error: /Patch/Component: unknown key; did you mean Components?",
        "error: /Patch/Components: missing; kelvane installs nothing without it and fails"},
       "2 errors", 3},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = Check(c.from.empty() ? std::string(kSpec) : Replaced(kSpec, c.from, c.to), c.options);
    EXPECT_EQ(result.out, Report(c.lines, c.summary));
    EXPECT_EQ(result.code, c.code);
  }
}

// A spec file without a name installs as a base: one that needs a component
// it does not carry looks like a patch whose name is missing.
TEST_F(FrontEndCheckTest, ABaseThatBuildsOnAnInstallationIsWarnedOf) {
  // Without a name and without WasInstalledAsAPatch this is a plain base. web still requires core,
  // but the spec file carries core itself, so nothing points to a missing name.
  std::string base = Replaced(Replaced(kSpec, ".WasInstalledAsAPatch=Base\n", ""), ".Name=P1\n", "");
  EXPECT_EQ(Check(base).out, Report({}, "no problems found"));
  // server is not among the components of the spec file, and that alone brings the warning.
  std::string needs = Replaced(base, "....core=2\n", "....core=2\n....server=1\n");
  Result result = Check(needs);
  EXPECT_EQ(result.out, Report({"warning: /Patch/Name: missing, so this installs as a base installation, yet "
                                "component web requires server, which it does not carry: a patch needs a name"},
                               "1 warning"));
  EXPECT_EQ(result.code, 6);
  // PATCHNAME decides, also when it asks for a base outright.
  EXPECT_EQ(Check(needs, {"--set", "PATCHNAME=P1"}).code, 0);
  // An empty value counts as given: the check asks whether PATCHNAME is there, not what it holds.
  EXPECT_EQ(Check(needs, {"--set", "PATCHNAME="}).code, 0);
}

// One change to the package, with kSpec left as it is. The text "dir" puts a directory in the
// file's place, and mode is used only when a file is written.
struct PackageCase {
  const char* name;
  std::string file;  // below the package; empty: removed
  std::string text;
  mode_t mode;
  std::string problem;
};

// The same spec file is checked against a package with one damaged file at a time. Each damage
// must give exactly one error, at the entry that names the file.
TEST_F(FrontEndCheckTest, ScriptsThatCannotStartAndMissingPackageFiles) {
  const std::string entry = "error: /Patch/Components/core/PreInstall/Win32/x64/1: cannot be started: ";
  const std::string script = package + "/scripts/pre.sh";
  const std::vector<PackageCase> cases = {
      {"missing script", "scripts/pre.sh", "", 0, entry + script + " is missing"},
      {"not executable", "scripts/pre.sh", "#!/bin/sh\nexit 0\n", 0644, entry + script + " is not executable"},
      {"CRLF #! line", "scripts/pre.sh", "#!/bin/sh\r\nexit 0\r\n", 0755,
       entry + script +
           " has a carriage return in its #! line (Windows line ends): the system cannot find its interpreter"},
      {"bad interpreter", "scripts/pre.sh", "#!/no/such/sh\nexit 0\n", 0755,
       entry + script + " names the interpreter /no/such/sh in its #! line, which is missing"},
      {"a directory", "scripts/pre.sh", "dir", 0755, entry + script + " is not a file"},
      {"missing package file", "lib/a.dat", "", 0,
       "error: /Patch/Components/core/Files/Win32/x64/lib\\a.dat: the package file is missing from " + package},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case, because the case before has removed or changed a file of the
    // package.
    SetUp();
    std::string path = package + "/" + c.file;
    // The file goes first in each case: mkdir could not take a name that is in use, and an empty
    // text leaves the file missing.
    unlink(path.c_str());
    if (c.text == "dir") mkdir(path.c_str(), 0755);
    else if (!c.text.empty()) WriteMode(path, c.text, c.mode);
    Result result = Check(kSpec);
    EXPECT_EQ(result.out, Report({c.problem}, "1 error"));
    EXPECT_EQ(result.code, 3);
    // Clears the directory that one case leaves, or the next SetUp could not write the script
    // there. Where the path is a file or missing, rmdir fails and changes nothing.
    rmdir(path.c_str());
  }
}

// Covers the two ways in which a program is not simply a file of the package: found on PATH by its
// bare name, or put into the installation by the patch.
TEST_F(FrontEndCheckTest, ProgramsOnPathAndProgramsThePatchPutsInPlace) {
  // A bare name is looked up on PATH, as kelvane starts it.
  Result on_path = Check(Replaced(kSpec, "$SUPPORTDIR\\scripts\\pre.sh core", "sh -c true"));
  EXPECT_EQ(on_path.out, Report({}, "no problems found"));
  // The name is made up so that no folder on PATH holds it. The message gives only the program,
  // without its argument.
  Result not_found = Check(Replaced(kSpec, "$SUPPORTDIR\\scripts\\pre.sh core", "no-such-program-of-kelvane x"));
  EXPECT_EQ(not_found.out,
            Report({"error: /Patch/Components/core/PreInstall/Win32/x64/1: cannot be started: "
                    "no-such-program-of-kelvane is not found on PATH"},
                   "1 error"));

  // A PostInstall script that the patch itself extracts is judged by its
  // package file: fine while executable, named when not.
  std::string installation = temp.path() + "/inst";
  // The installation stays empty. The script is therefore missing at its final place, which is
  // what sends the check to the package file.
  mkdir(installation.c_str(), 0755);
  // The inserted text gives core a second file and then a PostInstall list that runs that same
  // file from the installation. The leading dots alone set the levels, so it can stand in the
  // middle of kSpec.
  std::string spec_text = Replaced(kSpec, "......lib\\a.dat=\n",
                                   "......lib\\a.dat=\n......tools\\run.sh=\n...PostInstall\n....Win32\n.....x64\n"
                                   "......1=$INSTALLDIR\\tools\\run.sh\n");
  WriteMode(package + "/tools/run.sh", "#!/bin/sh\nexit 0\n", 0755);
  Result extracted = Check(spec_text, {"--set", "INSTALLDIR=" + installation});
  EXPECT_EQ(extracted.out, Report({}, "no problems found"));
  // Only the mode changes between the two checks, so the new error can come from nothing else.
  chmod((package + "/tools/run.sh").c_str(), 0644);
  Result plain = Check(spec_text, {"--set", "INSTALLDIR=" + installation});
  EXPECT_EQ(plain.out, Report({"error: /Patch/Components/core/PostInstall/Win32/x64/1: cannot be started: " +
                                   package + "/tools/run.sh (extracted to " + installation +
                                   "/tools/run.sh) is not executable"},
                              "1 error"));
  EXPECT_EQ(plain.code, 3);
}

// Adds a requirement of web that the patch does not carry, and changes only what is known of the
// installation: no directory, an empty one, one with the component, one found through the registry
// and one where web is up to date.
TEST_F(FrontEndCheckTest, RequirementsAreLookedUpInTheInstallationsManifest) {
  std::string installation = temp.path() + "/inst";
  std::string spec_text = Replaced(kSpec, "....core=2\n", "....core=2\n....extra=1\n");
  // Without an installation directory only the patch is known: not checked.
  EXPECT_EQ(Check(spec_text).out, Report({}, "no problems found"));

  // The directory exists but has no manifest. That counts as an installation with no components,
  // so the requirement is now an error.
  mkdir(installation.c_str(), 0755);
  Result first = Check(spec_text, {"--set", "INSTALLDIR=" + installation});
  EXPECT_EQ(first.out, Report({"error: /Patch/Components/web/Requires/extra: component extra is neither in the "
                               "patch nor installed in " +
                               installation},
                              "1 error"));
  EXPECT_EQ(first.code, 3);

  // Revision 1 is installed and extra=1 asks for 1, so the requirement is met.
  WriteFile(installation + "/.manifest.hive", "Components\n.extra\n..CurrentRevision=1\n");
  EXPECT_EQ(Check(spec_text, {"--set", "INSTALLDIR=" + installation}).out, Report({}, "no problems found"));
  // A relative directory is taken from CWD, as the run takes it.
  EXPECT_EQ(Check(spec_text, {"--set", "CWD=" + temp.path(), "--set", "INSTALLDIR=inst"}).out,
            Report({}, "no problems found"));

  // Without INSTALLDIR, the directory that the registry names, as the run finds it.
  WriteFile(installation + "/.manifest.hive", "Components\n.other\n..CurrentRevision=1\n");
  // The last part of the RegKey written below, InstallDir, is the name of the value in this
  // registry file, and the parts before it are the nested sections.
  WriteFile(temp.path() + "/registry.hive", "SOFTWARE\n.Check\n..InstallDir=" + installation + "\n");
  // The run is written out here because Check has no way to pass an environment.
  WriteFile(spec, Replaced(spec_text, "..Windows\n", "..Windows\n...RegKey=HKEY_LOCAL_MACHINE\\SOFTWARE\\Check\\InstallDir\n"));
  Result registry = RunProgram({KELVANE_FRONTEND_BINARY, "--check", "--package", package, spec},
                               {.cwd = temp.path(), .env = {"KELVANE_REGISTRY=" + temp.path() + "/registry.hive"}});
  // The finding itself proves that the directory was found: with no directory known, the same spec
  // file gives none, as the first check of this test shows.
  EXPECT_EQ(registry.out, Report({"error: /Patch/Components/web/Requires/extra: component extra is neither in the "
                                  "patch nor installed in " +
                                  installation},
                                 "1 error"));
  EXPECT_EQ(registry.err, "") << "kelvane's log lines of the detection are not shown";

  // Up to date, a component's requirements are not looked at.
  WriteFile(installation + "/.manifest.hive", "Components\n.web\n..CurrentRevision=2\n");
  // web is installed at revision 2, the revision that the patch brings. extra is still missing
  // from the manifest, and yet there is no finding.
  EXPECT_EQ(Check(spec_text, {"--set", "INSTALLDIR=" + installation}).code, 0);
}

TEST_F(FrontEndCheckTest, VariablesFromOptionsAndAnswersFile) {
  // Names are compared with their case, so "silent" is unknown although SILENT is asked for.
  // BACKUP here and FORCE among the options are accepted without a word, and the line that begins
  // with # is passed over.
  WriteFile(temp.path() + "/answers", "# answers\nsilent=yes\nBACKUP=yes\nPRODUCTNAME=Other\n");
  Result result = Check(kSpec, {"--answers", temp.path() + "/answers", "--set", "FORCE=yes", "--set", "Z=1"});
  // The warnings come sorted by name, capitals before small letters, and not in the order in which
  // the variables were given.
  EXPECT_EQ(result.out,
            Report({"warning: variable PRODUCTNAME: kelvane sets it and never asks for it; the value given is not used",
                    "warning: variable Z: kelvane never asks for it",
                    "warning: variable silent: kelvane never asks for it; did you mean SILENT?"},
                   "3 warnings"));
  EXPECT_EQ(result.code, 6);
}

// Three ways to fail before the layout is looked at. Each ends with a single error, because the
// further checks of the spec are left out once the file is not accepted.
TEST_F(FrontEndCheckTest, FilesThatAreNoSpecFile) {
  Result missing = RunProgram({KELVANE_FRONTEND_BINARY, "--check", temp.path() + "/none.hive"}, {.cwd = temp.path()});
  EXPECT_EQ(missing.out, "error: " + temp.path() + "/none.hive: cannot be read: No such file or directory\n" + temp.path() +
                             "/none.hive: 1 error\n");
  EXPECT_EQ(missing.code, 3);

  // This text loads as a hive, so the complaint is about its missing sections and not about a
  // line.
  Result other = Check("say hello\n");
  EXPECT_EQ(other.out, Report({"error: " + spec + ": not a spec file: it has neither Product nor Patch at its top level"},
                              "1 error"));
  Result deep = Check("Product\n...LongName=x\n");
  EXPECT_EQ(deep.out, Report({"error: line 2: the spec file cannot be read past this line: it is more than one "
                              "level deeper than the section before it"},
                             "1 error"));
  EXPECT_EQ(deep.code, 3);
}

// The sample product of examples/, installed through the front end.
class FrontEndCheckRunTest : public ::testing::Test {
 protected:
  // First among the members, since the product path is built from it.
  TempDir temp;
  std::string product = temp.path() + "/product";
  std::vector<std::string> env;

  // Lays out a product as it is before kelvane has run on it: a configuration file and the sample
  // server, which must be executable, but no manifest.
  void SetUp() override {
    WriteFile(product + "/conf/server.conf", "# as shipped\nport=7100\n");
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
    mkdir((temp.path() + "/system").c_str(), 0755);
    // Keeps the runs inside the temporary folder: the system directory and the registry lie there,
    // and /bin/false stands in for systemctl and fails whenever it is called.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  // The example spec file with a lock name no running product holds.
  std::string Spec(const std::string& name, const std::string& from = "", const std::string& to = "") {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    // The process number in the lock name keeps test processes that run at the same time from
    // holding each other's lock.
    text = Replaced(text, "LockName=KelvaneSampleServer", "LockName=KelvaneFrontEndCheckTest." + std::to_string(getpid()));
    if (!from.empty()) text = Replaced(text, from, to);
    // A second call with the same name overwrites the file of the first, so a spec file is good
    // only until then.
    std::string path = temp.path() + "/" + name + ".hive";
    WriteFile(path, text);
    return path;
  }

  std::string Package(const std::string& name) { return std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name; }

  // Runs the front end on the product with the answers that a silent run needs. With --check among
  // the extra options the same command line only checks, which lets a test compare a check and a
  // run on equal terms.
  Result Frontend(const std::string& spec, const std::string& package, const std::vector<std::string>& more) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set",
                                     "BACKUP=yes"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return RunProgram(args, {.cwd = temp.path(), .env = env});
  }
};

// The check is made before each of two real runs. That of the patch sees the installation that the
// base run has just left, with its manifest, so its requirements are judged against real data.
TEST_F(FrontEndCheckRunTest, TheSampleChecksCleanBeforeAndAfterItsBase) {
  Result base_check = Frontend(Spec("base"), Package("base"), {"--check"});
  EXPECT_EQ(base_check.out, temp.path() + "/base.hive: no problems found\n");
  EXPECT_EQ(base_check.code, 0);
  Result base = Frontend(Spec("base"), Package("base"), {});
  // Fatal, because the patch below has nothing to build on without the base.
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  // The run makes the check too, and it must not report an error where --check found none.
  EXPECT_EQ(base.err.find("kelvane-frontend: error"), std::string::npos) << base.err;

  Result patch_check = Frontend(Spec("patch"), Package("patch"), {"--check"});
  EXPECT_EQ(patch_check.out, temp.path() + "/patch.hive: no problems found\n");
  EXPECT_EQ(patch_check.code, 0);
  Result patch = Frontend(Spec("patch"), Package("patch"), {});
  EXPECT_EQ(patch.code, 0) << patch.out << patch.err;
}

// One error is enough to refuse the run.
TEST_F(FrontEndCheckRunTest, ARunWithATypoIsRefusedBeforeAnythingChanges) {
  Result base = Frontend(Spec("base"), Package("base"), {});
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  const std::string typo = "kelvane-frontend: error: /Patch/Components/core/Revison: unknown key; did you mean Revision?\n";
  // The first case keeps the right key beside the wrong one and so has one error; the second loses
  // the revision as well and has two.
  const struct {
    const char* what;
    const char* to;  // what "..core\n...Revision=2" becomes
    std::string errors;
    const char* counted;
  } cases[] = {
      {"a typo beside the key", "..core\n...Revision=2\n...Revison=2", typo, "1 error"},
      {"a typo in its place", "..core\n...Revison=2",
       typo + "kelvane-frontend: error: /Patch/Components/core: no Revision; kelvane would install the component as "
              "revision 0\n",
       "2 errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string spec = Spec("patch", "..core\n...Revision=2", c.to);
    // Taken after Spec has written its file, which lies in the same folder and would otherwise
    // show up as a change.
    std::string before = TreeText(temp.path());
    Result patch = Frontend(spec, Package("patch"), {});
    EXPECT_EQ(patch.code, 3);
    EXPECT_EQ(patch.out, "") << "kelvane was not started";
    // The whole error output is compared: the warning about the signature, then the errors of the
    // check, then the refusal with their number.
    EXPECT_EQ(patch.err,
              "kelvane-frontend: warning: " + spec + ": not signed, and no trusted key is configured; its files are "
              "not checked\n" + c.errors + "kelvane-frontend: the check found " + c.counted +
              "; this run is refused before anything is changed (kelvane-frontend --check tells the same)\n");
    // The snapshot covers the product, the registry file and the system directory together, since
    // they lie in the one folder.
    EXPECT_EQ(TreeText(temp.path()), before);
  }
}

TEST_F(FrontEndCheckRunTest, WarningsAreShownAndLoggedAndTheRunGoesAhead) {
  // BACKUPS is one letter more than a variable that kelvane asks for, which gives a warning and no
  // error.
  Result base = Frontend(Spec("base"), Package("base"), {"--set", "BACKUPS=no"});
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  const std::string warning = "warning: variable BACKUPS: kelvane never asks for it; did you mean BACKUP?";
  EXPECT_NE(base.err.find("kelvane-frontend: " + warning + "\n"), std::string::npos) << base.err;
  // The warning has to be in the installation's log as well, where it carries the prefix
  // "frontend: ".
  EXPECT_NE(ReadBytes(product + "/logs/install.log").find("frontend: " + warning + "\n"), std::string::npos);
  // The installed file shows that the warning did not stop the run.
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 1\n");
}

// A failed run says why among its messages. The first PreInstall script
// breaks the second, which the check before the run saw whole.
struct BrokenScript {
  // An empty reason marks the case in which the second script does start and ends with a code of
  // its own.
  const char* name;
  std::string breaks;  // the first script's command that breaks the second
  std::string reason;  // %s: the second script's path
  // The number in "Execution failed (N)", not the exit code of the front end, which is 1 in each
  // of these cases.
  int code;
};

TEST_F(FrontEndCheckRunTest, AFailedRunShowsWhyAmongItsMessages) {
  // The commands reach second.sh through the folder of break.sh, where both lie. Writing into the
  // existing file keeps its execute bits, so in those cases only the content is at fault.
  const std::vector<BrokenScript> cases = {
      {"not executable", "chmod -x \"$(dirname \"$0\")/second.sh\"", " is not executable", 1},
      {"CRLF #! line", "printf '#!/bin/sh\\r\\nexit 0\\r\\n' > \"$(dirname \"$0\")/second.sh\"",
       " has a carriage return in its #! line (Windows line ends): the system cannot find its interpreter", 1},
      {"bad interpreter", "printf '#!/no/such/sh\\n' > \"$(dirname \"$0\")/second.sh\"",
       " names the interpreter /no/such/sh in its #! line, which is missing", 1},
      {"exit code 3", "printf '#!/bin/sh\\nexit 3\\n' > \"$(dirname \"$0\")/second.sh\"", "", 3},
  };
  for (const BrokenScript& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the package, numbered by its place in the list, because
    // break.sh damages the copy it runs from. The subtraction works only while the loop variable
    // is a reference into the vector.
    std::string package = temp.path() + "/package-" + std::to_string(&c - cases.data());
    std::filesystem::copy(Package("base"), package, std::filesystem::copy_options::recursive);
    WriteMode(package + "/scripts/break.sh", "#!/bin/sh\n" + c.breaks + "\n", 0755);
    // Sound when the run begins, so that the check before the run lets it pass; break.sh, entry 1
    // of the list, spoils it before entry 2 is started.
    WriteMode(package + "/scripts/second.sh", "#!/bin/sh\nexit 0\n", 0755);
    // Puts the PreInstall list in front of an existing PostInstall list of the example, whose own
    // line is written back at the end.
    std::string spec = Spec("base", "...PostInstall\n",
                            "...PreInstall\n....Win32\n.....x64\n......1=$SUPPORTDIR\\scripts\\break.sh\n"
                            "......2=$SUPPORTDIR\\scripts\\second.sh\n...PostInstall\n");
    Result run = Frontend(spec, package, {});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    // The message names the script as the spec file does, with backslashes, and gives the package
    // folder as a Windows path. The line about starting it, built below, uses the host path.
    std::string script = "the PreInstall script 2 of component core, scripts\\second.sh (in " +
                         WindowsPath(package) + ")";
    std::string failed = "Reason: Execution failed (" + std::to_string(c.code) + "): " + script + "\n";
    std::string started =
        "Reason: " + script + ", could not be started: " + package + "/scripts/second.sh" + c.reason + "\n";
    // The two lines must follow each other directly. For the script that ended with code 3 only
    // the first one is expected.
    EXPECT_NE(run.out.find(failed + (c.reason.empty() ? "" : started)), std::string::npos) << run.out;
    // Only the script that could not start is named so; break.sh ran.
    EXPECT_EQ(Occurrences(run.out, "could not be started"), c.reason.empty() ? 0 : 1) << run.out;
    EXPECT_LT(run.out.find(failed), run.out.find("The installation failed and was undone"));
    // The base would have installed this file, so its absence shows that the failed run was rolled
    // back.
    EXPECT_FALSE(Exists(product + "/lib/core.dat")) << "undone";
  }
}

TEST_F(FrontEndCheckRunTest, ASpecFileKelvaneCannotReadIsNamedAsTheReason) {
  std::string spec = temp.path() + "/deep.hive";
  WriteFile(spec, "Product\n...LongName=x\n");
  // Unlike a misspelt key, a file that cannot be loaded does not make the front end refuse the
  // run: kelvane is started, gives the reason itself and ends with code 2.
  Result run = Frontend(spec, Package("base"), {});
  EXPECT_NE(run.out.find("Reason: Error loading hive " + spec + " (line 2)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("kelvane ended with exit code 2"), std::string::npos) << run.err;
}

}  // namespace
