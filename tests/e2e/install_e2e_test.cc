// Whole installation runs of the kelvane binary: how the installation
// directory, the backup choice and the force flag are settled, and what a
// run leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dialogue.h"
#include "support/files.h"
#include "support/sample_server.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// True when the tags hold the expected ones in this order (others between).
::testing::AssertionResult InOrder(const std::vector<std::string>& tags, const std::vector<std::string>& expected) {
  // `at` moves past each match, so a tag listed twice must occur twice. With the tags a, b, a the
  // list a, a matches at 0 and 2, but b, b fails.
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < tags.size() && tags[at] != want) ++at;
    if (at == tags.size()) return ::testing::AssertionFailure() << "missing, or out of order: " << want;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

size_t CountOf(const std::vector<std::string>& tags, const std::string& tag) {
  return static_cast<size_t>(std::count(tags.begin(), tags.end(), tag));
}

// The name, version and patch name come from PatchSpec's defaults. It carries silent=Y, so it fits
// only runs that call Silent(); the interactive tests skip this tag.
const char kTitle[] = "<BEGIN title=\"Example Server 6.2 FP1 Installer\"  copyright=\"\"  silent=Y  imageid=>";

// A patch FP1 of Example Server 6.2 with one component A revision 2 that
// carries one file; product_extra and component_extra add lines.
std::string PatchSpec(const std::string& product_extra = "", const std::string& component_extra = "",
                      const std::string& patch_name = "FP1") {
  // Leading dots give a line's depth. product_extra lands below Product, so its lines start at one
  // dot; component_extra follows the files of A, so three dots make a line a sibling of Files.
  // Each extra must end with a line break, or the next line would be joined to it. An empty
  // patch_name makes the spec a base installation.
  return "Product\n"
         ".LongName=Example Server\n"
         ".Version=6.2\n" +
         product_extra +
         "Patch\n"
         ".Name=" +
         patch_name +
         "\n"
         ".Components\n"
         "..A\n"
         "...Revision=2\n"
         "...Files\n"
         "....Win32\n"
         ".....x64\n"
         "......bin\\a.dll=\n" +
         component_extra;
}

// Each test gets its own Dialogue, and with it a new scratch directory holding an empty product
// directory and a package with one file. A test sets its answers first and then calls Run once,
// because a Dialogue refuses a second run.
class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    prod = d.dir + "/prod";
    fs::create_directories(prod);
    win = WindowsPath(prod);
    package = d.dir + "/package";
    DialogueWriteFile(d, "package/bin/a.dll", "new a\n");
    // The hook plays the front end's part of the work: without it a SYNC would be acknowledged
    // although no file had been copied. Tests that need a front end that gives up replace it.
    d.on_sync = [this](Dialogue& dialogue) { DialogueExtractFromPackage(dialogue, package); };
  }

  // This is a standing value and not a queued answer, so it is not used up by being asked for.
  void Silent() { DialogueSet(d, "SILENT", "yes"); }

  int Run(const std::string& spec) {
    // args stays empty, so the spec's path is the program's one argument.
    d.spec_path = DialogueWriteFile(d, "patch.hive", spec);
    return DialogueRun(d);
  }

  Dialogue d;
  std::string prod;     // the product directory on the host
  std::string win;      // the same as kelvane writes it
  std::string package;  // the patch package
};

TEST_F(InstallRun, SilentNewInstallationFromEndToEnd) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);  // forward slashes
  ASSERT_EQ(Run(PatchSpec()), 0) << d.log;

  // The whole list is compared, so a tag added, dropped or moved in a silent run shows up here
  // first; most other tests check a part. INSTALLDIR is given with slashes and comes back in the
  // SETVAR with backslashes. Both JOURNAL tags are followed by a SYNC before the run goes on to
  // change the file they name.
  EXPECT_TRUE(DialogueEqual(
      d.tags, {
                  "<GETVAR LISTCOMPONENTS>",
                  "<GETVAR SILENT>",
                  "<GETVAR LOCALONLY>",
                  "<GETVAR PATCHNAME>",
                  kTitle,
                  "<GETVAR INSTALLDIR>",
                  "<SETVAR var=\"INSTALLDIR\" value='" + win + "'>",
                  "<GETVAR BACKUP>",
                  "<GETVAR FORCE>",
                  "<GETLOGFILE var=logfile>",
                  "<GETVAR logfile>",
                  "<MESSAGE 'Logging installation to: \n\n'>",
                  "<SETLOCKFILE file='" + win + "\\.instlock'>",
                  "<JOURNAL file='" + win + "\\.manifest.hive'>",
                  "<SYNC>",
                  "<MESSAGE 'Checking dependencies...\n'>",
                  "<MESSAGE 'All required components are present.\n\n'>",
                  "<SETVAR var=\"PRODUCTNAME\" value='Example Server'>",
                  "<SETVAR var=\"RESTARTSERVICE\" value='n'>",
                  "<MESSAGE 'Installing...\n'>",
                  "<GETVAR SLEEP_AT_EXTRACT>",
                  "<VERBOSEMESSAGE '  A                  '>",
                  "<JOURNAL file='" + win + "\\.backups\\A-0.bak'>",
                  "<SYNC>",
                  "<EXTRACTFILE src='bin\\a.dll' dest='" + win + "\\bin\\a.dll'>",
                  "<VERBOSEMESSAGE '[revision 2, was 0, now 2'>",
                  "<VERBOSEMESSAGE ' and backed up 0]\n'>",
                  "<SYNC>",
                  "<SYNC>",
                  "<MESSAGE 'Done.\n'>",
                  "<MESSAGE 'Example Server has not been restarted because it was not running as a service prior "
                  "to patch installation.\n'>",
                  "<MESSAGE '\nInstallation succeeded.\n'>",
              }));
  // BACKUP was asked and got an empty line. A silent run cannot ask further, so it settles on yes
  // and says so in the log.
  EXPECT_NE(d.log.find("Assuming silent-mode default: BACKUP=yes\n"), std::string::npos);
  EXPECT_NE(d.log.find("No manifest found: '" + win + "\\.manifest.hive'. Assuming this is a new installation.\n"),
            std::string::npos);
  EXPECT_NE(d.log.find("Missing from spec file: /Product/BackupDir  Assuming default: .backups\n"), std::string::npos);
  EXPECT_NE(d.log.find("Saving manifest " + win + "\\.manifest.hive\n"), std::string::npos);

  // The file is there because the fixture's hook copied it; the run itself only sent the
  // EXTRACTFILE request.
  EXPECT_EQ(ReadBytes(prod + "/bin/a.dll"), "new a\n");
  // The comparison is byte for byte, so the order of the sections is fixed too. RefCount is 1
  // because FP1 alone uses revision 2 of A, which is what the Uses entry at the end records.
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"),
            "Components\n"
            ".A\n"
            "..CurrentRevision=2\n"
            "..Revisions\n"
            "...2\n"
            "....RefCount=1\n"
            "....Files\n"
            ".....bin\\a.dll=bin\\a.dll\n"
            "Product\n"
            ".InstallDir=" + win + "\n"
            ".Version=6.2\n"
            ".LongName=Example Server\n"
            ".BackupDir=" + win + "\\.backups\n"
            "Patches\n"
            ".FP1\n"
            "..Uses\n"
            "...A=2\n");
  // Nothing was installed before, so the backup of revision 0 is empty.
  EXPECT_EQ(fs::file_size(prod + "/.backups/A-0.bak"), 8u);
  // LOCALONLY unanswered: the run is local only.
  EXPECT_FALSE(fs::exists(d.dir + "/system/orvpatches.hive"));
}

TEST_F(InstallRun, SilentWithTheDirectoryFromTheRegistry) {
  Silent();
  // The registry file starts at SOFTWARE, while the spec's key below starts with
  // HKEY_LOCAL_MACHINE, and the key's last part names the value. The stored path ends in a
  // backslash that must be gone from the detected directory.
  DialogueWriteFile(d, "registry.hive",
                    "SOFTWARE\n"
                    ".Example\n"
                    "..Server\n"
                    "...InstallPath=" + win + "\\\n");
  ASSERT_EQ(Run(PatchSpec(".Detection\n..Windows\n...RegKey=HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Server\\InstallPath\n")),
            0)
      << d.log;
  // INSTALLDIR is asked before detection counts. It gets an empty line here, so the SETVAR that
  // follows carries the registry's directory.
  EXPECT_TRUE(DialogueStartsWith(d.tags, {"<GETVAR LISTCOMPONENTS>", "<GETVAR SILENT>", "<GETVAR LOCALONLY>",
                                          "<GETVAR PATCHNAME>", kTitle, "<GETVAR INSTALLDIR>",
                                          "<SETVAR var=\"INSTALLDIR\" value='" + win + "'>", "<GETVAR BACKUP>",
                                          "<GETVAR FORCE>"}));
  EXPECT_NE(d.log.find("Detected install dir: " + win + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(prod + "/.manifest.hive"));
}

TEST_F(InstallRun, InteractiveDetectedDirectoryIsProposedAndTheSecondAnswerTakenUnchanged) {
  DialogueWriteFile(d, "registry.hive", "SOFTWARE\n.Example\n..InstallPath=" + win + "\n");
  // An empty answer counts as none, so the detected directory is used for the proposal. The second
  // answer in the queue is the user's choice after the INPUTDIR.
  DialogueAnswer(d, "INSTALLDIR", "");
  DialogueAnswer(d, "INSTALLDIR", prod + "/");  // taken as written: no SETVAR, no normalising
  // BACKUP works the same way: the empty first answer brings up the INPUTCHOICE, and the second
  // one settles it.
  DialogueAnswer(d, "BACKUP", "");
  DialogueAnswer(d, "BACKUP", "no");
  ASSERT_EQ(Run(PatchSpec(".Detection\n..Windows\n...RegKey=HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\InstallPath\n")), 0)
      << d.log;
  // No SETVAR follows the second INSTALLDIR question, and the lock file's path keeps the forward
  // slashes. The answer's trailing slash serves as the separator, so prod + "/" gives "/.instlock"
  // without a doubled slash.
  std::vector<std::string> expected = {
      "<GETVAR INSTALLDIR>",
      "<SETVAR var=\"INSTALLDIR\" value='" + win + "'>",
      "<GETVAR BACKUP>",
      "<INPUTDIR var=INSTALLDIR label='Installation path' default='" + win + "'>",
      "<INPUTCHOICE var=BACKUP label='Save a backup of existing files so that this patch may be uninstalled in "
      "future?' choices='Yes:No'>",
      "<GETVAR INSTALLDIR>",
      "<GETVAR BACKUP>",
      "<GETVAR FORCE>",
      "<GETLOGFILE var=logfile>",
      "<GETVAR logfile>",
      "<MESSAGE 'Logging installation to: \n\n'>",
      "<SETLOCKFILE file='" + prod + "/.instlock'>",
  };
  // The first five tags are the four opening questions and the BEGIN, which are the same kind of
  // start for every run and not the subject here.
  std::vector<std::string> tags(d.tags.begin() + 5, d.tags.end());
  EXPECT_TRUE(DialogueStartsWith(tags, expected));
  // BACKUP no: no archive.
  EXPECT_FALSE(fs::exists(prod + "/.backups"));
}

// An answer "?DIR" is handed back and asked again; the second answer is
// resolved like a first one but is not confirmed.
std::vector<std::string> QuestionMarkDialogue(const std::string& prod, const std::string& win) {
  // The first SETVAR hands back the answer without its question mark but otherwise as written,
  // with slashes. The second carries the resolved form with backslashes.
  return {
      "<GETVAR INSTALLDIR>",
      "<SETVAR var=\"INSTALLDIR\" value='" + prod + "'>",
      "<GETVAR INSTALLDIR>",
      "<SETVAR var=\"INSTALLDIR\" value='" + win + "'>",
      "<GETVAR BACKUP>",
  };
}

TEST_F(InstallRun, QuestionMarkAnswerIsProposedInteractively) {
  // Three answers are needed: the one with the question mark, the one to the repeated question,
  // and the choice after the INPUTDIR.
  DialogueAnswer(d, "INSTALLDIR", "?" + prod);
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueAnswer(d, "INSTALLDIR", prod);  // the choice after INPUTDIR
  // A standing n answers BACKUP the first time, so there is no INPUTCHOICE and no second BACKUP
  // question in the expected list.
  DialogueSet(d, "BACKUP", "n");
  ASSERT_EQ(Run(PatchSpec()), 0) << d.log;
  std::vector<std::string> expected = QuestionMarkDialogue(prod, win);
  expected.push_back("<INPUTDIR var=INSTALLDIR label='Installation path' default='" + win + "'>");
  expected.push_back("<GETVAR INSTALLDIR>");
  expected.push_back("<GETVAR FORCE>");
  std::vector<std::string> tags(d.tags.begin() + 5, d.tags.end());
  EXPECT_TRUE(DialogueStartsWith(tags, expected));
}

TEST_F(InstallRun, QuestionMarkAnswerFailsSilently) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", "?" + prod);
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueSet(d, "BACKUP", "n");
  // The directory exists and resolves, yet it is only a proposal. A silent run has nobody to
  // confirm it, so it fails as if INSTALLDIR had not been given.
  EXPECT_EQ(Run(PatchSpec()), 1);
  std::vector<std::string> expected = QuestionMarkDialogue(prod, win);
  expected.push_back("<MESSAGE '\nInstallation failed.\n'>");
  std::vector<std::string> tags(d.tags.begin() + 5, d.tags.end());
  // The comparison covers everything to the end: the run stops before it asks for FORCE, names a
  // log file or takes the lock.
  EXPECT_TRUE(DialogueEqual(tags, expected));
  EXPECT_NE(d.log.find("Silent mode installation failed because one or more required parameters were not set or "
                       "detected: INSTALLDIR\n"),
            std::string::npos);
}

TEST_F(InstallRun, RelativeAnswerIsJoinedWithCwd) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", "prod");
  DialogueAnswer(d, "CWD", d.dir);
  ASSERT_EQ(Run(PatchSpec()), 0) << d.log;
  // The expected value is built from d.dir and not from win, because the CWD answer keeps its
  // slashes and only the joining separator is a backslash.
  EXPECT_TRUE(InOrder(d.tags, {"<GETVAR INSTALLDIR>", "<GETVAR CWD>",
                               "<SETVAR var=\"INSTALLDIR\" value='" + d.dir + "\\prod'>", "<GETVAR BACKUP>"}));
  EXPECT_TRUE(fs::exists(prod + "/.manifest.hive"));
}

TEST_F(InstallRun, RelativeAnswerWithoutCwdCountsAsNotGiven) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", "prod");
  EXPECT_EQ(Run(PatchSpec()), 1);
  std::vector<std::string> tags(d.tags.begin() + 5, d.tags.end());
  // CWD gets an empty line, so there is nothing to join with and no SETVAR is sent. BACKUP is
  // still asked before the run gives up.
  EXPECT_TRUE(DialogueEqual(tags, {"<GETVAR INSTALLDIR>", "<GETVAR CWD>", "<GETVAR BACKUP>",
                                   "<MESSAGE '\nInstallation failed.\n'>"}));
}

TEST_F(InstallRun, SilentWithoutAnyDirectoryFails) {
  Silent();
  EXPECT_EQ(Run(PatchSpec()), 1);
  // This is the complete log. The line about the silent default for BACKUP is absent, so the
  // missing directory is found before that default is taken.
  EXPECT_EQ(d.log,
            "Silent mode installation failed because one or more required parameters were not set or detected: "
            "INSTALLDIR\n");
  EXPECT_EQ(d.tags.back(), "<MESSAGE '\nInstallation failed.\n'>");
}

TEST_F(InstallRun, InteractiveBaseInstallationAsksBackupTwiceWithoutAQuestion) {
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueAnswer(d, "INSTALLDIR", prod);
  // The empty third argument leaves the patch without a name, which makes this a base
  // installation.
  ASSERT_EQ(Run(PatchSpec("", "", "")), 0) << d.log;
  // Both BACKUP questions get an empty line. The second comes without an INPUTCHOICE, so the front
  // end is never told to show a choice.
  EXPECT_EQ(CountOf(d.tags, "<GETVAR BACKUP>"), 2u);
  for (const std::string& tag : d.tags) EXPECT_EQ(tag.find("<INPUTCHOICE"), std::string::npos) << tag;
  // Unanswered twice: the backup is made.
  EXPECT_TRUE(fs::exists(prod + "/.backups/A-0.bak"));
  // A base installation records itself and sends no restart message.
  EXPECT_NE(ReadBytes(prod + "/.manifest.hive").find(".Base=Base\n"), std::string::npos);
  // With no patch name to file it under, the installation is entered among the patches as Base,
  // with the revision it uses.
  EXPECT_NE(ReadBytes(prod + "/.manifest.hive").find(".Base\n..Uses\n...A=2\n"), std::string::npos);
  for (const std::string& tag : d.tags) EXPECT_EQ(tag.find("has not been restarted"), std::string::npos);
}

TEST_F(InstallRun, ForceSkipsTheVersionCheck) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueSet(d, "FORCE", "Y");
  // The command does not exist, so a version check could not succeed. The run's success therefore
  // shows that the check was skipped; the next test uses the same lines without FORCE and fails.
  std::string detection =
      ".Detection\n..Windows\n...VersionCommand=missing-program --version\n...VersionMatch=6.2.*\n";
  ASSERT_EQ(Run(PatchSpec(detection)), 0) << d.log;
  EXPECT_NE(d.log.find("Force flag used; installation directory will not be verified.\n"), std::string::npos);
  EXPECT_EQ(d.log.find("Checking ProductVersion"), std::string::npos);
}

TEST_F(InstallRun, FailedVersionCheckNamesTheProductAndDirectory) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  std::string detection =
      ".Detection\n..Windows\n...VersionCommand=missing-program --version\n...VersionMatch=6.2.*\n";
  EXPECT_EQ(Run(PatchSpec(detection)), 1);
  // Only the last two tags are compared. The message has to name product, version and directory,
  // since that is what the user needs to find a wrong path.
  EXPECT_TRUE(DialogueEqual(
      std::vector<std::string>(d.tags.end() - 2, d.tags.end()),
      {"<MESSAGE 'Failed to detect Example Server 6.2 in directory: " + win +
           "\nPlease check the installation exists in this directory, and that you have sufficient execute "
           "permissions to run Example Server before trying again.\n'>",
       "<MESSAGE '\nInstallation failed.\n'>"}));
  EXPECT_FALSE(fs::exists(prod + "/.manifest.hive"));
}

TEST_F(InstallRun, PreInstallScriptExitCodeBecomesTheExitCodeAndTheManifestStays) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  // A manifest is put in place so that the test can tell one left alone from one written again.
  DialogueWriteFile(d, "prod/.manifest.hive", "Product\n.LongName=Example Server\n.Version=6.2\n");
  std::string before = ReadBytes(prod + "/.manifest.hive");
  // Three dots place PreInstall beside Files within component A. The script's 5 has to come out as
  // the exit code of the whole run, not the general 1.
  std::string scripts = "...PreInstall\n....Win32\n.....x64\n......1=/bin/sh -c \"exit 5\"\n";
  EXPECT_EQ(Run(PatchSpec("", scripts)), 5);
  EXPECT_TRUE(Contains(d.tags, "<MESSAGE 'Execution failed (5).\n'>"));
  EXPECT_EQ(d.tags.back(), "<MESSAGE '\nInstallation failed.\n'>");
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"), before);
}

// A front end that closes the dialogue instead of confirming the extractions
// has extracted nothing: the run fails and the manifest stays as it was.
TEST_F(InstallRun, InputClosedBeforeTheExtractionsAreConfirmedFails) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueWriteFile(d, "prod/.manifest.hive", "Product\n.LongName=Example Server\n.Version=6.2\n");
  std::string before = ReadBytes(prod + "/.manifest.hive");
  // This replaces the fixture's hook, so nothing is copied. Setting the limit to the answers
  // already sent leaves the present SYNC unanswered. The loop looks only at tags since the last
  // SYNC, so the earlier ones, which follow the JOURNAL tags, are still acknowledged.
  d.on_sync = [](Dialogue& dialogue) {
    for (size_t i = dialogue.synced; i < dialogue.tags.size(); ++i) {
      if (dialogue.tags[i].rfind("<EXTRACTFILE ", 0) == 0) dialogue.close_input_after = dialogue.answers.size();
    }
  };
  EXPECT_EQ(Run(PatchSpec()), 1);
  EXPECT_NE(d.log.find("The front end closed the dialogue before confirming the extractions.\n"), std::string::npos)
      << d.log;
  // The failure message still arrives after the input has closed, because only kelvane's input is
  // shut and its output stays open.
  EXPECT_EQ(d.tags.back(), "<MESSAGE '\nInstallation failed.\n'>");
  EXPECT_FALSE(Contains(d.tags, "<MESSAGE 'Done.\n'>"));
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"), before);
  EXPECT_FALSE(fs::exists(prod + "/bin/a.dll"));
}

// Nor has it kept the manifest it was told of: the run stops before it
// stops the product or changes anything.
TEST_F(InstallRun, InputClosedAtTheManifestsJournalFails) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueWriteFile(d, "prod/.manifest.hive", "Product\n.LongName=Example Server\n.Version=6.2\n");
  std::string before = ReadBytes(prod + "/.manifest.hive");
  // The same cut as in the test above, but made at the first SYNC that has a JOURNAL before it.
  // That is the manifest's, which comes ahead of the dependency check.
  d.on_sync = [](Dialogue& dialogue) {
    for (size_t i = dialogue.synced; i < dialogue.tags.size(); ++i) {
      if (dialogue.tags[i].rfind("<JOURNAL ", 0) == 0) dialogue.close_input_after = dialogue.answers.size();
    }
  };
  EXPECT_EQ(Run(PatchSpec()), 1);
  EXPECT_NE(d.log.find("The front end closed the dialogue before confirming the journal of " + win +
                       "\\.manifest.hive.\n"),
            std::string::npos)
      << d.log;
  // The missing tag shows that the run ended before the installing phase, so there are no partial
  // changes to undo.
  EXPECT_FALSE(Contains(d.tags, "<MESSAGE 'Installing...\n'>"));
  EXPECT_EQ(d.tags.back(), "<MESSAGE '\nInstallation failed.\n'>");
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"), before);
  EXPECT_FALSE(fs::exists(prod + "/bin/a.dll"));
}

TEST_F(InstallRun, EmptyComponentListSucceedsAndWritesNothing) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  // With LOCALONLY set to no a normal run would write the catalog, so its absence below comes from
  // the empty component list and not from a local run.
  DialogueSet(d, "LOCALONLY", "no");
  std::string spec = "Product\n.LongName=Example Server\n.Version=6.2\nPatch\n.Name=FP1\n.Components\n";
  EXPECT_EQ(Run(spec), 0) << d.log;
  // The run goes through its usual phases and reports success even though it has nothing to
  // install.
  EXPECT_TRUE(InOrder(d.tags, {"<MESSAGE 'Installing...\n'>", "<GETVAR SLEEP_AT_EXTRACT>", "<SYNC>",
                               "<MESSAGE 'Done.\n'>", "<MESSAGE '\nInstallation succeeded.\n'>"}));
  EXPECT_NE(d.log.find("Registering dependencies...\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(prod + "/.manifest.hive"));
  EXPECT_FALSE(fs::exists(d.dir + "/system/orvpatches.hive"));
}

TEST_F(InstallRun, UnparseableManifestFailsAndIsLeftAsItIs) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueWriteFile(d, "prod/.manifest.hive", "Product\n.LongName=Example Server\n...Broken=1\n");
  std::string before = ReadBytes(prod + "/.manifest.hive");
  EXPECT_EQ(Run(PatchSpec()), 1);
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"), before);
  // An unreadable manifest must not pass for a missing one. The run would then take the product
  // for a new installation and replace the file, losing the record of what is installed.
  EXPECT_TRUE(InOrder(d.tags, {"<MESSAGE 'The manifest " + win +
                                   "\\.manifest.hive cannot be read (line 3). It has been left as it is; please "
                                   "repair it before trying again.\n'>",
                               "<MESSAGE '\nInstallation failed.\n'>"}));
  EXPECT_EQ(d.log.find("No manifest found"), std::string::npos);
}

TEST_F(InstallRun, FailedManifestSaveStillUpdatesTheCatalog) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueSet(d, "LOCALONLY", "no");
  // The manifest's folder is a file: there is no manifest, and none can be saved.
  DialogueWriteFile(d, "prod/sub", "not a folder\n");
  // Opening a path below a regular file fails with ENOTDIR. The lookup at the start takes this for
  // no manifest, so the run goes on, and the same error then stops the save at the end.
  EXPECT_EQ(Run(PatchSpec(".Manifest=sub\\.manifest.hive\n")), 1);
  std::string manifest = win + "\\sub\\.manifest.hive";
  // The system's text comes from strerror, so the test does not depend on the wording of one C
  // library.
  EXPECT_TRUE(InOrder(d.tags, {"<MESSAGE 'Could not update the manifest " + manifest + ": " + strerror(ENOTDIR) +
                                   ". Please correct this and try again.'>",
                               "<MESSAGE '\nInstallation failed.\n'>"}));
  // The catalog already points to the manifest although saving it failed. Its entry pairs the
  // product's long name with the manifest's path.
  EXPECT_EQ(ReadBytes(d.dir + "/system/orvpatches.hive"), "Example Server=" + manifest + "\n");
  EXPECT_EQ(ReadBytes(prod + "/sub"), "not a folder\n");
}

TEST_F(InstallRun, SleepAtExtractIsLoggedWithoutLineEnd) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  // Only the leading number is used: the log shows "-3 sec", where "sec" is kelvane's own word and
  // not the start of "seconds".
  DialogueSet(d, "SLEEP_AT_EXTRACT", "-3 seconds");
  ASSERT_EQ(Run(PatchSpec()), 0) << d.log;
  // A negative pause is no pause; the log line stays open for the next line.
  EXPECT_NE(d.log.find("Sleeping for -3 secRegistering A-2 for FP1\n"), std::string::npos) << d.log;
}

TEST_F(InstallRun, InstallLogAndAServiceWithoutLockName) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueAnswer(d, "logfile", d.dir + "/chosen.log");
  // The log path is relative and has forward slashes; it is placed below the installation
  // directory and written with backslashes. A service name is given, but no lock name.
  std::string product = ".InstallLog=logs/install.log\n.Detection\n..Windows\n...ServiceName=ExampleSvc\n";
  ASSERT_EQ(Run(PatchSpec(product)), 0) << d.log;
  // Two paths are in play. SETLOGFILE proposes the spec's, while the message names the one the
  // front end answered for logfile. SERVICENAME is announced, but RESTARTSERVICE stays n.
  EXPECT_TRUE(InOrder(d.tags, {
                                  "<SETLOGFILE location='" + win + "\\logs\\install.log'>",
                                  "<GETLOGFILE var=logfile>",
                                  "<GETVAR logfile>",
                                  "<MESSAGE 'Logging installation to: " + d.dir + "/chosen.log\n\n'>",
                                  "<SETVAR var=\"PRODUCTNAME\" value='Example Server'>",
                                  "<SETVAR var=\"SERVICENAME\" value='ExampleSvc'>",
                                  "<SETVAR var=\"RESTARTSERVICE\" value='n'>",
                                  "<MESSAGE 'Installing...\n'>",
                              }));
  for (const std::string& tag : d.tags) EXPECT_EQ(tag.find("LOCKNAMEFORMAT"), std::string::npos);
  // Both names are needed to find out whether the product runs. With one missing the run skips the
  // lock check and goes on as if the product were stopped.
  EXPECT_NE(d.log.find("Warning: Spec file missing either ServiceName or LockName. Assuming the product is STOPPED "
                       "already.\n"),
            std::string::npos);
  EXPECT_EQ(d.log.find("Checking for process via lock"), std::string::npos);
  // The manifest records the spec's log path, not the front end's answer.
  std::string manifest = ReadBytes(prod + "/.manifest.hive");
  EXPECT_NE(manifest.find(".InstallLog=" + win + "\\logs\\install.log\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(".ServiceName=ExampleSvc\n"), std::string::npos);
}

TEST_F(InstallRun, LockNameTooLongForItsBufferIsRefused) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  // 256 characters is one more than the limit of 255, the shortest name that must be refused.
  std::string product = ".Detection\n..Windows\n...ServiceName=ExampleSvc\n...LockName=" + std::string(256, 'L') + "\n";
  EXPECT_EQ(Run(PatchSpec(product)), 1);
  EXPECT_TRUE(InOrder(d.tags, {"<MESSAGE 'The lock name in the spec file is longer than 255 characters.\n'>",
                               "<MESSAGE '\nInstallation failed.\n'>"}));
  // The refusal comes before the installing phase, and no manifest is written.
  EXPECT_FALSE(Contains(d.tags, "<MESSAGE 'Installing...\n'>"));
  EXPECT_FALSE(fs::exists(prod + "/.manifest.hive"));
}

// The manifest that a base installation of revision 1 of A left.
const char kBaseManifest[] =
    "Product\n"
    ".LongName=Example Server\n"
    ".Version=6.2\n"
    "Patches\n"
    ".Base\n"
    "..Uses\n"
    "...A=1\n"
    "Components\n"
    ".A\n"
    "..CurrentRevision=1\n"
    "..Revisions\n"
    "...1\n"
    "....RefCount=1\n"
    "....Files\n"
    ".....bin\\a.dll=bin\\a.dll\n";

TEST_F(InstallRun, PatchOverAnInstallationWhoseApplicationRuns) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  DialogueSet(d, "LOCALONLY", "no");
  // Together with the old file written next, this gives a product at revision 1 of A, so the run
  // has something to replace and to back up.
  DialogueWriteFile(d, "prod/.manifest.hive", kBaseManifest);
  DialogueWriteFile(d, "prod/bin/a.dll", "old a\n");
  // The process id keeps the lock name apart from that of another run of this test on the same
  // machine.
  std::string lock = "KelvaneTestLock" + std::to_string(getpid());
  SampleServer server(lock);
  // Without this check a server that failed to take the lock would look to kelvane like a stopped
  // product, and the failure would show up much later in the tags.
  ASSERT_TRUE(LockExists(lock));

  // The value names the patch entry that stands for the base installation; it ends up as
  // .Base=Base in the manifest.
  std::string product = ".WasInstalledAsAPatch=Base\n.Detection\n..Windows\n...ServiceName=ExampleSvc\n...LockName=" +
                        lock + "\n";
  ASSERT_EQ(Run(PatchSpec(product)), 0) << d.log;
  // The tags alone would only show that kelvane said it stopped the application; this asks the
  // server itself.
  EXPECT_TRUE(server.Ended());

  // No service is found, so the product is stopped as an application, through its lock. That is
  // also why RESTARTSERVICE is n and the closing message says that it was not restarted.
  EXPECT_TRUE(InOrder(d.tags, {
                                  "<SETVAR var=\"PRODUCTNAME\" value='Example Server'>",
                                  "<SETVAR var=\"SERVICENAME\" value='ExampleSvc'>",
                                  "<SETVAR var=\"RESTARTSERVICE\" value='n'>",
                                  "<SETVAR var=\"LOCKNAMEFORMAT\" value='" + lock + "'>",
                                  "<MESSAGE 'Example Server is not running as a service.\n'>",
                                  "<MESSAGE 'Example Server is running as an application. Stopping...\n'>",
                                  "<MESSAGE 'Example Server has stopped.\n'>",
                                  "<MESSAGE 'Installing...\n'>",
                                  "<VERBOSEMESSAGE '[revision 2, was 1, now 2'>",
                                  "<VERBOSEMESSAGE ' and backed up 1]\n'>",
                                  "<MESSAGE 'Example Server has not been restarted because it was not running as a "
                                  "service prior to patch installation.\n'>",
                                  "<MESSAGE '\nInstallation succeeded.\n'>",
                              }));
  EXPECT_NE(d.log.find("Checking for process via lock `" + lock + "'\n"), std::string::npos);

  EXPECT_EQ(ReadBytes(prod + "/bin/a.dll"), "new a\n");
  // Revision 1 keeps its entry and its count of 1, because Base still uses it, while
  // CurrentRevision moves to 2. The sections are not in the order of kBaseManifest: Patches now
  // comes after Components, and Version after the new InstallDir.
  EXPECT_EQ(ReadBytes(prod + "/.manifest.hive"),
            "Product\n"
            ".LongName=Example Server\n"
            ".Base=Base\n"
            ".BackupDir=" + win + "\\.backups\n"
            ".InstallDir=" + win + "\n"
            ".Version=6.2\n"
            ".LockName=" + lock + "\n"
            ".ServiceName=ExampleSvc\n"
            "Components\n"
            ".A\n"
            "..CurrentRevision=2\n"
            "..Revisions\n"
            "...1\n"
            "....RefCount=1\n"
            "....Files\n"
            ".....bin\\a.dll=bin\\a.dll\n"
            "...2\n"
            "....RefCount=1\n"
            "....Files\n"
            ".....bin\\a.dll=bin\\a.dll\n"
            "Patches\n"
            ".Base\n"
            "..Uses\n"
            "...A=1\n"
            ".FP1\n"
            "..Uses\n"
            "...A=2\n");
  // The replaced file went into the backup of revision 1.
  std::string archive = ReadBytes(prod + "/.backups/A-1.bak");
  // "BZh" is how a bzip2 stream begins. The file's name can be found by a plain search, so it is
  // stored outside the compressed data.
  EXPECT_EQ(archive.compare(0, 4, "BZh1"), 0);
  EXPECT_NE(archive.find("bin\\a.dll"), std::string::npos);
  // LOCALONLY was answered with no, so this run also enters the product in the catalog of the
  // system directory.
  EXPECT_EQ(ReadBytes(d.dir + "/system/orvpatches.hive"), "Example Server=" + win + "\\.manifest.hive\n");
}

// A service manager whose one service runs until it is stopped.
void WriteSystemctl(Dialogue& d) {
  // The state is kept in a file because each call of the script is a new process, and the test can
  // read it afterwards.
  DialogueWriteFile(d, "service-state", "active\n");
  // The script appends its arguments to a log before it acts, so the test can check the exact
  // calls. Its show branch prints the two properties, LoadState and ActiveState, from which
  // kelvane can learn that the service exists and whether it runs.
  std::string script = DialogueWriteFile(d, "systemctl",
                                         "#!/bin/sh\n"
                                         "state=" + d.dir + "/service-state\n"
                                         "echo \"$*\" >> " + d.dir + "/systemctl.log\n"
                                         "case \"$1\" in\n"
                                         "  show) echo LoadState=loaded; echo ActiveState=$(cat $state) ;;\n"
                                         "  stop) echo inactive > $state ;;\n"
                                         "  start) echo active > $state ;;\n"
                                         "esac\n");
  // kelvane starts this file as a program, so it needs the execute permission.
  chmod(script.c_str(), 0755);
  // The entry replaces the default, which names a service manager that cannot be started. It takes
  // effect only if it is added before the run.
  d.env.push_back({"KELVANE_SYSTEMCTL", script});
}

TEST_F(InstallRun, ServiceIsStoppedAndRestarted) {
  Silent();
  DialogueAnswer(d, "INSTALLDIR", prod);
  WriteSystemctl(d);
  // A lock name is given so that the product's state is checked at all, and nothing holds that
  // lock, so the service is the only thing to stop.
  std::string product = ".Detection\n..Windows\n...ServiceName=ExampleSvc\n...LockName=KelvaneNoSuchLock\n";
  ASSERT_EQ(Run(PatchSpec(product)), 0) << d.log;
  // RESTARTSERVICE turns to y only after the stop has succeeded and before anything is installed,
  // so the front end knows of the restart that is due.
  EXPECT_TRUE(InOrder(d.tags, {
                                  "<MESSAGE 'Example Server is running as a service. Stopping...\n'>",
                                  "<MESSAGE 'Example Server has stopped.\n'>",
                                  "<SETVAR var=\"RESTARTSERVICE\" value='y'>",
                                  "<MESSAGE 'Installing...\n'>",
                                  "<MESSAGE 'Restarting Example Server service.\n'>",
                                  "<MESSAGE 'Example Server is running.\n'>",
                                  "<MESSAGE '\nInstallation succeeded.\n'>",
                              }));
  EXPECT_NE(d.log.find("ServiceStop: Stopping ExampleSvc, timeout=60 sec\n"), std::string::npos);
  EXPECT_NE(d.log.find("ServiceStop: SUCCESS\n"), std::string::npos);
  // The state was active at the start too, so this line alone would also hold if the service had
  // never been touched. The calls checked below show that it was stopped and started.
  EXPECT_EQ(ReadBytes(d.dir + "/service-state"), "active\n");
  std::string calls = ReadBytes(d.dir + "/systemctl.log");
  // With --no-block systemctl returns without waiting for the job, so its return does not yet mean
  // that the service has stopped. The `--` keeps a service name from being read as an option.
  EXPECT_NE(calls.find("stop --no-block -- ExampleSvc\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("start --no-block -- ExampleSvc\n"), std::string::npos) << calls;
}

}  // namespace
