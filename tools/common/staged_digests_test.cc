// The staging's digests kept for the record, on real files staged and
// renamed into place as a run does it: used while the installed file is the
// copy that was hashed, and never once anything may have changed it.
#include "common/staged_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform_fake.h"
#include "common/record.h"
#include "common/staging.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class StagedDigestsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_ + "/.kelvane-txn");
    fs::create_directories(package_ + "/lib");
    for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat", "e.dat", "f.dat"})
      WriteFile(package_ + "/lib/" + name, std::string("staged ") + name + "\n");
  }

  // Every package file staged and hashed as a run does, then renamed into
  // place, its digest kept when the staging says so.
  void StageAndPlace(StagedDigests* digests) {
    std::vector<std::string> sources;
    for (const auto& entry : fs::directory_iterator(package_ + "/lib"))
      sources.push_back("lib/" + entry.path().filename().string());
    Staging staging;
    std::string error;
    ASSERT_TRUE(StagingFill(&staging, install_, install_ + "/.kelvane-txn", package_, sources, &error,
                            [&](const std::string& source, const std::string& staged) {
                              StagedDigest digest;
                              ASSERT_TRUE(StagedDigestTake(staged, &digest, &error)) << error;
                              digests->hashed[source] = digest;
                            }))
        << error;
    // The rename is dated after the copies' last writes.
    usleep(20000);
    fs::create_directories(install_ + "/lib");
    for (const std::string& source : sources) {
      ASSERT_EQ(StagingTake(&staging, source, install_ + "/" + source, &error), kStagingTaken) << error;
      StagedDigestPlaced(digests, source, install_ + "/" + source);
    }
    StagingRemove(&staging);
  }

  InstalledFile Measured(const std::string& path) {
    InstalledFile file;
    bool missing = false;
    std::string error;
    EXPECT_TRUE(InstalledFileMeasure(path, &file, &missing, &error)) << error;
    return file;
  }

  TempDir scratch_;
  std::string install_ = scratch_.path() + "/install";
  std::string package_ = scratch_.path() + "/package";
};

TEST_F(StagedDigestsTest, AnInstalledFileStillTheHashedCopyKeepsItsDigest) {
  StagedDigests digests;
  StageAndPlace(&digests);
  ASSERT_EQ(digests.placed.size(), 6u);
  std::string path = install_ + "/lib/a.dat";
  InstalledFile kept;
  ASSERT_TRUE(StagedDigestFor(digests, path, &kept));
  InstalledFile measured = Measured(path);
  EXPECT_EQ(kept.sha256, measured.sha256);
  EXPECT_EQ(kept.size, measured.size);
  EXPECT_EQ(kept.mode, measured.mode);
  EXPECT_FALSE(StagedDigestFor(digests, install_ + "/lib/never-staged.dat", &kept));
}

// Whatever happened to a file since it was placed, its digest is taken anew,
// and what the record gets is what the file holds now.
TEST_F(StagedDigestsTest, AFileThatMayHaveChangedSinceItWasPlacedIsHashedAgain) {
  StagedDigests digests;
  StageAndPlace(&digests);
  const std::string lib = install_ + "/lib/";
  struct stat placed;
  ASSERT_EQ(stat((lib + "b.dat").c_str(), &placed), 0);
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a.dat", [&] { WriteFile(lib + "a.dat", ReadFile(lib + "a.dat") + "more\n"); }},
      // The same size, its modification time put back: the change time moved.
      {"b.dat",
       [&] {
         WriteFile(lib + "b.dat", "STAGED b.dat\n");
         struct timespec times[2] = {placed.st_atim, placed.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (lib + "b.dat").c_str(), times, 0), 0);
       }},
      // Another file with the same bytes and times: another file.
      {"c.dat",
       [&] {
         fs::copy_file(lib + "c.dat", lib + "c.new");
         struct stat old;
         ASSERT_EQ(stat((lib + "c.dat").c_str(), &old), 0);
         struct timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (lib + "c.new").c_str(), times, 0), 0);
         fs::rename(lib + "c.new", lib + "c.dat");
       }},
      {"d.dat", [&] { fs::permissions(lib + "d.dat", fs::perms(0600)); }},
      // The file moved away and a link to it in its place.
      {"e.dat",
       [&] {
         fs::rename(lib + "e.dat", lib + "e.moved");
         fs::create_symlink(lib + "e.moved", lib + "e.dat");
       }},
  };
  for (const Case& c : cases) c.change();
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(lib + c.name);
  paths.push_back(lib + "f.dat");  // untouched
  std::vector<InstalledFile> files;
  std::vector<bool> ok, missing;
  std::vector<std::string> errors;
  int reused = -1;
  RecordMeasure(paths, &digests, &files, &ok, &missing, &errors, &reused);
  EXPECT_EQ(reused, 1) << "f.dat alone";
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    InstalledFile kept;
    EXPECT_FALSE(StagedDigestFor(digests, paths[i], &kept));
    if (std::string(cases[i].name) == "e.dat") {
      EXPECT_FALSE(ok[i]) << "a link is never recorded";
      EXPECT_NE(errors[i].find("is a link"), std::string::npos) << errors[i];
      continue;
    }
    ASSERT_TRUE(ok[i]) << errors[i];
    InstalledFile measured = Measured(paths[i]);
    EXPECT_EQ(files[i].sha256, measured.sha256);
    EXPECT_EQ(files[i].size, measured.size);
    EXPECT_EQ(files[i].mode, measured.mode);
  }
  EXPECT_EQ(files.back().sha256, Measured(paths.back()).sha256);
}

// A copy written while it was hashed, and one renamed within the tick of its
// last write, are never taken at their staged digests.
TEST_F(StagedDigestsTest, ACopyNotSettledWhenItWasHashedOrPlacedIsHashedAgainAtTheRecord) {
  ScopedFakePlatform fake;
  int opened = 0;
  fake->on_identify = [&](FileIdentity* identity) {
    // The second look of the first copy, after its reading, finds it grown.
    if (++opened == 2) identity->size += 1;
  };
  StagedDigests digests;
  StageAndPlace(&digests);
  fake->on_identify = nullptr;
  EXPECT_EQ(digests.placed.size(), 5u) << "the copy that grew while it was read";
  // A rename within the tick of the copy's last write: dated alike.
  StagedDigests same_tick;
  same_tick.hashed = digests.hashed;
  fake->on_identify = [](FileIdentity* identity) { identity->changed_ns = identity->modified_ns; };
  for (const auto& [source, digest] : digests.hashed) StagedDigestPlaced(&same_tick, source, install_ + "/" + source);
  fake->on_identify = nullptr;
  EXPECT_TRUE(same_tick.placed.empty());
}

}  // namespace
