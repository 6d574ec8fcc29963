/*
 * Runs BackupComponent against real files in a temporary folder and checks its result, its log,
 * its lines for the front end and the archive it leaves. Each backup test builds a patch
 * description and a manifest as dotted text, puts files on disk, starts a Capture, makes the
 * backup and reads the archive back. Failures come either from the disk itself, such as a missing
 * file or a dangling link, or from a fake platform that must be in place before the call. The
 * later tests take a one-thread run as the reference and compare runs on more threads with it.
 * BackupThreads, which picks the number of threads, is tested on its own.
 */
#include "patch/backup.h"
#include "patch/backup_entries.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "support/archive_fixture.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/patch_fixtures.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace {

using patch_testing::Capture;
using patch_testing::Message;
using patch_testing::TestHive;

// Entry names and contents of an archive, each entry checked to be intact.
std::vector<std::pair<std::string, std::string>> ArchiveContent(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> content;
  int error = 0;
  Archive* archive = ArchiveOpenForReading(path.c_str(), 0, &error);
  EXPECT_NE(archive, nullptr) << path << " error " << error;
  // EXPECT_NE records the failure but does not stop the function, so a null archive has to leave
  // here, before the entry count is asked for.
  if (!archive) return content;
  for (uint32_t i = 0; i < ArchiveEntryCount(archive); ++i) {
    FILE* out = tmpfile();
    EXPECT_EQ(ArchiveReadEntry(archive, i, out, &error), 1) << "entry " << i << " error " << error;
    content.emplace_back(ArchiveEntryAt(archive, i)->name, ReadAll(out));
    fclose(out);
  }
  ArchiveClose(archive, 0, &error);
  return content;
}

// The leading dots give the depth in the tree: the architecture stands at five, so each line in
// files needs six dots to become its child. The revision here is the patch's own, 4, while the
// tests back up revision 3 or 0.
std::string Spec(const std::string& files) {
  return "Patch\n.Components\n..core\n...Revision=4\n...Files\n....Win32\n....." KELVANE_ARCH "\n" + files;
}

// Builds the manifest's record of one installed revision. Files stands at four dots here, so each
// recorded file needs five, one fewer than in Spec; lines made for one tree do not fit the other.
std::string Recorded(int revision, const std::string& files) {
  return "Components\n.core\n..CurrentRevision=" + std::to_string(revision) + "\n..Revisions\n..." +
         std::to_string(revision) + "\n....Files\n" + files;
}

class BackupTest : public ::testing::Test {
 protected:
  // Slash form of a path, for the test's own access to the disk; Joined gives the same file in the
  // form that appears in the log and that the fake platform is asked for.
  std::string Installed(const std::string& relative) const { return install_ + "/" + relative; }
  // Paths as the program forms them: the directory joined with backslashes.
  std::string Joined(const std::string& relative) const { return install_ + "\\" + relative; }
  std::string ArchivePath(const std::string& name) const { return backup_ + "\\" + name; }
  // The same file as ArchivePath gives, spelled for the test's own reading and writing. It holds
  // only for the default backup_ folder.
  std::string ArchiveFile(const std::string& name) const { return install_ + "/.backups/" + name; }
  // The complete log line for one file. The tests join these in the order of the backup, so a
  // changed order fails them as much as a changed status does.
  std::string Archiving(const std::string& relative, const std::string& archive, const std::string& status) const {
    return "\tArchiving `" + Joined(relative) + "' to " + ArchivePath(archive) + " - " + status + "\n";
  }
  // The front end gets this before the archive is opened: it is expected even where creating the
  // archive fails.
  std::string Announced(const std::string& archive) const {
    return "<JOURNAL file='" + ArchivePath(archive) + "'>\n<SYNC>\n";
  }

  // The order of these three members matters: install_ is built from dir_ and backup_ from
  // install_, and members are initialized in the order of declaration.
  TempDir dir_;
  std::string install_ = dir_ / "inst";
  std::string backup_ = install_ + "\\.backups";
};

TEST_F(BackupTest, RecordedFilesAreMandatoryListedOnesOptional) {
  // The manifest records a and b for revision 3; the patch lists a and c.
  TestHive spec(Spec("......bin\\a.dll=lib\\a.dll\n......bin\\c.dll=lib\\c.dll\n"));
  TestHive manifest(Recorded(3, ".....bin\\a.dll=lib\\a.dll\n.....bin\\b.dll=lib\\b.dll\n"));
  WriteFile(Installed("lib/a.dll"), "old a");
  WriteFile(Installed("lib/b.dll"), "old b");

  // Both passes write core-3.bak, so the second also replaces the archive of the first. Only the
  // optional c.dll differs between them.
  for (bool c_exists : {false, true}) {
    if (c_exists) WriteFile(Installed("lib/c.dll"), "old c");
    Capture capture;
    EXPECT_EQ(BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_.c_str()), 1);
    // The list holds a, b, c; a table of three iterates a, c, b.
    EXPECT_EQ(capture.Log(), "Creating backup archive core-3.bak of core revision 3:\n" +
                                 Archiving("lib\\a.dll", "core-3.bak", "OK") +
                                 Archiving("lib\\c.dll", "core-3.bak", c_exists ? "OK" : "MISSING (ignored)") +
                                 Archiving("lib\\b.dll", "core-3.bak", "OK"));
    EXPECT_EQ(capture.Out(), Announced("core-3.bak"));
    using Content = std::vector<std::pair<std::string, std::string>>;
    // A missing optional file has its line in the log but no entry in the archive, and the result
    // is still 1.
    Content expected = c_exists ? Content{{"lib\\a.dll", "old a"}, {"lib\\c.dll", "old c"}, {"lib\\b.dll", "old b"}}
                                : Content{{"lib\\a.dll", "old a"}, {"lib\\b.dll", "old b"}};
    EXPECT_EQ(ArchiveContent(ArchiveFile("core-3.bak")), expected);
  }
}

TEST_F(BackupTest, FirstInstallationSavesWhatAlreadyExists) {
  // Two ways to list a file without a separate installed path: an empty value and no value at all.
  // In both the entry's name serves as the path, as the expected log lines show.
  TestHive spec(Spec("......a.dll=\n......bin\\b.dll\n"));
  // An empty manifest records nothing, so every listed file is optional, and the missing bin\b.dll
  // does not fail the backup.
  TestHive manifest;
  WriteFile(Installed("a.dll"), "pre-existing a");
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(capture.Log(), "Creating backup archive core-0.bak of core revision 0:\n" +
                               Archiving("a.dll", "core-0.bak", "OK") +
                               Archiving("bin\\b.dll", "core-0.bak", "MISSING (ignored)"));
  EXPECT_EQ(ArchiveContent(ArchiveFile("core-0.bak")),
            (std::vector<std::pair<std::string, std::string>>{{"a.dll", "pre-existing a"}}));
}

TEST_F(BackupTest, DeletedRecordedFileFailsAndKeepsTheArchive) {
  // Recorded a, x, b: the record iterates a, b, x, so the list is entered
  // a, b, x and iterates a, x, b. x is gone; b comes after it and is not
  // tried. The patch lists x too: it stays mandatory.
  TestHive spec(Spec("......x.dll=lib\\x.dll\n"));
  TestHive manifest(
      Recorded(3, ".....a.dll=lib\\a.dll\n.....x.dll=lib\\x.dll\n.....b.dll=lib\\b.dll\n"));
  WriteFile(Installed("lib/a.dll"), "old a");
  WriteFile(Installed("lib/b.dll"), "old b");
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_.c_str()), 0);
  // The failure is expected twice: as plain text at the end of the log, and wrapped by Message
  // among the front end's lines.
  const std::string failure = "Archivelib: Failed to add lib\\x.dll to backup archive. error = 2 (No such file or directory)\n";
  EXPECT_EQ(capture.Log(), "Creating backup archive core-3.bak of core revision 3:\n" +
                               Archiving("lib\\a.dll", "core-3.bak", "OK") +
                               Archiving("lib\\x.dll", "core-3.bak", "FAILED (mandatory file!)") + failure);
  EXPECT_EQ(capture.Out(), Announced("core-3.bak") + Message(failure));
  // The archive is closed properly even after the failure: it can be opened and holds a.dll, the
  // one file saved before x.dll.
  EXPECT_EQ(ArchiveContent(ArchiveFile("core-3.bak")),
            (std::vector<std::pair<std::string, std::string>>{{"lib\\a.dll", "old a"}}));
}

TEST_F(BackupTest, PermissionErrorOnARecordedFile) {
  TestHive spec(Spec("......a.dll=lib\\a.dll\n"));
  TestHive manifest(Recorded(3, ".....a.dll=lib\\a.dll\n"));
  WriteFile(Installed("lib/a.dll"), "old a");
  ScopedFakePlatform fake;
  if (geteuid() == 0) {
    // The fake matches the path as the program forms it, with backslashes; the slash form from
    // Installed would not match and the open would succeed.
    fake->fail_open.insert(Joined("lib\\a.dll"));  // root reads through chmod 000
  } else {
    chmod(Installed("lib/a.dll").c_str(), 0);
  }
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_.c_str()), 0);
  // Unlike the failure for a missing file, this message has the number alone, without the system's
  // text after it.
  const std::string failure = "Archivelib: Insufficient permissions to add lib\\a.dll to backup archive. error = 13\n";
  EXPECT_EQ(capture.Log(), "Creating backup archive core-3.bak of core revision 3:\n" +
                               Archiving("lib\\a.dll", "core-3.bak", "FAILED (mandatory file!)") + failure);
  EXPECT_EQ(capture.Out(), Announced("core-3.bak") + Message(failure));
  EXPECT_TRUE(ArchiveContent(ArchiveFile("core-3.bak")).empty());
}

// What the product used is what a link points to: that is saved, and the
// log says that the file was a link.
TEST_F(BackupTest, AnInstalledFileThatIsALinkIsSavedAndLogged) {
  TestHive spec(Spec("......a.dll=lib\\a.dll\n......b.dll=lib\\b.dll\n......c.dll=lib\\c.dll\n"));
  TestHive manifest;
  WriteFile(dir_ / "elsewhere/a.dll", "linked a");
  WriteFile(Installed("lib/c.dll"), "plain c");
  // Writing lib/c.dll comes first because it brings the lib folder into being; without that folder
  // symlink would fail.
  ASSERT_EQ(symlink((dir_ / "elsewhere/a.dll").c_str(), Installed("lib/a.dll").c_str()), 0);
  // A link to nothing: the log still names it as a link, and then it counts as a missing optional
  // file.
  ASSERT_EQ(symlink((dir_ / "elsewhere/none").c_str(), Installed("lib/b.dll").c_str()), 0);
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 1);
  auto linked = [&](const std::string& relative) {
    return "\t`" + Joined(relative) + "' is a link: what it points to is archived\n";
  };
  EXPECT_EQ(capture.Log(), "Creating backup archive core-0.bak of core revision 0:\n" + linked("lib\\a.dll") +
                               Archiving("lib\\a.dll", "core-0.bak", "OK") + linked("lib\\b.dll") +
                               Archiving("lib\\b.dll", "core-0.bak", "MISSING (ignored)") +
                               Archiving("lib\\c.dll", "core-0.bak", "OK"));
  EXPECT_EQ(capture.Out(), Announced("core-0.bak"));
  EXPECT_EQ(ArchiveContent(ArchiveFile("core-0.bak")),
            (std::vector<std::pair<std::string, std::string>>{{"lib\\a.dll", "linked a"}, {"lib\\c.dll", "plain c"}}));
  EXPECT_EQ(ReadBytes(dir_ / "elsewhere/a.dll"), "linked a");
}

TEST_F(BackupTest, NoFileListMakesNoArchive) {
  TestHive spec("Patch\n.Components\n..core\n...Revision=4\n");
  TestHive manifest(Recorded(3, ".....a.dll=lib\\a.dll\n"));
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(capture.Log(), "");
  EXPECT_EQ(capture.Out(), "");
  // Without a file list in the patch the result is success even though the manifest records a
  // file, and the backup folder is not made either.
  EXPECT_FALSE(std::filesystem::exists(install_ + "/.backups"));
}

TEST_F(BackupTest, ArchiveThatCannotBeCreated) {
  TestHive spec(Spec("......a.dll=\n"));
  TestHive manifest;
  // A regular file in the folder's place makes the open fail with error 20. The failure is
  // expected in the log only; the front end gets just the announcement.
  WriteFile(install_ + "/.backups", "a file where the directory belongs");
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 0);
  EXPECT_EQ(capture.Log(), "Creating backup archive core-0.bak of core revision 0:\n"
                           "Archivelib: Failed to open " + ArchivePath("core-0.bak") +
                               " for creation/overwrite. error = 20 (Not a directory)\n");
  EXPECT_EQ(capture.Out(), Announced("core-0.bak"));
}

TEST_F(BackupTest, BackupDirectoryIsMade) {
  TestHive spec(Spec("......a.dll=\n"));
  TestHive manifest;
  WriteFile(Installed("a.dll"), "a");
  // Neither saved nor backups exists yet, so two levels have to be made.
  std::string deep = install_ + "\\saved\\backups";
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), deep.c_str()), 1);
  EXPECT_EQ(ArchiveContent(install_ + "/saved/backups/core-0.bak").size(), 1u);
}

TEST_F(BackupTest, SecondBackupReplacesTheFirst) {
  TestHive spec(Spec("......a.dll=\n......b.dll=\n"));
  TestHive manifest;
  WriteFile(Installed("a.dll"), "first a");
  WriteFile(Installed("b.dll"), "first b");
  Capture capture;
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 1);
  // With b.dll gone, an archive that was added to rather than replaced would still show the first
  // b.
  std::filesystem::remove(Installed("b.dll"));
  WriteFile(Installed("a.dll"), "second a");
  EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(ArchiveContent(ArchiveFile("core-0.bak")),
            (std::vector<std::pair<std::string, std::string>>{{"a.dll", "second a"}}));
}

// An archive whose index could not be written, or whose close failed,
// cannot give the files back; the previous backup stays as it was.
TEST_F(BackupTest, ArchiveThatCannotBeCompletedFails) {
  struct Case {
    const char* label;
    std::function<void(FakePlatform*)> fail;
    const char* error;
  };
  const std::vector<Case> cases = {
      // The compressed data bypasses the platform; the index does not.
      {"index write", [](FakePlatform* fake) { fake->fail_write_at = 1; }, "28 (No space left on device)"},
      // The source's close comes first, then the archive's.
      {"archive close", [](FakePlatform* fake) { fake->fail_close_at = 2; }, "5 (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHive spec(Spec("......a.dll=\n"));
    TestHive manifest;
    WriteFile(Installed("a.dll"), "a");
    // Any bytes will do for the previous backup, since they are only compared afterwards. They are
    // written anew for each case.
    WriteFile(ArchiveFile("core-0.bak"), "the previous backup");
    ScopedFakePlatform fake;
    c.fail(&*fake);
    Capture capture;
    // The captured output also passes through the platform. Left counted, its writes and closes
    // could use up the numbers 1 and 2 above, and the failure would hit the wrong stream.
    fake->uncounted_streams = {capture.out(), capture.log()};
    EXPECT_EQ(BackupComponent(spec, manifest, "core", 0, install_.c_str(), backup_.c_str()), 0);
    const std::string failure = "Archivelib: Failed to complete backup archive " + ArchivePath("core-0.bak") +
                                ". error = " + c.error + "\n";
    EXPECT_EQ(capture.Out(), Announced("core-0.bak") + Message(failure));
    EXPECT_EQ(capture.Log(), "Creating backup archive core-0.bak of core revision 0:\n" +
                                 Archiving("a.dll", "core-0.bak", "OK") + failure);
    EXPECT_EQ(ReadFile(ArchiveFile("core-0.bak")), "the previous backup");
  }
}

// The threads follow the processors, limited by KELVANE_BACKUP_THREADS when
// that is a number from 1.
TEST(BackupThreadsTest, ProcessorsLimitedByTheSetting) {
  // The setting can only lower the count: 8 processors with "3" give 3, but 2 with "16" stay at 2.
  // Zero, negative, empty or trailing-letter values are ignored and leave 8, while a leading
  // blank, as in " 5", is accepted.
  const struct {
    unsigned processors;
    const char* setting;  // null: not set
    int threads;
  } cases[] = {
      {1, nullptr, 1}, {8, nullptr, 8}, {8, "3", 3}, {8, "1", 1}, {2, "16", 2},
      {8, "0", 8},     {8, "-2", 8},    {8, "4x", 8}, {8, "", 8},   {8, " 5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, setting " + (c.setting ? c.setting : "(none)"));
    ScopedFakePlatform fake;
    fake->processor_count = c.processors;
    // A null setting leaves the variable out of the environment, which is a different case from
    // the empty string in the table.
    if (c.setting) fake->environment["KELVANE_BACKUP_THREADS"] = c.setting;
    EXPECT_EQ(BackupThreads(), c.threads);
  }
}

// Counts occurrences that do not overlap, stepping past each match. The needle must not be empty:
// the step would be zero and the loop would not end.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++count;
  return count;
}

// A backup on many threads gives what the sequential writer (one thread)
// gives: the result, the log and the front end's lines in the same order,
// the archive byte for byte.
class ParallelBackupTest : public BackupTest {
 protected:
  struct Run {
    int result;
    std::string log, out, archive;
  };

  // One processor gives the sequential run, more give the parallel one. The fake platform lives
  // only for this call, so the unreadable paths are handed to it each time.
  Run Backup(unsigned threads, const std::string& spec_files, const std::string& recorded) {
    TestHive spec(Spec(spec_files));
    TestHive manifest(Recorded(3, recorded));
    ScopedFakePlatform fake;
    fake->processor_count = threads;
    fake->fail_open = unreadable_;
    Capture capture;
    Run run;
    run.result = BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_.c_str());
    run.log = capture.Log();
    run.out = capture.Out();
    // Each run writes the same core-3.bak, so its bytes are taken now, before the next run
    // replaces them.
    run.archive = ReadFile(ArchiveFile("core-3.bak"));
    return run;
  }

  void ExpectAsSequential(const std::string& spec_files, const std::string& recorded) {
    const Run sequential = Backup(1, spec_files, recorded);
    for (unsigned threads : {2u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Run run = Backup(threads, spec_files, recorded);
      EXPECT_EQ(run.result, sequential.result);
      EXPECT_EQ(run.log, sequential.log);
      EXPECT_EQ(run.out, sequential.out);
      EXPECT_EQ(run.archive.size(), sequential.archive.size());
      // Compared as a bool so that a difference does not print whole archives of binary data; the
      // sizes above already give a first hint.
      EXPECT_TRUE(run.archive == sequential.archive) << "the archives differ";
    }
  }

  // Adds an installed file; recorded ones are mandatory, listed ones optional.
  void Add(const std::string& relative, const std::string& data, bool recorded) {
    WriteFile(Installed("lib/" + relative), data);
    Name(relative, recorded);
  }
  // Adds the line without making a file, which is how a missing file is set up. The dots follow
  // the tree it goes into: five for Recorded, six for Spec.
  void Name(const std::string& relative, bool recorded) {
    (recorded ? recorded_ : listed_) += (recorded ? "....." : "......") + std::string("lib\\") + relative + "=lib\\" +
                                        relative + "\n";
  }

  // Many small files, a few of several blocks, empty ones; among the listed
  // (optional) files, missing and unreadable ones.
  void Tree() {
    using archive_fixture::Noise;
    using archive_fixture::Text;
    for (int i = 0; i < 80; ++i) {
      std::string name = "file" + std::to_string(i) + ".dat";
      // The ninth-file rule wins over the fourth: file36 is empty, file8 is 1048 bytes of noise
      // and file5 is 2005 bytes of text. Every third file is listed only, which leaves 53 of the
      // 80 recorded.
      Add(name, i % 9 == 0 ? "" : i % 4 == 0 ? Noise(i * 131, i) : Text(i * 401, i), i % 3 != 0);
    }
    Add("big.txt", Text(1500000, 1), true);
    Add("big.pak", Noise(320000, 2), true);
    Add("listed-big.txt", Text(700000, 3), false);
    for (int i = 0; i < 5; ++i) Name("missing" + std::to_string(i) + ".dll", false);
    for (int i = 0; i < 4; ++i) {
      std::string name = "locked" + std::to_string(i) + ".dll";
      Add(name, Text(3000, i), false);
      // The file exists, but opening it fails. Being optional, it is logged as missing and
      // ignored, just like one that is not there.
      unreadable_.insert(Joined("lib\\" + name));
    }
  }

  // Lines gathered by Add and Name. Tree appends to them, so a second call in one test would list
  // each file twice.
  std::string recorded_, listed_;
  std::set<std::string> unreadable_;
};

TEST_F(ParallelBackupTest, ArchiveAndLogAreTheSequentialOnes) {
  Tree();
  ExpectAsSequential(listed_, recorded_);
  const Run run = Backup(8, listed_, recorded_);
  EXPECT_EQ(run.result, 1);
  // Five missing files and four locked ones make the 9. The archive then holds the 80 small files
  // and the 3 big ones, empty files included.
  EXPECT_EQ(Count(run.log, "MISSING (ignored)"), 9u) << "the missing and unreadable listed files";
  EXPECT_EQ(ArchiveContent(ArchiveFile("core-3.bak")).size(), 80u + 3);
}

// A recorded file that cannot be saved, in the middle of the list: the
// archive ends with the files before it, the log and the front end's lines
// are the sequential ones, for each way it can fail.
TEST_F(ParallelBackupTest, MandatoryFailureInTheMiddleIsTheSequentialOne) {
  Tree();
  const struct {
    const char* label;
    bool exists;
    bool unreadable;
  } cases[] = {{"missing", false, false}, {"unreadable", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy for this case, so that gone.dll is not added to recorded_ a second time by the next
    // one.
    std::string recorded = recorded_ + ".....lib\\gone.dll=lib\\gone.dll\n";
    if (c.exists) WriteFile(Installed("lib/gone.dll"), "the file that fails");
    if (c.unreadable) unreadable_.insert(Joined("lib\\gone.dll"));
    ExpectAsSequential(listed_, recorded);
    const Run run = Backup(8, listed_, recorded);
    EXPECT_EQ(run.result, 0);
    // Finds the failing file's own Archiving line, so the text before it covers exactly the files
    // tried earlier.
    const size_t failed = run.log.find("gone.dll' to");
    ASSERT_NE(failed, std::string::npos);
    const std::string before = run.log.substr(0, failed);
    EXPECT_GT(Count(before, " - OK\n"), 0u) << "the failure is not the first file";
    // The sum is all the files named: 80 small, 3 big, 9 missing or locked, and gone.dll. Fewer
    // lines than these 93 mean the backup stopped at the failure.
    EXPECT_LT(Count(run.log, "\tArchiving"), 80u + 3 + 9 + 1) << "the files after the failure were not tried";
    // Only an OK line stands for an entry; optional files that were skipped before the failure
    // have a line but add nothing to the archive.
    EXPECT_EQ(ArchiveContent(ArchiveFile("core-3.bak")).size(), Count(before, " - OK\n"));
    // Puts things back for the next case. Where the file was neither made nor marked unreadable,
    // both calls do nothing.
    unreadable_.erase(Joined("lib\\gone.dll"));
    std::filesystem::remove(Installed("lib/gone.dll"));
  }
}

}  // namespace
