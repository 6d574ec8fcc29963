// The staging area of package files, on real files.
#include "common/staging.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform_fake.h"
#include "platform/platform_fault.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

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
  ASSERT_TRUE(StagingFill(&staging, install_, journal_, package_, {"bin/a.dll", "b.txt", "bin/a.dll"}, &error)) << error;
  EXPECT_EQ(staging.files.size(), 2u);
  EXPECT_EQ(fs::status(StagingDir(journal_)).permissions(), fs::perms(0700)) << "nobody else enters it";
  WriteFile(install_ + "/a.dll", "old a");
  EXPECT_EQ(StagingTake(&staging, "bin/a.dll", install_ + "/a.dll", &error), kStagingTaken) << error;
  EXPECT_EQ(ReadFile(install_ + "/a.dll"), "new a");
  EXPECT_EQ(fs::status(install_ + "/a.dll").permissions(), fs::perms(0750)) << "the package file's mode";
  // Into a folder below, opened folder by folder.
  fs::create_directories(install_ + "/lib/deep");
  EXPECT_EQ(StagingTake(&staging, "b.txt", install_ + "/lib/deep/b.txt", &error), kStagingTaken) << error;
  EXPECT_EQ(ReadFile(install_ + "/lib/deep/b.txt"), "new b");
  // Taken once: a second request, and a file never staged, are the caller's to copy.
  EXPECT_EQ(StagingTake(&staging, "bin/a.dll", install_ + "/again.dll", &error), kStagingNotStaged);
  EXPECT_EQ(StagingTake(&staging, "c.txt", install_ + "/c.txt", &error), kStagingNotStaged);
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
  ASSERT_TRUE(StagingFill(&staging, install_, journal_, package_, {"bin/a.dll", "b.txt"}, &error)) << error;
  int synced = 0;
  for (const std::string& call : fake->calls) synced += call.rfind("FileSyncPath ", 0) == 0;
  EXPECT_EQ(synced, 2);
  StagingRemove(&staging);

  fake->fail_calls["FileSyncPath"] = EIO;
  Staging failed;
  EXPECT_FALSE(StagingFill(&failed, install_, journal_, package_, {"bin/a.dll"}, &error));
  EXPECT_NE(error.find("cannot sync"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(StagingDir(journal_)));
}

TEST_F(StagingTest, AFileThatCannotBeStagedLeavesNoArea) {
  Staging staging;
  std::string error;
  EXPECT_FALSE(StagingFill(&staging, install_, journal_, package_, {"b.txt", "missing.dll"}, &error));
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

// What the product's account could do while a run goes on, with write
// access to the installation directory (and, here, to the staging folder):
// swap a staged copy for a link, move the staging folder away and put a
// link at its name, or make a destination's folder a link. Each take is
// refused, the destination keeps its file, and nothing outside is touched.
TEST_F(StagingTest, WhatWasSwappedDuringTheRunIsRefusedAndNothingOutsideIsTouched) {
  std::string outside = scratch_.path() + "/outside";
  struct Case {
    const char* what;
    std::function<void(const Staging&)> swap;
    std::string destination;
    std::string said;
  } cases[] = {
      {"a staged copy swapped for a link",
       [&](const Staging& staging) {
         std::string copy = staging.files.at("bin/a.dll");
         fs::create_symlink(outside + "/secret", copy + ".link");
         fs::rename(copy + ".link", copy);
       },
       install_ + "/lib/a.dll", "was replaced during the run; it is not used"},
      {"a staged copy swapped for another file",
       [&](const Staging& staging) {
         // Renamed over it: both files exist at once, so the planted one cannot reuse its number.
         std::string copy = staging.files.at("bin/a.dll");
         WriteFile(copy + ".planted", "new a");
         fs::rename(copy + ".planted", copy);
       },
       install_ + "/lib/a.dll", "was replaced during the run; it is not used"},
      {"the staging folder moved away, a link at its name",
       [&](const Staging& staging) {
         fs::rename(staging.dir, scratch_.path() + "/moved");
         fs::create_symlink(outside, staging.dir);
       },
       install_ + "/lib/a.dll", "was replaced during the run; nothing in it is used"},
      {"a destination's folder made a link",
       [&](const Staging&) {
         fs::rename(install_ + "/lib", scratch_.path() + "/lib-moved");
         fs::create_symlink(outside, install_ + "/lib");
       },
       install_ + "/lib/a.dll", "the destination leaves the installation through the link " + install_ + "/lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(outside);
    fs::remove_all(scratch_.path() + "/moved");
    fs::remove_all(scratch_.path() + "/lib-moved");
    fs::remove_all(install_);
    fs::create_directories(journal_);
    fs::create_directories(install_ + "/lib");
    WriteFile(install_ + "/lib/a.dll", "old a");
    fs::create_directories(outside);
    WriteFile(outside + "/secret", "keep me");
    WriteFile(outside + "/s1", "not the package's");
    WriteFile(outside + "/a.dll", "outside's own");
    std::string before_outside = TreeText(outside);
    Staging staging;
    std::string error;
    ASSERT_TRUE(StagingFill(&staging, install_, journal_, package_, {"bin/a.dll"}, &error)) << error;
    c.swap(staging);
    std::string staged_dir = staging.dir;
    EXPECT_EQ(StagingTake(&staging, "bin/a.dll", c.destination, &error), kStagingRefused);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(TreeText(outside), before_outside);
    std::string destination_now = fs::is_symlink(fs::symlink_status(install_ + "/lib"))
                                      ? ReadFile(scratch_.path() + "/lib-moved/a.dll")
                                      : ReadFile(install_ + "/lib/a.dll");
    EXPECT_EQ(destination_now, "old a");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(install_ + "/lib/a.dll")));
    StagingRemove(&staging);
    EXPECT_EQ(TreeText(outside), before_outside) << "the area goes without reaching outside";
  }
}

// The destinations' folders are opened once for a group of extractions and
// held, and the staging folder's path is checked once: a folder or the
// staging folder moved away and a link put at its name meanwhile changes
// nothing for the group (the rest goes from the folder held into the folder
// held, nothing outside), and the next group refuses the links. Past the
// bound, held folders are let go as the group goes on.
TEST_F(StagingTest, AGroupOpensEachDestinationFolderOnceAndHoldsIt) {
  std::vector<std::string> sources;
  for (int i = 0; i < 140; ++i) {
    sources.push_back("f" + std::to_string(i));
    WriteFile(package_ + "/f" + std::to_string(i), "file " + std::to_string(i));
  }
  Staging staging;
  std::string error;
  ASSERT_TRUE(StagingFill(&staging, install_, journal_, package_, sources, &error)) << error;
  fs::create_directories(install_ + "/lib/deep");
  FaultPlatform counting(&RealPlatform());
  SetPlatform(&counting);
  int opens = counting.Calls(kFaultOpen);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(StagingTake(&staging, sources[i], install_ + "/lib/deep/" + sources[i], &error), kStagingTaken) << error;
  EXPECT_EQ(counting.Calls(kFaultOpen) - opens, 2) << "lib and deep, once each";

  std::string outside = scratch_.path() + "/outside";
  fs::create_directories(outside + "/deep");
  WriteFile(outside + "/s6", "not the package's");
  std::string outside_before = TreeText(outside);
  fs::rename(install_ + "/lib", install_ + "/moved-lib");
  fs::create_directory_symlink(outside, install_ + "/lib");
  fs::rename(staging.dir, scratch_.path() + "/moved-staged");
  fs::create_directory_symlink(outside, staging.dir);
  EXPECT_EQ(StagingTake(&staging, sources[5], install_ + "/lib/deep/" + sources[5], &error), kStagingTaken) << error;
  EXPECT_EQ(ReadFile(install_ + "/moved-lib/deep/f5"), "file 5");
  EXPECT_EQ(TreeText(outside), outside_before);
  StagingLetGoOfDestinations(&staging);
  EXPECT_EQ(StagingTake(&staging, sources[6], install_ + "/lib/deep/" + sources[6], &error), kStagingRefused);
  EXPECT_NE(error.find("was replaced during the run; nothing in it is used"), std::string::npos) << error;
  fs::remove(staging.dir);
  fs::rename(scratch_.path() + "/moved-staged", staging.dir);
  EXPECT_EQ(StagingTake(&staging, sources[7], install_ + "/lib/deep/" + sources[7], &error), kStagingRefused);
  EXPECT_NE(error.find("leaves the installation through the link"), std::string::npos) << error;
  EXPECT_EQ(TreeText(outside), outside_before);

  for (int i = 8; i < 140; ++i) {
    std::string folder = install_ + "/d" + std::to_string(i);
    fs::create_directories(folder);
    ASSERT_EQ(StagingTake(&staging, sources[i], folder + "/" + sources[i], &error), kStagingTaken) << error;
    EXPECT_EQ(ReadFile(folder + "/" + sources[i]), "file " + std::to_string(i));
  }
  EXPECT_LE(staging.destinations.size(), 128u) << "a bounded number of folders held";
  SetPlatform(nullptr);
  StagingRemove(&staging);
  EXPECT_TRUE(staging.destinations.empty());
}

// A staged copy that cannot be renamed into place fails the take (the run
// then fails); on another file system it is the caller's to copy, from the
// staged copy itself.
TEST_F(StagingTest, ARenameThatFailsRefusesTheTakeAndAnotherFileSystemCopies) {
  for (int failure : {EIO, EXDEV}) {
    SCOPED_TRACE(strerror(failure));
    Staging staging;
    std::string error;
    ASSERT_TRUE(StagingFill(&staging, install_, journal_, package_, {"bin/a.dll"}, &error)) << error;
    WriteFile(install_ + "/a.dll", "old a");
    ScopedFakePlatform fake;
    fake->fail_calls["DirRename"] = failure;
    StagingTakeResult taken = StagingTake(&staging, "bin/a.dll", install_ + "/a.dll", &error);
    EXPECT_EQ(ReadFile(install_ + "/a.dll"), "old a");
    if (failure == EIO) {
      EXPECT_EQ(taken, kStagingRefused);
      EXPECT_NE(error.find(std::string("cannot rename the staged copy ") + StagingDir(journal_) + "/s1 to " +
                           install_ + "/a.dll: " + strerror(EIO)),
                std::string::npos)
          << error;
    } else {
      EXPECT_EQ(taken, kStagingNotStaged);
      EXPECT_EQ(staging.files.at("bin/a.dll"), StagingDir(journal_) + "/s1");
    }
    fake->fail_calls.clear();
    StagingRemove(&staging);
    EXPECT_FALSE(fs::exists(StagingDir(journal_)));
  }
}

}  // namespace
