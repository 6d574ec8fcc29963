// The staging area of package files, on real files.
#include "staging.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class StagingTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(journal_);
    fs::create_directories(package_ + "/bin");
    WriteFile(package_ + "/bin/a.dll", "new a");
    WriteFile(package_ + "/b.txt", "new b");
    fs::permissions(package_ + "/bin/a.dll", fs::perms(0750));
  }

  TempDir scratch_;
  std::string journal_ = scratch_.path() + "/install/.kelvane-txn";
  std::string package_ = scratch_.path() + "/package";
  std::string install_ = scratch_.path() + "/install";
};

TEST_F(StagingTest, StagedFilesAreRenamedIntoPlaceOnceAndTheRestGoes) {
  Staging staging;
  std::string error;
  // A name listed twice is staged once.
  ASSERT_TRUE(StagingFill(&staging, journal_, package_, {"bin/a.dll", "b.txt", "bin/a.dll"}, &error)) << error;
  EXPECT_EQ(staging.files.size(), 2u);
  WriteFile(install_ + "/a.dll", "old a");
  EXPECT_TRUE(StagingTake(&staging, "bin/a.dll", install_ + "/a.dll"));
  EXPECT_EQ(ReadFile(install_ + "/a.dll"), "new a");
  EXPECT_EQ(fs::status(install_ + "/a.dll").permissions(), fs::perms(0750)) << "the package file's mode";
  // Taken once: a second request, and a file never staged, are the caller's to copy.
  EXPECT_FALSE(StagingTake(&staging, "bin/a.dll", install_ + "/again.dll"));
  EXPECT_FALSE(StagingTake(&staging, "c.txt", install_ + "/c.txt"));
  EXPECT_FALSE(fs::exists(install_ + "/again.dll"));
  StagingRemove(&staging);
  EXPECT_FALSE(fs::exists(StagingDir(journal_)));
  EXPECT_EQ(ReadFile(install_ + "/a.dll"), "new a");
}

// Where the file system cannot be synced whole, each staged file is; a
// staged file that cannot be synced refuses the staging.
TEST_F(StagingTest, WithoutAFileSystemSyncEachStagedFileIsSynced) {
  ScopedFakePlatform fake;
  fake->fail_calls["FileSystemSync"] = EPERM;
  Staging staging;
  std::string error;
  ASSERT_TRUE(StagingFill(&staging, journal_, package_, {"bin/a.dll", "b.txt"}, &error)) << error;
  int synced = 0;
  for (const std::string& call : fake->calls) synced += call.rfind("FileSyncPath ", 0) == 0;
  EXPECT_EQ(synced, 2);
  StagingRemove(&staging);

  fake->fail_calls["FileSyncPath"] = EIO;
  Staging failed;
  EXPECT_FALSE(StagingFill(&failed, journal_, package_, {"bin/a.dll"}, &error));
  EXPECT_NE(error.find("cannot sync"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(StagingDir(journal_)));
}

TEST_F(StagingTest, AFileThatCannotBeStagedLeavesNoArea) {
  Staging staging;
  std::string error;
  EXPECT_FALSE(StagingFill(&staging, journal_, package_, {"b.txt", "missing.dll"}, &error));
  EXPECT_NE(error.find("missing.dll"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(StagingDir(journal_)));
  EXPECT_TRUE(staging.dir.empty());
}

// A link that the product's account planted in a left-over area is removed,
// never followed; the file it points to stays.
TEST_F(StagingTest, ALeftoverAreaIsRemovedWithoutFollowingLinks) {
  std::string staged = StagingDir(journal_);
  fs::create_directories(staged);
  WriteFile(staged + "/s1", "copy");
  WriteFile(scratch_.path() + "/precious", "keep me");
  ASSERT_EQ(symlink((scratch_.path() + "/precious").c_str(), (staged + "/s2").c_str()), 0);
  StagingRemoveLeftover(journal_);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(ReadFile(scratch_.path() + "/precious"), "keep me");
  // A journal directory that is itself a link is not looked into.
  std::string elsewhere = scratch_.path() + "/elsewhere";
  fs::create_directories(elsewhere + "/staged");
  WriteFile(elsewhere + "/staged/s1", "not ours");
  fs::remove_all(journal_);
  ASSERT_EQ(symlink(elsewhere.c_str(), journal_.c_str()), 0);
  StagingRemoveLeftover(journal_);
  EXPECT_EQ(ReadFile(elsewhere + "/staged/s1"), "not ours");
}

}  // namespace
