// An archive compressed ahead and written at its turn is the archive that
// the sequential writer makes at that turn, byte for byte and result for
// result, whatever happened to its sources in between.
#if defined(_WIN32)
#include "windows/posix_compat.h"
#endif

#include "archive/archive_prepared.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_testing.h"
#include "platform/platform_fake.h"
#include "platform/platform_fault.h"
#include "support/archive_fixture.h"
#include "support/file_clock.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using archive_fixture::ArchiveTest;
using archive_fixture::Noise;
using archive_fixture::Text;

struct Outcome {
  std::vector<std::pair<int, int>> results;  // each file's result and error
  std::string bytes;
};

class ArchivePreparedTest : public ArchiveTest {
 protected:
  void SetUp() override { fs::create_directories(Path("src")); }

  // Forty files of the shapes a backup meets (empty, one block, several,
  // incompressible), three names that do not exist yet.
  std::vector<ArchiveBatchFile> MakeTree() {
    std::vector<ArchiveBatchFile> files;
    for (int i = 0; i < 43; ++i) {
      std::string name = "f" + std::to_string(i);
      std::string source = Path("src/" + name);
      if (i == 7 || i == 19 || i == 33) {
        name = "absent" + std::to_string(i);
        source = Path("src/" + name);
      } else {
        std::string data = i % 8 == 0    ? ""
                           : i == 5 || i == 25 ? Text(250000, i)
                           : i % 3 == 0 ? Noise(20000, i)
                                        : Text(1000 + i * 500, i);
        WriteBytes(source, data);
      }
      files.push_back({source, "dir\\" + name, 0, 1});
    }
    return files;
  }

  ArchivePrepared* Prepare(const std::vector<ArchiveBatchFile>& files) {
    std::vector<std::string> sources;
    for (const ArchiveBatchFile& file : files) sources.push_back(file.source);
    PassTheFileClock(sources, Path("probe"));
    ArchivePrepared* prepared = ArchivePrepare(Path("test.bak").c_str(), files, 4);
    EXPECT_NE(prepared, nullptr);
    return prepared;
  }

  static Outcome AddAll(Archive* archive, ArchiveBatch* batch, size_t count, bool stop_at_failure) {
    Outcome outcome;
    for (size_t i = 0; i < count; ++i) {
      int error = -1;
      int result = batch ? ArchiveBatchNext(batch, &error) : -2;
      outcome.results.emplace_back(result, error);
      if (result < 0 && stop_at_failure) break;
    }
    ArchiveBatchEnd(batch);
    int error = -1;
    EXPECT_EQ(ArchiveClose(archive, 1, &error), 1);
    return outcome;
  }

  // Today's writer at the archive's turn: one file after the other.
  Outcome Reference(const std::vector<ArchiveBatchFile>& files, bool stop_at_failure) {
    Archive* archive = Create("reference.bak");
    Outcome outcome;
    for (const ArchiveBatchFile& file : files) {
      int error = -1;
      int result = ArchiveAddFile(archive, file.source.c_str(), file.name.c_str(), 0, 1, &error);
      outcome.results.emplace_back(result, error);
      if (result < 0 && stop_at_failure) break;
    }
    Close(archive);
    outcome.bytes = ReadBytes(Path("reference.bak"));
    return outcome;
  }

  // The archive written at its turn from what was prepared; *reused: how
  // many entries the look found unchanged.
  Outcome Written(ArchivePrepared* prepared, const std::vector<ArchiveBatchFile>& files, bool stop_at_failure,
                  size_t* reused = nullptr) {
    Archive* archive = ArchivePreparedOpen(prepared, Path("test.bak").c_str(), files);
    EXPECT_NE(archive, nullptr);
    if (reused) *reused = ArchivePreparedReused(prepared);
    Outcome outcome;
    if (archive) {
      outcome = AddAll(archive, ArchiveBatchBegin(archive, files, 4, prepared), files.size(), stop_at_failure);
      outcome.bytes = ReadBytes(Path("test.bak"));
    }
    ArchivePreparedFree(prepared);
    return outcome;
  }

  void ExpectSame(const Outcome& written, const Outcome& reference) {
    EXPECT_EQ(written.results, reference.results);
    EXPECT_EQ(written.bytes.size(), reference.bytes.size());
    EXPECT_TRUE(written.bytes == reference.bytes) << "the archives differ";
  }

  // Nothing but the sources, the archives and the clock's probe: no
  // temporary stays.
  void ExpectNoTemporary() {
    std::vector<std::string> names = Names();
    std::vector<std::string> expected = {"probe", "reference.bak", "src", "test.bak"};
    EXPECT_EQ(names, expected);
  }
};

// Each change between the preparation and the turn, of the first, a
// middle and the last file (and of a name that did not exist), with the
// writer passing failures over and stopping at the first, as a mandatory
// file stops a backup.
TEST_F(ArchivePreparedTest, ChangedSourcesGiveTheSequentialWritersArchive) {
  ScopedFakePlatform fake;
  struct Change {
    const char* what;
    std::function<void(const std::string&)> apply;
    bool fails = false;   // the file cannot be added afterwards
    bool absent = false;  // applies to a name that does not exist yet
  } changes[] = {
      {"other bytes, the same size",
       [](const std::string& path) {
         std::string data = ReadBytes(path);
         for (char& c : data) c = static_cast<char>(c ^ 0x5a);
         WriteBytes(path, data.empty() ? "" : data);
       }},
      {"another size", [](const std::string& path) { WriteBytes(path, ReadBytes(path) + " and more"); }},
      {"touched only, its time put back", [](const std::string& path) {
         fs::last_write_time(path, fs::last_write_time(path));
       }},
      {"replaced by another file",
       [this](const std::string& path) {
         WriteBytes(Path("src/replacement"), Text(123456, 99));
         fs::rename(Path("src/replacement"), path);
       }},
      {"removed", [](const std::string& path) { fs::remove(path); }, true},
      {"made unreadable",
       [&fake](const std::string& path) {
         fake->fail_open.insert(path);
#ifndef _WIN32
         if (geteuid() != 0) fs::permissions(path, fs::perms::none);
#endif
       },
       true},
      {"replaced by a folder",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       true},
      {"created", [](const std::string& path) { WriteBytes(path, Text(250000, 7)); }, false, true},
  };
  for (const Change& change : changes) {
    for (int at : change.absent ? std::vector<int>{7, 33} : std::vector<int>{1, 25, 42}) {
      for (bool stop_at_failure : change.fails ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        SCOPED_TRACE(std::string(change.what) + ", file " + std::to_string(at) +
                     (stop_at_failure ? ", stopping at a failure" : ""));
        fake->fail_open.clear();
        fs::remove_all(Path("src"));
        fs::create_directories(Path("src"));
        std::vector<ArchiveBatchFile> files = MakeTree();
        ArchivePrepared* prepared = Prepare(files);
        if (!prepared) return;
        size_t streams = ArchivePreparedStreams(prepared);
        EXPECT_EQ(streams, 40u) << "every file that exists";
        change.apply(files[at].source);
        size_t reused = 0;
        Outcome written = Written(prepared, files, stop_at_failure, &reused);
        EXPECT_EQ(reused, change.absent ? streams : streams - 1) << "all but the changed one are taken";
        ExpectSame(written, Reference(files, stop_at_failure));
        ExpectNoTemporary();
        std::error_code ignored;
        fs::permissions(files[at].source, fs::perms::owner_all, fs::perm_options::add, ignored);
        if (HasFailure()) return;
      }
    }
  }
}

// Several changes at once, the first file's among them, so that every
// later stream is moved; and the same when what is moved cannot be kept
// aside (then each is compressed again).
TEST_F(ArchivePreparedTest, ManyChangesAtOnceAndAFailedKeepingAside) {
  ScopedFakePlatform fake;
  for (bool keeping_fails : {false, true}) {
    SCOPED_TRACE(keeping_fails ? "keeping aside fails" : "kept aside");
    fs::remove_all(Path("src"));
    fs::create_directories(Path("src"));
    std::vector<ArchiveBatchFile> files = MakeTree();
    ArchivePrepared* prepared = Prepare(files);
    if (!prepared) return;
    WriteBytes(files[1].source, "shorter");
    fs::remove(files[5].source);
    WriteBytes(files[19].source, "created");
    WriteBytes(files[30].source, ReadBytes(files[30].source) + Noise(5000, 3));
    fs::remove(files[41].source);
    fake->fail_create = keeping_fails ? 1 : 0;
    size_t reused = 0;
    Outcome written = Written(prepared, files, false, &reused);
    fake->fail_create = 0;
    EXPECT_EQ(reused, 36u);
    ExpectSame(written, Reference(files, false));
    ExpectNoTemporary();
  }
}

// Unchanged, every entry is taken as it lies: no source is read again.
TEST_F(ArchivePreparedTest, UnchangedSourcesAreTakenAsTheyLie) {
  std::vector<ArchiveBatchFile> files = MakeTree();
  ArchivePrepared* prepared = Prepare(files);
  if (!prepared) return;
  size_t reused = 0;
  Outcome written = Written(prepared, files, false, &reused);
  EXPECT_EQ(reused, 40u);
  ExpectSame(written, Reference(files, false));
  ExpectNoTemporary();
}

// A source whose change time is not before the candidate's beginning may
// have changed within the clock's resolution: its stream is not taken.
TEST_F(ArchivePreparedTest, ASourceChangedAsThePreparationBeganIsNotTaken) {
  ScopedFakePlatform fake;
  std::vector<ArchiveBatchFile> files = MakeTree();
  std::vector<std::string> sources;
  for (const ArchiveBatchFile& file : files) sources.push_back(file.source);
  PassTheFileClock(sources, Path("probe"));
  const int64_t racy_size = static_cast<int64_t>(ReadBytes(files[11].source).size());
  fake->on_identify = [racy_size](FileIdentity* identity) {
    if (identity->size == racy_size) identity->changed_ns = INT64_MAX;
  };
  ArchivePrepared* prepared = ArchivePrepare(Path("test.bak").c_str(), files, 4);
  fake->on_identify = nullptr;
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(ArchivePreparedStreams(prepared), 39u);
  ExpectSame(Written(prepared, files, false), Reference(files, false));
}

// A candidate whose name leads elsewhere now is not used, and what stands
// there is left alone; the archive is written from the sources. (Windows
// refuses to put another file in the place of the open candidate.)
TEST_F(ArchivePreparedTest, ACandidateReplacedMeanwhileIsNotUsed) {
  std::vector<ArchiveBatchFile> files = MakeTree();
  ArchivePrepared* prepared = Prepare(files);
  if (!prepared) return;
  std::string candidate;
  for (const std::string& name : Names())
    if (name.rfind(".test.bak.new-", 0) == 0) candidate = Path(name);
  ASSERT_FALSE(candidate.empty());
  WriteBytes(Path("planted"), "not an archive");
  std::error_code refused;
  fs::rename(Path("planted"), candidate, refused);
#ifdef _WIN32
  EXPECT_TRUE(refused);
  ExpectSame(Written(prepared, files, false), Reference(files, false));
  return;
#endif
  ASSERT_FALSE(refused) << refused.message();
  EXPECT_EQ(ArchivePreparedOpen(prepared, Path("test.bak").c_str(), files), nullptr);
  ArchivePreparedFree(prepared);
  EXPECT_EQ(ReadBytes(candidate), "not an archive");
  fs::remove(candidate);
  Archive* archive = Create();
  Outcome written = AddAll(archive, ArchiveBatchBegin(archive, files, 4), files.size(), false);
  written.bytes = ReadBytes(Path("test.bak"));
  ExpectSame(written, Reference(files, false));
}

// A look at the candidate's name that fails is no sign of a swap: the
// candidate is given up (the archive written from the sources), and its
// temporary goes once a second look finds it still there; when no look can
// tell, or it cannot be removed, it stays and is named for the log.
TEST_F(ArchivePreparedTest, ACandidateWhoseNameCannotBeLookedAtIsGivenUpAndRemovedWhenItIsStillOurs) {
  struct Case {
    const char* what;
    FaultClass which;
    bool and_after;
    bool left;
  } cases[] = {
      {"the first look fails", kFaultStat, false, false},
      {"every look fails", kFaultStat, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("src"));
    fs::create_directories(Path("src"));
    std::vector<ArchiveBatchFile> files = MakeTree();
    ArchivePrepared* prepared = Prepare(files);
    if (!prepared) return;
    std::string candidate;
    for (const std::string& name : Names())
      if (name.rfind(".test.bak.new-", 0) == 0) candidate = Path(name);
    ASSERT_FALSE(candidate.empty());
    FaultPlatform faults(&RealPlatform());
    SetPlatform(&faults);
    faults.FailAt(c.which, 1, EIO, c.and_after);
    Archive* archive = ArchivePreparedOpen(prepared, Path("test.bak").c_str(), files);
    faults.FailAt(c.which, 0, 0);
    SetPlatform(nullptr);
    EXPECT_EQ(archive, nullptr);
    int error = 0;
    const char* left = ArchivePreparedLeftBehind(prepared, &error);
    if (c.left) {
      ASSERT_NE(left, nullptr);
      EXPECT_EQ(std::string(left), candidate);
      EXPECT_EQ(error, EIO);
      EXPECT_TRUE(fs::exists(candidate));
    } else {
      EXPECT_EQ(left, nullptr) << left;
      EXPECT_FALSE(fs::exists(candidate)) << "ours, and no longer used";
    }
    ArchivePreparedFree(prepared);
    fs::remove(candidate);
    Archive* written = Create();
    Outcome outcome = AddAll(written, ArchiveBatchBegin(written, files, 4), files.size(), false);
    outcome.bytes = ReadBytes(Path("test.bak"));
    ExpectSame(outcome, Reference(files, false));
    ExpectNoTemporary();
  }
}

// A candidate never taken up is removed with its release.
TEST_F(ArchivePreparedTest, ACandidateNotTakenUpIsRemoved) {
  std::vector<ArchiveBatchFile> files = MakeTree();
  ArchivePrepared* prepared = Prepare(files);
  if (!prepared) return;
  EXPECT_EQ(Names().size(), 3u) << "the candidate is there";
  ArchivePreparedFree(prepared);
  EXPECT_EQ(Names(), (std::vector<std::string>{"probe", "src"}));
}

}  // namespace
