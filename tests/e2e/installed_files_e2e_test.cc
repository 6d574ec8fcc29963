// Whole runs of the record of installed files: kelvane-query verify against
// what the runs installed, the record kept true by kelvane-remove, and
// files changed since they were installed kept as NAME.kelvane-local by an
// installation and by a removal (and removed again by a rollback).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/exit_codes.h"
#include "support/json_reader.h"
#include "support/sample_run.h"

namespace {

// The reader's verdict is checked with EXPECT_TRUE because the ASSERT macros return without a
// value and so cannot stand in a function that returns one. Text that is not JSON marks the test
// as failed with the text shown, and the caller still gets a value to go on with.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(JsonReader(text).Read(&value, &error)) << error << " in:\n" << text;
  return value;
}

class InstalledFilesRunTest : public SampleRunTest {
 protected:
  // With the service in use, the server that a run starts again holds the
  // run's pipe: the run is not waited for to its last process.
  bool service = false;
  // The flag is read at each call, so a test that uses the service sets it before its first Run,
  // not only before the run that restarts the server.
  WholeRun Run(const std::vector<std::string>& args) { return RunWhole(args, env, !service); }

  // An empty sp1_spec stands for the sample's own patch spec. A test that needs SP1 to carry an
  // extra script passes its altered spec, and the package stays the same.
  void InstallBaseAndSp1(const std::string& sp1_spec = "") {
    WholeRun base = Run(Install(Spec("base"), Package("base")));
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    WholeRun patch = Run(Install(sp1_spec.empty() ? Spec("patch") : sp1_spec, Package("patch")));
    ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  }
  // The installation is named by its directory, and the query is started without the env that the
  // runs get.
  Result Verify(bool json = false) {
    std::vector<std::string> args = {KELVANE_QUERY_BINARY};
    if (json) args.push_back("--json");
    args.insert(args.end(), {"verify", product});
    return RunProgram(args);
  }
};

TEST_F(InstalledFilesRunTest, VerifyShowsWhatDiffersFromWhatWasInstalledAndARemovalMakesItTrueAgain) {
  InstallBaseAndSp1();
  Result clean = Verify();
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "Kelvane Sample Server in " + product + ": 6 files recorded, none differs\n");

  // One byte more changes both the size and the content but not the mode, hence "S.5" below. The
  // JSON check further down counts on exactly one byte: expected size + 1 equals found size.
  WriteBytes(product + "/lib/core.dat", ReadBytes(product + "/lib/core.dat") + "\n");
  // Only the mode changes here, so the size and content places of the code stay dots: ".M.".
  ASSERT_EQ(chmod((product + "/tools/status.sh").c_str(), 0700), 0);
  ASSERT_EQ(unlink((product + "/web/help.html").c_str()), 0);
  Result drift = Verify();
  EXPECT_EQ(drift.code, kExitWarnings) << drift.err;
  EXPECT_EQ(drift.out,
            "S.5      lib\\core.dat  (core 2, SP1)\n"
            ".M.      tools\\status.sh  (tools 2, SP1)\n"
            "missing  web\\help.html  (web 2, SP1)\n"
            "Kelvane Sample Server in " + product + ": 6 files recorded, 3 differ\n");
  Result json = Verify(true);
  EXPECT_EQ(json.code, kExitWarnings);
  JsonValue doc = Parse(json.out);
  EXPECT_EQ(doc["drift"].Int(), 3);
  EXPECT_EQ(doc["recorded"].Int(), 6);
  // An ASSERT, since the lines below index items 0 to 2. They follow the order of the text output:
  // core.dat, status.sh, help.html.
  ASSERT_EQ(doc["files"].items.size(), 3u);
  EXPECT_EQ(doc["files"].items[0]["codes"].text, "S.5");
  EXPECT_EQ(doc["files"].items[0]["expected"]["size"].Int() + 1, doc["files"].items[0]["found"]["size"].Int());
  EXPECT_EQ(doc["files"].items[1]["found"]["mode"].text, "0700");
  EXPECT_TRUE(doc["files"].items[2]["missing"].boolean);
  // A missing file has nothing to describe, so "found" is null and not an object with zero values.
  EXPECT_TRUE(doc["files"].items[2]["found"].kind == JsonValue::kNull);

  // Taking SP1 off restores core.dat (its change kept beside it) and
  // status.sh, and deletes help.html: the record matches the tree again.
  std::string changed = ReadBytes(product + "/lib/core.dat");
  // SP1 comes off while all three differences are still there: one file changed, one with another
  // mode, one already deleted. None of them may make the removal fail.
  WholeRun removal = Run({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"});
  ASSERT_EQ(removal.code, 0) << removal.out << removal.err;
  EXPECT_NE(removal.out.find("  kept the changed lib/core.dat as lib/core.dat.kelvane-local\n"), std::string::npos)
      << removal.out;
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat.kelvane-local"), changed);
  Result after = Verify();
  EXPECT_EQ(after.code, 0) << after.out;
  // Five are left of the six because help.html came with SP1. The kept core.dat.kelvane-local lies
  // in the tree but is neither counted nor reported as a difference.
  EXPECT_EQ(after.out, "Kelvane Sample Server in " + product + ": 5 files recorded, none differs\n");
  std::string record = ReadBytes(product + "/.manifest.files");
  EXPECT_EQ(record.find("help.html"), std::string::npos) << record;
  // The record must fall back to the older revision as well: tools stands at 1 again, where the
  // output before the removal showed tools 2.
  EXPECT_NE(record.find("\ttools\t1\n"), std::string::npos) << record;

  // The last patch takes the record with the manifest.
  WholeRun last = Run({KELVANE_REMOVE_BINARY, "--yes", product, "Base"});
  ASSERT_EQ(last.code, 0) << last.out << last.err;
  EXPECT_FALSE(Exists(product + "/.manifest.files"));
}

// The product's own account may write the installation: a folder replaced
// by a link, or a link in a file's place, is never followed by verify.
TEST_F(InstalledFilesRunTest, VerifyFollowsNoLinkPlantedInTheInstallation) {
  WholeRun base = Run(Install(Spec("base"), Package("base")));
  ASSERT_EQ(base.code, 0) << base.err;
  std::string elsewhere = temp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The copy has the same content as the original, so a verify that followed the folder's link
  // would find core.dat unchanged. Only "missing" in the output shows that it stopped at the link.
  std::filesystem::copy(product + "/lib", elsewhere + "/lib", std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(product + "/lib");
  ASSERT_EQ(symlink((elsewhere + "/lib").c_str(), (product + "/lib").c_str()), 0);
  ASSERT_EQ(unlink((product + "/tools/status.sh").c_str()), 0);
  // The link points to a file that exists, so status.sh is reported for being a link and not
  // because its target is absent.
  ASSERT_EQ(symlink((elsewhere + "/lib/core.dat").c_str(), (product + "/tools/status.sh").c_str()), 0);
  Result verify = Verify();
  EXPECT_EQ(verify.code, kExitWarnings);
  EXPECT_EQ(verify.out,
            "missing  lib\\core.dat  (core 1, Base): it lies below " + product + "/lib, a link, which is not followed\n"
            "missing  tools\\status.sh  (tools 1, Base): " + product + "/tools/status.sh is a link, which is never followed\n"
            "Kelvane Sample Server in " + product + ": 5 files recorded, 2 differ\n");
}

TEST_F(InstalledFilesRunTest, AnInstallationMadeBeforeRecordsSaysSoAndTheNextRunRecords) {
  WholeRun base = Run(Install(Spec("base"), Package("base")));
  ASSERT_EQ(base.code, 0) << base.err;
  ASSERT_EQ(unlink((product + "/.manifest.files").c_str()), 0);  // as an older front end left it
  Result none = Verify();
  // Having no record gets its own exit code, apart from 0 for no difference and kExitWarnings for
  // drift.
  EXPECT_EQ(none.code, kExitNothingToDo);
  EXPECT_EQ(none.out, "No record of the installed files of Kelvane Sample Server in " + product +
                          ": it was installed before files were recorded; its next run records the files it writes.\n");
  // Null, not 0: a reader of the JSON can tell "not known" from "nothing differs".
  EXPECT_TRUE(Parse(Verify(true).out)["drift"].kind == JsonValue::kNull);
  WholeRun patch = Run(Install(Spec("patch"), Package("patch")));
  ASSERT_EQ(patch.code, 0) << patch.err;
  Result partly = Verify();
  EXPECT_EQ(partly.code, 0);
  // The same six files as after a base and an SP1 that were both recorded.
  EXPECT_EQ(partly.out, "Kelvane Sample Server in " + product + ": 6 files recorded, none differs\n");
}

TEST_F(InstalledFilesRunTest, AChangedFileIsListedKeptBesideTheNewOneAndARollbackRemovesTheCopy) {
  UseService();
  service = true;
  WholeRun base = Run(Install(Spec("base"), Package("base")));
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string conf = product + "/conf/server.conf";
  std::string changed = ReadBytes(conf) + "threads=16\n";
  WriteBytes(conf, changed);

  // Listed before the run.
  Result plan = RunProgram({KELVANE_FRONTEND_BINARY, "--plan", "--json", "--package", Package("patch"), "--set",
                            "INSTALLDIR=" + product, Spec("patch")},
                           {.env = env});
  ASSERT_EQ(plan.code, 0) << plan.err;
  JsonValue doc = Parse(plan.out);
  ASSERT_EQ(doc["locally_modified"].items.size(), 1u) << plan.out;
  // The plan gives full paths and an object with the copy's name for each file; the removal's dry
  // run further down lists plain paths relative to the installation.
  EXPECT_EQ(doc["locally_modified"].items[0]["path"].text, conf);
  EXPECT_EQ(doc["locally_modified"].items[0]["kept_as"].text, conf + ".kelvane-local");

  // A run that fails after its extractions is undone, the copy with it;
  // what the patch's own scripts wrote is not (docs/frontend-dialogue.md).
  const std::set<std::string> scripts_wrote = {"conf/server.conf.before-SP1", "var/history.log"};
  // Taken after the edit, so the rollback has to bring back server.conf with its threads=16 line,
  // not the file as it was installed.
  std::string before = State(scripts_wrote);
  // /bin/false ends with a nonzero code, which makes the run fail after the core script before it
  // has done its work.
  std::string failing = Spec("patch", "......1=$SUPPORTDIR\\scripts\\post-install.sh core 2 $INSTALLDIR\n",
                             "......2=/bin/false\n");
  WholeRun failed = Run(Install(failing, Package("patch")));
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  // Shows that the failed run did make the copy. Without this, the equal State below would also
  // hold for a run that never got so far.
  EXPECT_NE(ReadBytes(temp / "install.log").find("frontend: kept the locally changed " + conf + " as " + conf +
                                                 ".kelvane-local\n"),
            std::string::npos);
  EXPECT_EQ(State(scripts_wrote), before);
  EXPECT_TRUE(ServiceRunning());

  WholeRun patch = Run(Install(Spec("patch"), Package("patch")));
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_NE(patch.out.find("\nChanged since they were installed, 1 file is kept beside the new ones:\n  " + conf +
                           ".kelvane-local\n"),
            std::string::npos)
      << patch.out;
  EXPECT_EQ(ReadBytes(conf + ".kelvane-local"), changed);
  EXPECT_NE(ReadBytes(conf).find("core revision 2"), std::string::npos);
  Result verify = Verify();
  // The record now describes the new server.conf, so the local change no longer counts as drift,
  // and the copy beside it is not reported.
  EXPECT_EQ(verify.code, 0) << verify.out;
}

// Changed after the check before the stop, while the product is down (here
// by a PreInstall script): found as the file is replaced, and kept.
TEST_F(InstalledFilesRunTest, AFileChangedAfterTheCheckBeforeTheStopIsStillKept) {
  WholeRun base = Run(Install(Spec("base"), Package("base")));
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string package = temp / "package";
  // The package is copied because a script is added to it; the sample's own package is shared and
  // stays as it is.
  std::filesystem::copy(Package("patch"), package, std::filesystem::copy_options::recursive);
  // The script gets $INSTALLDIR with backslashes and turns them into slashes: \tmp\p becomes
  // /tmp/p/lib/core.dat. The four backslashes here are two in the script, which tr reads as one.
  WriteMode(package + "/scripts/touch.sh",
            "#!/bin/sh\necho changed >> \"$(printf %s \"$1\" | tr '\\\\' /)/lib/core.dat\"\n", 0755);
  std::string spec = Spec("patch", "......1=$SUPPORTDIR\\scripts\\pre-install.sh core $INSTALLDIR\n",
                          "......2=$SUPPORTDIR\\scripts\\touch.sh $INSTALLDIR\n");
  std::string core = ReadBytes(product + "/lib/core.dat");
  WholeRun patch = Run(Install(spec, package));
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  // The kept copy holds the line that the script added during the run, so it was made from the
  // file as it stood at the replacement.
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat.kelvane-local"), core + "changed\n");
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), ReadBytes(package + "/lib/core.dat"));
  std::string log = ReadBytes(temp / "install.log");
  // The early check must have found nothing. If it had logged the file, this test would only
  // repeat the case of a change made before the run.
  EXPECT_EQ(log.find("frontend: changed since it was installed: "), std::string::npos) << "not before the stop";
}

TEST_F(InstalledFilesRunTest, ARemovalKeepsAChangedFileAndItsRollbackRemovesTheCopy) {
  UseService();
  service = true;
  std::string flag = temp / "fail-the-removal";
  // The script ends with 0 while the flag file is absent and with 1 once it exists. The spec is
  // fixed when SP1 is installed, so the flag lets the same installed patch first fail its removal
  // and then pass it.
  std::string sp1 = Spec("patch", "..web\n...Revision=2\n",
                         "...PostUninstall\n....Win32\n.....x64\n......1=/bin/sh -c \"test ! -e " + flag + "\"\n");
  InstallBaseAndSp1(sp1);
  std::string app = product + "/web/app.js";
  std::string changed = ReadBytes(app) + "// mine\n";
  WriteBytes(app, changed);

  Result dry = RunProgram({KELVANE_REMOVE_BINARY, "--dry-run", product, "SP1"}, {.env = env});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("  Changed since it was installed: web/app.js (kept as web/app.js.kelvane-local)\n"),
            std::string::npos)
      << dry.out;
  Result dry_json = RunProgram({KELVANE_REMOVE_BINARY, "--dry-run", "--json", product, "SP1"}, {.env = env});
  JsonValue doc = Parse(dry_json.out);
  ASSERT_EQ(doc["locally_modified"].items.size(), 1u) << dry_json.out;
  EXPECT_EQ(doc["locally_modified"].items[0].text, "web/app.js");

  // Created only after the dry runs, and before the state is taken that the rollback has to reach.
  WriteBytes(flag, "");
  std::string before = State();
  WholeRun failed = Run({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"});
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  // The copy was made before the script failed, so the equal State below means that the rollback
  // took it away again.
  EXPECT_NE(failed.out.find("  kept the changed web/app.js as web/app.js.kelvane-local\n"), std::string::npos)
      << failed.out;
  // No file is left out of the comparison here, unlike in the failed installation above, where the
  // patch's scripts had written files of their own.
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(ServiceRunning());

  ASSERT_EQ(unlink(flag.c_str()), 0);
  WholeRun removed = Run({KELVANE_REMOVE_BINARY, "--yes", product, "SP1"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  // The copy keeps the edited revision 2 of app.js, while app.js itself is back at revision 1.
  EXPECT_EQ(ReadBytes(app + ".kelvane-local"), changed);
  EXPECT_NE(ReadBytes(app).find("revision 1"), std::string::npos);
  EXPECT_NE(removed.out.find("kept beside what the removal put there:\n  web/app.js.kelvane-local\n"),
            std::string::npos)
      << removed.out;
}

}  // namespace
