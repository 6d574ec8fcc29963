// Backups compressed before the stop: at the archive's turn the backup is
// what the sequential writer of before makes then (archive, log lines,
// messages, result), whatever changed in between; only the changed files
// are read again, and no temporary stays.
#if defined(_WIN32)
#include "windows/posix_compat.h"
#endif

#include "patch/backup_prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patch/backup.h"
#include "platform/platform_fake.h"
#include "support/archive_fixture.h"
#include "support/file_clock.h"
#include "support/files.h"
#include "support/patch_fixtures.h"
#include "support/reference_backup.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using archive_fixture::Noise;
using archive_fixture::Text;
using patch_testing::Capture;
using patch_testing::TestHive;

// What a backup gave: its result, log, dialogue and archive.
struct Backup {
  int result = -1;
  std::string log, out, archive;
  bool operator==(const Backup&) const = default;
};

class BackupPrepareTest : public ::testing::Test {
 protected:
  void TearDown() override { BackupPreparedDiscard(); }

  std::string Host(const std::string& relative) const {
    std::string host = relative;
    for (char& c : host)
      if (c == '\\') c = static_cast<char>(fs::path::preferred_separator);
    return install_ + static_cast<char>(fs::path::preferred_separator) + host;
  }

  // core revision 3 records 24 files in four folders; the patch (revision
  // 4) lists 20 of them, 3 files that are there but not recorded, and 4
  // new ones.
  void MakeInstallation(std::string* spec, std::string* manifest) {
    *manifest = "Components\n.core\n..CurrentRevision=3\n..Revisions\n...3\n....Files\n";
    *spec = "Patch\n.Components\n..core\n...Revision=4\n...Files\n....Win32\n....." KELVANE_ARCH "\n";
    for (int i = 0; i < 31; ++i) {
      std::string relative = "d" + std::to_string(i % 4) + "\\f" + std::to_string(i) + ".dat";
      bool recorded = i < 24, listed = i >= 4, exists = i < 27;
      if (recorded) *manifest += "....." + std::to_string(i) + "=" + relative + "\n";
      if (listed) *spec += "......" + relative + "=\n";
      if (exists) WriteFile(Host(relative), i == 9 ? Text(260000, i) : i % 5 == 0 ? Noise(3000, i) : Text(800 + 90 * i, i));
    }
    fs::create_directories(install_ + "/.backups");
  }

  // kelvane's path of an installed file, as the backup opens it.
  std::string Joined(const std::string& relative) const { return install_ + "\\" + relative; }

  // Bytes read from the installation's files, not from the archives.
  uint64_t SourceBytesRead(const FakePlatform& fake) const {
    uint64_t total = 0;
    for (const auto& [path, bytes] : fake.bytes_read)
      if (path.find(".backups") == std::string::npos) total += bytes;
    return total;
  }

  std::vector<std::string> AllFiles() {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(install_))
      if (entry.is_regular_file()) paths.push_back(entry.path().string());
    return paths;
  }

  Backup Run(const std::function<int()>& backup) {
    Capture capture;
    Backup made;
    made.result = backup();
    made.log = capture.Log();
    made.out = capture.Out();
    made.archive = ReadBytes(install_ + "/.backups/core-3.bak");
    fs::remove(install_ + "/.backups/core-3.bak");
    return made;
  }

  TempDir dir_;
  std::string install_ = dir_ / "inst";
  std::string backup_dir_ = install_ + "\\.backups";
};

TEST_F(BackupPrepareTest, TheBackupIsTheOneWrittenAtItsTurnWhateverChanged) {
  ScopedFakePlatform fake;
  struct Change {
    const char* what;
    std::function<void()> apply;
    uint64_t read_again;  // bytes of sources read at the turn
  } changes[] = {
      {"nothing", [] {}, 0},
      {"a recorded file: other bytes, the same size",
       [&] { WriteBytes(Host("d1\\f9.dat"), Text(260000, 1000)); }, 260000},
      {"a recorded file: touched only",
       [&] { fs::last_write_time(Host("d1\\f9.dat"), fs::last_write_time(Host("d1\\f9.dat"))); }, 260000},
      {"a recorded file: replaced by another",
       [&] {
         WriteBytes(Host("d2\\new"), "another file");
         fs::rename(Host("d2\\new"), Host("d2\\f6.dat"));
       },
       12},
      {"a recorded file removed", [&] { fs::remove(Host("d1\\f13.dat")); }, 0},
      {"a recorded file made unreadable", [&] { fake->fail_open.insert(Joined("d1\\f9.dat")); }, 0},
      {"a listed file removed", [&] { fs::remove(Host("d1\\f25.dat")); }, 0},
      {"a new file of the list created", [&] { WriteFile(Host("d1\\f29.dat"), "created"); }, 7},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    fake->fail_open.clear();
    fs::remove_all(install_);
    std::string spec_text, manifest_text;
    MakeInstallation(&spec_text, &manifest_text);
    TestHive spec(spec_text), manifest(manifest_text);
    PassTheFileClock(AllFiles(), dir_ / "probe");
    BackupPrepare(spec, manifest, install_.c_str(), backup_dir_.c_str());
    ASSERT_EQ(DirectoryNames(install_ + "/.backups").size(), 1u) << "the candidate";
    change.apply();
    fake->bytes_read.clear();
    Backup written = Run([&] { return BackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_dir_.c_str()); });
    EXPECT_EQ(SourceBytesRead(*fake), change.read_again) << "only what changed is read again";
    EXPECT_EQ(DirectoryNames(install_ + "/.backups"), std::vector<std::string>{}) << "no temporary stays";
    Backup reference = Run([&] {
      return ReferenceBackupComponent(spec, manifest, "core", 3, install_.c_str(), backup_dir_.c_str());
    });
    EXPECT_EQ(written.result, reference.result);
    EXPECT_EQ(written.log, reference.log);
    EXPECT_EQ(written.out, reference.out);
    EXPECT_TRUE(written.archive == reference.archive) << "the archives differ";
    if (HasFailure()) return;
  }
}

// Only an upgrade with a backup is prepared, from the installation; a run
// that ends before an archive's turn leaves none of its candidates.
TEST_F(BackupPrepareTest, OnlyUpgradesArePreparedAndWhatIsLeftGoes) {
  std::string spec_text, manifest_text;
  MakeInstallation(&spec_text, &manifest_text);
  // web is installed in revision 2 and the patch carries it again; old is
  // installed newer than the patch's.
  spec_text += "..web\n...Revision=2\n...Files\n....Win32\n....." KELVANE_ARCH "\n......w.dat=\n"
               "..old\n...Revision=1\n...Files\n....Win32\n....." KELVANE_ARCH "\n......o.dat=\n";
  manifest_text += ".web\n..CurrentRevision=2\n.old\n..CurrentRevision=5\n";
  WriteFile(Host("w.dat"), "web");
  WriteFile(Host("o.dat"), "old");
  TestHive spec(spec_text), manifest(manifest_text);
  PassTheFileClock(AllFiles(), dir_ / "probe");
  BackupPrepare(spec, manifest, install_.c_str(), backup_dir_.c_str());
  std::vector<std::string> names = DirectoryNames(install_ + "/.backups");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".core-3.bak.new-", 0), 0u) << names[0];
  EXPECT_EQ(BackupPreparedTake((backup_dir_ + "\\web-2.bak").c_str()), nullptr);
  BackupPreparedDiscard();
  EXPECT_EQ(DirectoryNames(install_ + "/.backups"), std::vector<std::string>{});

  // Without its folder (or with a link there) nothing is prepared.
  fs::remove(install_ + "/.backups");
  BackupPrepare(spec, manifest, install_.c_str(), backup_dir_.c_str());
  EXPECT_EQ(BackupPreparedTake((backup_dir_ + "\\core-3.bak").c_str()), nullptr);
  EXPECT_FALSE(Exists(install_ + "/.backups"));
}

// Each candidate holds a file open until its turn: past 64 the archives
// are written at their turn as before.
TEST_F(BackupPrepareTest, NoMoreThan64CandidatesAreHeld) {
  std::string spec_text = "Patch\n.Components\n", manifest_text = "Components\n";
  for (int c = 0; c < 70; ++c) {
    std::string name = "c" + std::to_string(c);
    spec_text += ".." + name + "\n...Revision=2\n...Files\n....Win32\n....." KELVANE_ARCH "\n......" + name + ".dat=\n";
    manifest_text += "." + name + "\n..CurrentRevision=1\n";
    WriteFile(Host(name + ".dat"), "file of " + name);
  }
  fs::create_directories(install_ + "/.backups");
  TestHive spec(spec_text), manifest(manifest_text);
  PassTheFileClock(AllFiles(), dir_ / "probe");
  BackupPrepare(spec, manifest, install_.c_str(), backup_dir_.c_str());
  EXPECT_EQ(DirectoryNames(install_ + "/.backups").size(), 64u);
  int taken = 0;
  for (int c = 0; c < 70; ++c) {
    ArchivePrepared* prepared = BackupPreparedTake((backup_dir_ + "\\c" + std::to_string(c) + "-1.bak").c_str());
    taken += prepared != nullptr;
    ArchivePreparedFree(prepared);
  }
  EXPECT_EQ(taken, 64);
  EXPECT_EQ(DirectoryNames(install_ + "/.backups"), std::vector<std::string>{});
}

}  // namespace
