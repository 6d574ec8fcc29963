/*
 * Checks how InstallComponents takes the components of a patch spec through PreInstall scripts,
 * backup, extraction, registration and, after a SYNC, PostInstall scripts in reverse. Spec and
 * manifest are built from dotted text. In the fixture a fake platform prints a marker for each
 * script start into the same captured stream as the front end tags, so one string comparison
 * covers the order of both. The helpers that assemble expected output must follow the installer's
 * format exactly. Further tests cover RecordUninstallScripts, RemoveStagingDir and a run with real
 * child processes.
 */
#include "patch/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "archive/archive_reader.h"
#include "patch/registration.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/patch_fixtures.h"
#include "support/temp_dir.h"

namespace {

using patch_testing::Capture;
using patch_testing::Message;
using patch_testing::TestHive;
using patch_testing::Verbose;

const char kArch[] = KELVANE_ARCH;

// The name also forms the file name and the script commands, which is how the output of one
// component is told from that of another.
struct Component {
  std::string name;
  int revision;  // below 0: no Revision value
  // Left out of the braces it is true, so {"A", 1} gets both script lists and {"A", 1, false} gets
  // neither.
  bool scripts = true;
};

// The count of leading dots is the depth in the tree. This text starts at depth three, so it
// belongs to whichever component, at depth two, was written last before it. The list sits below a
// platform and an architecture level, and its single entry is named 1.
std::string ScriptList(const std::string& kind, const std::string& command) {
  return "..." + kind + "\n....Win32\n....." + kArch + "\n......1=" + command + "\n";
}

// One component with a file {name}.dll and the scripts pre-{name} and
// post-{name}.
std::string ComponentText(const Component& c) {
  std::string text = ".." + c.name + "\n";
  // A revision of 0 is still written out; a negative one leaves the value out, which is a separate
  // case for the installer.
  if (c.revision >= 0) text += "...Revision=" + std::to_string(c.revision) + "\n";
  text += "...Files\n....Win32\n....." + std::string(kArch) + "\n......" + c.name + ".dll=\n";
  if (c.scripts) text += ScriptList("PreInstall", "pre-" + c.name) + ScriptList("PostInstall", "post-" + c.name);
  return text;
}

// Keeps the components in the order given, which lets a test write them in another order than the
// one they are handled in.
std::string Spec(const std::vector<Component>& written) {
  std::string text = "Patch\n.Components\n";
  for (const Component& c : written) text += ComponentText(c);
  return text;
}

// Builds the status line in the pieces the installer writes, each wrapped by Verbose on its own.
// The tail is a separate piece because the backup note is: Status("A", 4, 3, 4, 3) ends in
// "[revision 4, was 3, now 4" followed by " and backed up 3]". The %EXTRACT% mark stays in the
// text until Handled replaces it.
std::string Status(const std::string& name, int patch, int was, int now, int backed_up = -1) {
  char head[64];
  snprintf(head, sizeof head, "  %-18s ", name.c_str());
  // Revision 0 can be backed up too, so a negative number, not 0, stands for no backup.
  std::string tail = backed_up >= 0 ? " and backed up " + std::to_string(backed_up) + "]\n" : "]\n";
  return Verbose(head) + "%EXTRACT%" + Verbose("[revision " + std::to_string(patch) + ", was " + std::to_string(was) +
                                               ", now " + std::to_string(now)) +
         Verbose(tail);
}

// Must match the text printed by the fake in SetUp, character for character.
std::string Started(const std::string& command) { return "<<RUN " + command + ">>\n"; }

// Runs the components against the fake platform: every script start is
// marked among the tags, and exits with the code given for its command.
class InstallComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds the fixture and looks up capture_ at each call, so it keeps working after
    // NewCapture has replaced the capture.
    fake_->on_start_and_wait = [this](const char* command, const char*, uint32_t* exit_code) {
      fprintf(capture_->out(), "<<RUN %s>>\n", command);
      // Without the flush the marker could stay in the stream's buffer and miss its place among
      // the tags.
      fflush(capture_->out());
      // Commands with no entry succeed, so a test names just the script that is to fail.
      auto it = exit_codes_.find(command);
      *exit_code = it == exit_codes_.end() ? 0 : it->second;
      // The start itself succeeds in any case; a failing script is expressed through the exit code
      // alone.
      return true;
    };
  }

  // The old capture restores the streams when it goes, so it goes first.
  void NewCapture() {
    capture_.reset();
    capture_ = std::make_unique<Capture>();
  }
  // Passes the fixture's directories and lets the script exit code land in script_exit_code_,
  // where the test reads it after the call.
  int Install(Hive spec, Hive manifest, int backup, const char* patch = "FP1") {
    return InstallComponents(spec, manifest, patch, install_.c_str(), backup_.c_str(), backup, &script_exit_code_);
  }
  std::string Extract(const std::string& file, const std::string& dir) const {
    return "<EXTRACTFILE src='" + file + "' dest='" + dir + "\\" + file + "'>\n";
  }
  // A status line with the extraction of {name}.dll into dir between its
  // name and its revisions.
  std::string Handled(const std::string& name, int patch, int was, int now, const std::string& dir,
                      int backed_up = -1) const {
    std::string status = Status(name, patch, was, now, backed_up);
    std::string extract = dir.empty() ? "" : Extract(name + ".dll", dir);
    // The mark is 9 characters long. An empty dir puts nothing in its place, which is the line of
    // a component that was not extracted.
    return status.replace(status.find("%EXTRACT%"), 9, extract);
  }
  // The announcement comes with its own SYNC: the front end has to confirm the journal entry
  // before the archive is written.
  std::string Journal(const std::string& archive) const {
    return "<JOURNAL file='" + backup_ + "\\" + archive + "'>\n<SYNC>\n";
  }
  // The fake records other calls too, such as RemoveTree, so the list is filtered by prefix. An
  // entry reads "StartAndWait post-C in" and then the directory.
  std::vector<std::string> StartedCommands() {
    std::vector<std::string> started;
    for (const std::string& call : fake_->calls)
      if (call.rfind("StartAndWait ", 0) == 0) started.push_back(call);
    return started;
  }

  // The paths below are built from one another by their initialisers, which run in order of
  // declaration: dir_, install_, backup_, staging_. Moving one above its source would read a
  // string that is not yet constructed.
  TempDir dir_;
  std::string install_ = dir_ / "inst";
  std::string backup_ = install_ + "\\.backups";
  std::string staging_ = backup_ + "\\tmp";
  ScopedFakePlatform fake_;
  std::unique_ptr<Capture> capture_ = std::make_unique<Capture>();
  std::map<std::string, uint32_t> exit_codes_;
  // Starts at -1, so a test that finds 0 knows the call has stored it.
  int script_exit_code_ = -1;
};

// Three components with no earlier record, written as A, C, B: they are handled as A, B, C, and
// their PostInstall scripts run as C, B, A once the SYNC has confirmed the extractions.
TEST_F(InstallComponentsTest, ComponentsInChildOrderThenPostInstallInReverse) {
  TestHive spec(Spec({{"A", 1}, {"C", 1}, {"B", 1}}));  // iterates A, B, C
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 0), 3);
  EXPECT_EQ(capture_->Out(), Started("pre-A") + Handled("A", 1, 0, 1, install_) + Started("pre-B") +
                                 Handled("B", 1, 0, 1, install_) + Started("pre-C") + Handled("C", 1, 0, 1, install_) +
                                 "<SYNC>\n" + Started("post-C") + Started("post-B") + Started("post-A"));
  EXPECT_EQ(script_exit_code_, 0);
  for (const char* name : {"A", "B", "C"}) {
    // Uses holds the revision the patch relies on, here 1, and RefCount the number of
    // registrations of that revision. The default of -1 tells a missing value from a recorded 0.
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Patches/FP1/Uses/%s", name), 1) << name;
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/%s/Revisions/1/RefCount", name), 1) << name;
    EXPECT_STREQ(HiveGetString(manifest, nullptr, "/Components/%s/Revisions/1/Files/%s.dll", name, name),
                 (std::string(name) + ".dll").c_str());
  }
  // PreInstall runs in the support directory, PostInstall in the installation directory.
  std::vector<std::string> started = StartedCommands();
  // Three PreInstall starts come before three PostInstall starts, so index 3 is the first
  // PostInstall, that of C. The assertion guards the indexing below.
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(started[0].find(" in " + install_), std::string::npos);
  EXPECT_EQ(started[3], "StartAndWait post-C in " + install_);
}

// With pre-B exiting with 7, A is complete, B gets no status line and no extraction, and none of
// the PostInstall scripts run, not even that of A. The SYNC is still sent, since A's extraction
// has already been asked for.
TEST_F(InstallComponentsTest, FailingPreInstallStopsBeforeTheComponent) {
  TestHive spec(Spec({{"A", 1}, {"C", 1}, {"B", 1}}));
  TestHive manifest;
  exit_codes_["pre-B"] = 7;
  EXPECT_EQ(Install(spec, manifest, 0), -1);
  EXPECT_EQ(capture_->Out(), Started("pre-A") + Handled("A", 1, 0, 1, install_) + Started("pre-B") +
                                 Message("Execution failed (7).\n") + "<SYNC>\n");
  // The return value is -1 for any of these failures; the script's own code reaches the caller
  // through the out parameter.
  EXPECT_EQ(script_exit_code_, 7);
  // B was registered before its scripts ran; C was never reached.
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Patches/FP1/Uses/B"), 1);
  EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Components/C"), nullptr);
}

// PostInstall runs as C, B, A, so a failure of post-B leaves post-A unstarted. By then all three
// components have been extracted and registered, yet the result is -1.
TEST_F(InstallComponentsTest, FailingPostInstallStopsTheEarlierOnes) {
  TestHive spec(Spec({{"A", 1}, {"C", 1}, {"B", 1}}));
  TestHive manifest;
  exit_codes_["post-B"] = 4;
  EXPECT_EQ(Install(spec, manifest, 0), -1);
  std::string out = capture_->Out();
  // Without backup no earlier SYNC occurs, so the first one found marks the end of the component
  // phase.
  EXPECT_EQ(out.substr(out.find("<SYNC>\n")),
            "<SYNC>\n" + Started("post-C") + Started("post-B") + Message("Execution failed (4).\n"));
  EXPECT_EQ(script_exit_code_, 4);
}

// Revision 3 of B is older than the installed 5, so it must not overwrite the installation. It is
// extracted to the staging directory, packed into B-3.bak and recorded, while A and C, whose
// revisions are equal, are extracted in place. B counts towards the result of 3 and its PreInstall
// runs, but its PostInstall does not.
TEST_F(InstallComponentsTest, OlderRevisionIsArchivedFromTheStagingDirectory) {
  TestHive spec(Spec({{"A", 1}, {"C", 1}, {"B", 3}}));
  TestHive manifest(
      "Components\n.A\n..CurrentRevision=1\n.C\n..CurrentRevision=1\n.B\n..CurrentRevision=5\n");
  // What the front end extracts into the staging directory on the SYNC.
  WriteFile(install_ + "/.backups/tmp/B.dll", "B revision 3");
  EXPECT_EQ(Install(spec, manifest, 1), 3);
  // B needs two confirmations. The SYNC after its extraction makes sure the file is there to be
  // packed, and the one inside Journal comes before B-3.bak is written. The status line is
  // finished only after both.
  EXPECT_EQ(capture_->Out(), Started("pre-A") + Handled("A", 1, 1, 1, install_) + Started("pre-B") + Verbose("  B                  ") +
                                 Extract("B.dll", staging_) + "<SYNC>\n" + Journal("B-3.bak") +
                                 Verbose("[revision 3, was 5, now 5") + Verbose(" and backed up 3]\n") + Started("pre-C") +
                                 Handled("C", 1, 1, 1, install_) + "<SYNC>\n" + Started("post-C") + Started("post-A"));
  int error = 0;
  Archive* archive = ArchiveOpenForReading((install_ + "/.backups/B-3.bak").c_str(), 0, &error);
  // The checks below read through this pointer, so a missing archive has to end the test here.
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(ArchiveEntryCount(archive), 1u);
  EXPECT_EQ(ArchiveEntryAt(archive, 0)->name, "B.dll");
  ArchiveClose(archive, 0, &error);
  // The staging directory must be gone from disk, and the next check shows that the removal went
  // through the platform call.
  EXPECT_FALSE(std::filesystem::exists(install_ + "/.backups/tmp"));
  EXPECT_NE(std::find(fake_->calls.begin(), fake_->calls.end(), "RemoveTree " + staging_), fake_->calls.end());
  // Recorded and registered under the older revision; the installed one stays.
  EXPECT_STREQ(HiveGetString(manifest, nullptr, "/Components/B/Revisions/3/Files/B.dll"), "B.dll");
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/B/CurrentRevision"), 5);
  // The patch is tied to the revision it brought, 3, although 5 remains the current one.
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Patches/FP1/Uses/B"), 3);
}

TEST_F(InstallComponentsTest, FailedArchiveOfTheOlderRevisionKeepsTheStagingDirectory) {
  TestHive spec(Spec({{"B", 3}}));
  // The installed revision 5 makes revision 3 the older one, which sends B down the staging path.
  TestHive manifest("Components\n.B\n..CurrentRevision=5\n");
  // Nothing was extracted: the file just recorded for revision 3 is missing.
  EXPECT_EQ(Install(spec, manifest, 1), -1);
  std::string out = capture_->Out();
  EXPECT_NE(out.find("Archivelib: Failed to add B.dll to backup archive. error = 2"), std::string::npos);
  // The last 7 characters are the closing SYNC with its newline, which is sent even though packing
  // failed.
  EXPECT_EQ(out.substr(out.size() - 7), "<SYNC>\n");
  // The revisions are printed after the archive succeeds, so their absence shows that the line was
  // cut short.
  EXPECT_EQ(out.find("[revision"), std::string::npos);
  EXPECT_EQ(std::find(fake_->calls.begin(), fake_->calls.end(), "RemoveTree " + staging_), fake_->calls.end());
  EXPECT_EQ(out.find(Started("post-B")), std::string::npos);
}

// With backup off an older revision has nowhere to go: no extraction is asked for, no files are
// recorded and PostInstall is skipped. PreInstall has already run, and the component still counts
// as handled, hence the result of 1.
TEST_F(InstallComponentsTest, OlderRevisionWithoutBackupIsLeftAlone) {
  TestHive spec(Spec({{"B", 3}}));
  TestHive manifest("Components\n.B\n..CurrentRevision=5\n");
  EXPECT_EQ(Install(spec, manifest, 0), 1);
  EXPECT_EQ(capture_->Out(), Started("pre-B") + Handled("B", 3, 5, 5, "") + "<SYNC>\n");
  EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Components/B/Revisions/3/Files"), nullptr);
}

TEST_F(InstallComponentsTest, UpgradeWithBackupSavesTheInstalledRevisionFirst) {
  TestHive spec(Spec({{"A", 4}}));
  // The Files list of revision 3 names what has to be saved, and the file written next stands for
  // the installed copy.
  TestHive manifest("Components\n.A\n..CurrentRevision=3\n..Revisions\n...3\n....Files\n.....A.dll=A.dll\n");
  WriteFile(install_ + "/A.dll", "A revision 3");
  EXPECT_EQ(Install(spec, manifest, 1), 1);
  // Going from 3 to 4 with backup on, the line closes with "and backed up 3", the revision that
  // was replaced.
  std::string handled = Handled("A", 4, 3, 4, install_, 3);
  // The archive is announced between the name and the extraction.
  handled.insert(handled.find("<EXTRACTFILE"), Journal("A-3.bak"));
  EXPECT_EQ(capture_->Out(), Started("pre-A") + handled + "<SYNC>\n" + Started("post-A"));
  int error = 0;
  Archive* archive = ArchiveOpenForReading((install_ + "/.backups/A-3.bak").c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(ArchiveEntryCount(archive), 1u);
  ArchiveClose(archive, 0, &error);
}

// The manifest lists A.dll for revision 3 but the file does not exist, so the backup fails with
// error 2. A is then not extracted, as that would replace a revision which could not be restored,
// and B is never reached.
TEST_F(InstallComponentsTest, FailedBackupStopsBeforeTheExtraction) {
  TestHive spec(Spec({{"A", 4}, {"B", 1}}));
  TestHive manifest("Components\n.A\n..CurrentRevision=3\n..Revisions\n...3\n....Files\n.....A.dll=A.dll\n");
  EXPECT_EQ(Install(spec, manifest, 1), -1);  // A.dll of revision 3 is not there
  EXPECT_EQ(capture_->Out(),
            Started("pre-A") + Verbose("  A                  ") + Journal("A-3.bak") +
                Message("Archivelib: Failed to add A.dll to backup archive. error = 2 (No such file or directory)\n") +
                "<SYNC>\n");
}

// A requires B revision 2, the patch does not contain B, and revision 3 is installed, which is
// enough. Each run installs and then registers the dependencies. A-4 is counted once over both
// runs, while B-3 starts at 1 and goes to 2 and then 3.
TEST_F(InstallComponentsTest, RerunRegistersOnlyTheUnbundledPrerequisiteAgain) {
  TestHive spec("Patch\n.Components\n..A\n...Revision=4\n...Requires\n....B=2\n...Files\n....Win32\n....." +
                std::string(kArch) + "\n......A.dll=\n" + ScriptList("PostInstall", "post-A"));
  TestHive manifest("Components\n.B\n..CurrentRevision=3\n..Revisions\n...3\n....RefCount=1\n");
  for (int run = 1; run <= 2; ++run) {
    // A fresh capture keeps the log and the output of the first run out of the checks on the
    // second.
    NewCapture();
    EXPECT_EQ(Install(spec, manifest, 0), 1);
    RegisterDependencies(spec, manifest, "FP1");
    std::string registering_a = run == 1 ? "Registering A-4 for FP1\n" : "";
    std::string log = capture_->Log();
    // On the second run the expected prefix is empty and this holds trivially; the next check is
    // the one that proves A was not registered again.
    EXPECT_EQ(log.rfind(registering_a, 0), 0u) << run;
    EXPECT_EQ(log.find("Registering A-4") != std::string::npos, run == 1) << run;
    EXPECT_NE(log.find("\tComponent A requires B revision 2; using 3:\n\t\tRegistering B-3 for FP1\n"),
              std::string::npos);
    // Equal revisions are extracted again and their PostInstall runs again.
    EXPECT_EQ(capture_->Out(), Handled("A", 4, run == 1 ? 0 : 4, 4, install_) + "<SYNC>\n" + Started("post-A")) << run;
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/A/Revisions/4/RefCount"), 1) << run;
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/B/Revisions/3/RefCount"), 1 + run) << run;
  }
}

// A missing Revision counts as 0, which is also the "was" value of a component with no record.
// Unlike A-4 in the rerun test above, A-0 is registered on both runs, so its RefCount equals the
// number of the run.
TEST_F(InstallComponentsTest, ComponentWithoutRevisionIsRevisionZeroAndRegisteredEachRun) {
  TestHive spec(Spec({{"A", -1, false}}));
  TestHive manifest;
  for (int run = 1; run <= 2; ++run) {
    NewCapture();
    EXPECT_EQ(Install(spec, manifest, 0), 1);
    EXPECT_EQ(capture_->Out(), Handled("A", 0, 0, 0, install_) + "<SYNC>\n");
    EXPECT_EQ(capture_->Log().rfind("Registering A-0 for FP1\n", 0), 0u) << run;
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Patches/FP1/Uses/A"), 0);
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/A/Revisions/0/RefCount"), run);
  }
}

// A front end that closes the dialogue at a SYNC has not extracted what was
// asked, nor kept a file announced with JOURNAL: the components fail before
// any PostInstall script runs on files that are not there, and before an
// archive is written that nobody could undo. An empty line is still an
// acknowledgement.
TEST_F(InstallComponentsTest, ADialogueClosedAtASyncFailsTheComponents) {
  const std::string closed = "The front end closed the dialogue before confirming the extractions.\n";
  const std::string unjournaled =
      "The front end closed the dialogue before confirming the journal of " + backup_ + "\\A-0.bak.\n";
  // One dialogue: the manifest it starts from, whether backup is on, the text the front end
  // answers with, and then the expected result, script commands and log text. Empty answers mean
  // that the first SYNC already finds the input closed.
  struct Case {
    const char* what;
    std::string manifest;
    int backup;
    std::string answers;
    int result;
    std::vector<std::string> started;
    std::string logged;
  } cases[] = {
      {"after the extractions", "", 0, "", -1, {"pre-A"}, closed},
      {"before an archive is written", "", 1, "", -1, {"pre-A"}, unjournaled},
      {"before archiving an older revision", "Components\n.A\n..CurrentRevision=5\n", 1, "", -1, {"pre-A"}, closed},
      {"empty lines acknowledge", "", 1, "\n\n\n", 1, {"pre-A", "post-A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHive spec(Spec({{"A", 1}}));
    TestHive manifest(c.manifest);
    capture_.reset();
    capture_ = std::make_unique<Capture>(c.answers);
    // All cases share one fixture, so the calls of the previous case have to be dropped.
    fake_->calls.clear();
    EXPECT_EQ(Install(spec, manifest, c.backup), c.result);
    std::vector<std::string> started;
    // Cuts the command out of the recorded call. The prefix is 13 characters long, so in
    // "StartAndWait pre-A in ..." the text " in " is found at 18 and 18 - 13 = 5 characters
    // remain: "pre-A".
    for (const std::string& call : StartedCommands()) started.push_back(call.substr(13, call.find(" in ") - 13));
    EXPECT_EQ(started, c.started);
    std::string log = capture_->Log();
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Covers the successful case, which has no expected text: there the log must not mention a
    // closed dialogue.
    EXPECT_EQ(log.find("closed the dialogue") != std::string::npos, c.result < 0) << log;
    EXPECT_FALSE(std::filesystem::exists(install_ + "/.backups/A-1.bak"));
    // The directory is shared as well, so the case that does write A-0.bak has to stay last;
    // placed earlier, its archive would make the failing cases after it fail this check.
    EXPECT_EQ(std::filesystem::exists(install_ + "/.backups/A-0.bak"), c.result > 0);
  }
}

// An empty section is a valid patch with nothing to do: the result is 0, the SYNC is still sent
// and the manifest stays empty.
TEST_F(InstallComponentsTest, NoComponents) {
  TestHive spec("Patch\n.Components\n");
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 1), 0);
  EXPECT_EQ(capture_->Out(), "<SYNC>\n");
  EXPECT_EQ(manifest.Text(), "");
}

// The result is 0 here too, but without a section the call ends before the SYNC and leaves a line
// in the log.
TEST_F(InstallComponentsTest, MissingComponentsSection) {
  TestHive spec("Patch\n.Name=FP1\n");
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 1), 0);
  EXPECT_EQ(capture_->Out(), "");
  EXPECT_EQ(capture_->Log(), "Missing from spec file: /Patch/Components\n");
}

// The name has 22 characters and the column 18. The width is a minimum, so the name is not cut and
// a single space follows it.
TEST_F(InstallComponentsTest, LongNameIsWrittenWhole) {
  TestHive spec(Spec({{"AVeryLongComponentName", 1, false}}));
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 0), 1);
  EXPECT_EQ(capture_->Out().rfind(Verbose("  AVeryLongComponentName "), 0), 0u);
}

// More components than a fixed list of 256 would hold: every PostInstall
// list still runs, in the reverse of the order handled.
TEST_F(InstallComponentsTest, ManyPendingComponents) {
  std::vector<Component> written;
  for (int i = 0; i < 300; ++i) {
    char name[8];
    // Three digits keep the names in numeric order when sorted as text, and "C299" fits the buffer
    // with its terminator.
    snprintf(name, sizeof name, "C%03d", i);
    written.push_back({name, 1});
  }
  TestHive spec(Spec(written));
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 0), 300);
  std::vector<std::string> pre, post;
  for (const std::string& call : StartedCommands()) {
    // Reduces each call to the component name, "pre-C007" to "C007", so that the two lists can be
    // compared directly.
    std::string command = call.substr(13, call.find(" in ") - 13);
    (command.rfind("pre-", 0) == 0 ? pre : post).push_back(command.substr(command.find('-') + 1));
  }
  // Two lists cut off at the same length could still match, so the full count is checked first.
  ASSERT_EQ(pre.size(), 300u);
  std::reverse(post.begin(), post.end());
  EXPECT_EQ(post, pre);
}

TEST_F(InstallComponentsTest, RegistrationRecordsTheUninstallScripts) {
  // The lists are appended after the text of A and so become part of it.
  TestHive spec(Spec({{"A", 1, false}}) + ScriptList("Uninstall", "un-A") + ScriptList("PostUninstall", "postun-A"));
  TestHive manifest;
  EXPECT_EQ(Install(spec, manifest, 0), 1);
  // The manifest keeps the entries directly below the list name, without the platform and
  // architecture levels of the spec.
  EXPECT_STREQ(HiveGetString(manifest, nullptr, "/Components/A/Uninstall/1"), "un-A");
  EXPECT_STREQ(HiveGetString(manifest, nullptr, "/Components/A/PostUninstall/1"), "postun-A");
  EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Components/A/PreUninstall"), nullptr);
}

// Merges a list into an existing record: entry 1 is overwritten, entry 0 survives, and neither the
// subsection nor the entry 9 of the other architecture is copied.
TEST(RecordUninstallScriptsTest, CopiesValuesAndKeepsOtherEntries) {
  TestHive spec("Patch\n.Components\n..A\n...PreUninstall\n....Win32\n....." KELVANE_ARCH
                "\n......1=stop.exe\n......sub\n.......x=1\n......step/2=clean.exe $INSTALLDIR\n"
                "....." "other" "\n......9=never\n");
  TestHive manifest("Components\n.A\n..PreUninstall\n...0=old.exe\n...1=replaced\n");
  Capture capture;
  RecordUninstallScripts(spec, manifest, "A", "PreUninstall");
  HiveSection record = HiveFindSection(manifest, nullptr, "/Components/A/PreUninstall");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(HiveGetString(manifest, record, "0"), "old.exe");
  EXPECT_STREQ(HiveGetString(manifest, record, "1"), "stop.exe");
  EXPECT_EQ(HiveGetString(manifest, record, "9"), nullptr);
  EXPECT_EQ(HiveFindSection(manifest, record, "sub"), nullptr);
  // The entry name is taken whole.
  bool found = false;
  // A slash separates levels in a lookup path, so "step/2" could not be asked for by path. The
  // loop compares the node names instead.
  HiveIter it;
  HiveIterBegin(&it, record);
  while (HiveNode* node = HiveIterNext(&it))
    if (std::string(HiveNodeName(node)) == "step/2") found = std::string(HiveNodeValue(node)) == "clean.exe $INSTALLDIR";
  HiveIterEnd(&it);
  EXPECT_TRUE(found);
  EXPECT_EQ(capture.Log(), "");
}

// Without a list in the spec not even an empty section may appear in the manifest.
TEST(RecordUninstallScriptsTest, NoListMakesNothing) {
  TestHive spec("Patch\n.Components\n..A\n...Revision=1\n");
  TestHive manifest;
  RecordUninstallScripts(spec, manifest, "A", "Uninstall");
  EXPECT_EQ(manifest.Text(), "");
}

// The result is 1 when a directory was removed and 0 when there was none, so a second call is
// harmless.
TEST(RemoveTreeTest, RemovesADirectoryWithItsContent) {
  TempDir dir;
  WriteFile(dir / "tmp/lib/a.dll", "a");
  EXPECT_EQ(RemoveStagingDir((dir.path() + "\\tmp").c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
  EXPECT_EQ(RemoveStagingDir((dir.path() + "\\tmp").c_str()), 0);
}

// The same sequence with real child processes.
TEST(InstallComponentsRealScriptsTest, ExitCodesAndDirectories) {
  TempDir dir;
  std::string install = dir / "inst";
  // PostInstall scripts use this as their working directory, so it has to exist before they start.
  std::filesystem::create_directories(install);
  std::string log = dir / "scripts.log";
  // The helper gets the log file, a label and its exit code, and adds a line with the label and
  // its working directory.
  std::string helper = std::string(KELVANE_HELPER_DIR) + "/patch_script " + log;
  // These components have no Files section, so the output holds no extractions.
  auto component = [&](const std::string& name, int pre_code) {
    return ".." + name + "\n...Revision=1\n" + ScriptList("PreInstall", helper + " pre-" + name + " " + std::to_string(pre_code)) +
           ScriptList("PostInstall", helper + " post-" + name + " 0");
  };
  {
    TestHive spec("Patch\n.Components\n" + component("A", 0) + component("B", 0));
    TestHive manifest;
    Capture capture;
    int code = -1;
    EXPECT_EQ(InstallComponents(spec, manifest, "FP1", install.c_str(), (install + "\\.backups").c_str(), 0, &code), 2);
    EXPECT_EQ(code, 0);
#ifndef _WIN32
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // PreInstall runs in the directory of the test process itself, PostInstall in the installation
    // directory.
    EXPECT_EQ(ReadFile(log), "pre-A in " + std::string(cwd) + "\npre-B in " + cwd + "\npost-B in " + install +
                                 "\npost-A in " + install + "\n");
#else
    // The host names the directories in its own form there; the order still shows.
    std::string text = ReadFile(log);
    EXPECT_LT(text.find("pre-A in "), text.find("pre-B in "));
    EXPECT_LT(text.find("pre-B in "), text.find("post-B in "));
    EXPECT_LT(text.find("post-B in "), text.find("post-A in "));
    // A missing text gives npos, the largest value, which would satisfy the comparison before this
    // one. For the last script its presence is therefore checked separately.
    EXPECT_NE(text.find("post-A in "), std::string::npos);
#endif
  }
  std::filesystem::remove(log);
  {
    TestHive spec("Patch\n.Components\n" + component("A", 3) + component("B", 0));
    TestHive manifest;
    Capture capture;
    int code = -1;
    EXPECT_EQ(InstallComponents(spec, manifest, "FP1", install.c_str(), (install + "\\.backups").c_str(), 0, &code), -1);
    EXPECT_EQ(code, 3);
    // A fails in its first script, so neither component gets a status line.
    EXPECT_EQ(capture.Out(), Message("Execution failed (3).\n") + "<SYNC>\n");
  }
}

}  // namespace
